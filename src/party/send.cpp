// The host's only ways to send. Host code calls them under its own locks, so none of them may
// wait: each line has a bounded queue of its own, and a member that stops reading loses lines
// instead of slowing the party.
#include "jrt/text.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

constexpr int64_t kLaterMs = 1000;

}  // namespace

void Host::send(LineConn& line, const wire::Object& msg) {
  // The line drops what is closed, empty, too long or over its queue.
  line.Send(wire::Encode(msg));
}

void Host::broadcast(const wire::Object& msg) {
  if (partyOver.load()) return;
  const std::string text = wire::Encode(msg);
  if (jrt::Len(text) >= kMaxTextUnits) return;
  for (const std::shared_ptr<LineConn>& line : snapshotConns())
    line->Send(text);
}

void Host::later(std::atomic<bool>& flag, std::function<void()> fn) {
  if (flag.exchange(true)) return;
  timers.After(kLaterMs, [self = weak_from_this(), &flag, fn = std::move(fn)] {
    // The flag may be the host's own: touched only while the host is there.
    if (std::shared_ptr<Host> host = self.lock()) flag.store(false);
    enter(self, [&](Host& host) {
      if (host.running.load() && !host.partyOver.load()) fn();
    });
  });
}

void Host::sayGoodbye(LineConn& line, bool endsOk) {
  std::string text = endsOk ? endedLine.Load() : std::string();
  if (text.empty()) text = wire::Encode(wire::Object{{"type", "kicked"}});
  line.Send(std::move(text));
}

}  // namespace palimbrosa::party

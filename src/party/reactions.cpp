// Members' emoji taps, gathered in 300 ms windows so that everyone gets one "react" line per
// window rather than one per tap; and the members whose hello set the karaoke voice's flags.
#include <algorithm>

#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party {

void Host::React(const std::string& id, const std::string& name, int32_t kind) {
  std::lock_guard lock(reactMu);
  if (reactStopped) return;
  const int64_t t = now();
  if (!reacts.Add(id, name, kind, t) || reactTimer) return;
  const int64_t wait = std::max<int64_t>(0, reacts.WaitMs(t));
  reactTimer = timers.After(
      wait, [self = weak_from_this()] { enter(self, [](Host& host) { host.flushReacts(); }); });
}

void Host::flushReacts() {
  std::optional<wire::ReactCounts> counts;
  std::string by;
  {
    std::lock_guard lock(reactMu);
    reactTimer = nullptr;
    if (reactStopped) return;
    const int64_t t = now();
    if (reacts.Due(t)) {
      by = reacts.LastBy();
      counts = reacts.Take();
    } else {
      const int64_t wait = reacts.WaitMs(t);
      // Nothing gathered: nothing to wait for.
      if (wait < 0) return;
      reactTimer = timers.After(std::max<int64_t>(1, wait), [self = weak_from_this()] {
        enter(self, [](Host& host) { host.flushReacts(); });
      });
      return;
    }
  }
  if (!counts) return;
  broadcast(wire::ReactToJSON(*counts, by));
  listener->OnReact(*counts, by);
}

void Host::stopReacts() {
  std::lock_guard lock(reactMu);
  reactStopped = true;
  if (reactTimer) reactTimer->Stop();
  reactTimer = nullptr;
}

namespace {

std::vector<std::string> idsWith(const std::vector<std::shared_ptr<LineConn>>& lines,
                                 bool remote::*flag) {
  std::vector<std::string> ids;
  for (const std::shared_ptr<LineConn>& line : lines) {
    // A line whose hello has not made a member yet has no flags to give.
    if (std::shared_ptr<remote> member = line->Tag<remote>(); member && (*member).*flag)
      ids.push_back(member->id);
  }
  return ids;
}

}  // namespace

std::vector<std::string> Host::VoiceBurstIds() const {
  return idsWith(snapshotConns(), &remote::voiceBurst);
}

std::vector<std::string> Host::VoiceCappedIds() const {
  return idsWith(snapshotConns(), &remote::voiceCapped);
}

std::string Host::VoicePeerOf(const std::string& id) const {
  for (const std::shared_ptr<LineConn>& line : snapshotConns())
    if (std::shared_ptr<remote> m = line->Tag<remote>(); m && m->id == id) return m->peer;
  return "";
}

std::vector<std::string> Host::VoiceIdsAt(const std::string& ip) const {
  std::vector<std::string> ids;
  for (const std::shared_ptr<LineConn>& line : snapshotConns())
    if (std::shared_ptr<remote> m = line->Tag<remote>(); m && m->peer == ip) ids.push_back(m->id);
  return ids;
}

}  // namespace palimbrosa::party

// Knocking again after the host refused this PC before its welcome: a moment later, as long as
// nothing changed meanwhile, the same address is dialled again as a reconnect; four knocks, and
// then this PC gives up and leaves with the host's words.
#include <fmt/format.h>

#include "app/app.h"
#include "app/seams.h"

namespace palimbrosa::app {
namespace {

constexpr int kMaxKnocks = 4;

}  // namespace

void App::knockSoon(const std::shared_ptr<party::Client>& c, const std::string&) {
  const int64_t at = now() + refusalWaitMs.load();
  go("a knock after a refusal", [this, c, at](std::stop_token st) {
    if (!waitUntil(st, at)) return;
    std::string refusal;
    {
      std::lock_guard lock(mu);
      if (client != c || role != 2 || connected || userLeft || netHold || !c->LineOpen()) return;
      refusal = knockRefusal;
    }
    knockAgain(c, "the host refused this PC (" + refusal + ")");
  });
}

void App::knockAgain(const std::shared_ptr<party::Client>& c, const std::string& reason) {
  std::string ip, refusal;
  int port = 0, n = 0;
  {
    std::lock_guard lock(mu);
    if (client != c || role != 2 || connected || userLeft || netHold) return;
    n = ++knocks;
    ip = hostIp;
    port = hostPort;
    refusal = knockRefusal;
    client = nullptr;
  }
  c->Close();
  if (n <= kMaxKnocks) {
    rec->Note("NET", fmt::format("🔁 {} — knocking again ({} of {})", reason, n, kMaxKnocks));
    const int64_t at = now() + knockAgainMs.load();
    go("a knock again", [this, ip, port, at](std::stop_token st) {
      if (!waitUntil(st, at)) return;
      {
        std::lock_guard lock(mu);
        if (role != 2 || client || connected || userLeft || netHold) return;
      }
      dialPartyVia(ip, port, true, false);
    });
    return;
  }
  if (!refusal.empty()) {
    rec->Note("NET", fmt::format("🔁 the host refused this PC {} times ({}) — leaving", kMaxKnocks,
                                 refusal));
    toast("Couldn't get into the party — the host said: " + refusal);
  } else {
    rec->Note("NET", fmt::format("🔁 the host still counts this PC as inside after {} knocks — "
                                 "leaving",
                                 kMaxKnocks));
    toast("Couldn't get back into the party — the host still counts this PC as inside.");
  }
  leaveParty("not welcomed back");
}

}  // namespace palimbrosa::app

// Knocking again after the host refused this PC before its welcome: a moment later, as long as
// nothing changed meanwhile, the same address is dialled again as a reconnect; four knocks, and
// then this PC gives up and leaves with the host's words.
#include <fmt/format.h>

#include "app/app.h"
#include "app/core/seams.h"
#include "app/party/party.h"
#include "app/staying/staying.h"

namespace palimbrosa::app {
namespace {

constexpr int kMaxKnocks = 4;

}  // namespace

void Staying::knockSoon(const std::shared_ptr<party::Client>& c, const std::string&) {
  const int64_t at = app.now() + refusalWaitMs.load();
  app.go("a knock after a refusal", [this, c, at](std::stop_token st) {
    if (!app.waitUntil(st, at)) return;
    std::string refusal;
    {
      std::lock_guard lock(app.mu);
      if (app.client != c || app.role != 2 || app.connected || app.userLeft || app.netHold ||
          !c->LineOpen())
        return;
      refusal = knockRefusal;
    }
    knockAgain(c, "the host refused this PC (" + refusal + ")");
  });
}

void Staying::knockAgain(const std::shared_ptr<party::Client>& c, const std::string& reason) {
  std::string ip, refusal;
  int port = 0, n = 0;
  {
    std::lock_guard lock(app.mu);
    if (app.client != c || app.role != 2 || app.connected || app.userLeft || app.netHold) return;
    n = ++knocks;
    ip = app.hostIp;
    port = app.hostPort;
    refusal = knockRefusal;
    app.client = nullptr;
  }
  c->Close();
  if (n <= kMaxKnocks) {
    app.rec->Note("NET", fmt::format("🔁 {} — knocking again ({} of {})", reason, n, kMaxKnocks));
    const int64_t at = app.now() + knockAgainMs.load();
    app.go("a knock again", [this, ip, port, at](std::stop_token st) {
      if (!app.waitUntil(st, at)) return;
      {
        std::lock_guard lock(app.mu);
        if (app.role != 2 || app.client || app.connected || app.userLeft || app.netHold) return;
      }
      app.partyFacet().dialPartyVia(ip, port, true, false);
    });
    return;
  }
  if (!refusal.empty()) {
    app.rec->Note("NET", fmt::format("🔁 the host refused this PC {} times ({}) — leaving",
                                     kMaxKnocks, refusal));
    app.toastKey("REJOIN_REFUSED", {{"reason", refusal}});
  } else {
    app.rec->Note("NET", fmt::format("🔁 the host still counts this PC as inside after {} knocks — "
                                     "leaving",
                                     kMaxKnocks));
    app.toastKey("REJOIN_STILL_INSIDE");
  }
  app.partyFacet().leaveParty("not welcomed back");
}

}  // namespace palimbrosa::app

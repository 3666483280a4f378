// After a lost line: the next step of the ladder once a welcomed line ends (or a dial nothing
// else took fails): hold the party while this PC is off the host's network, else redial the
// same host once, quickly, and then go on to the successor choice; a dial that failed for lack
// of a route redials every 1.5 s while this PC's own network comes back.
#include <fmt/format.h>

#include "app/app.h"
#include "app/core/seams.h"
#include "app/finding/finding.h"
#include "app/staying/staying.h"

namespace palimbrosa::app {
namespace {

constexpr int64_t kFirstRedialMs = 1200;
constexpr int64_t kNoRouteEveryMs = 1500;
constexpr int64_t kNoRouteForMs = 45000;

}  // namespace

seam<std::function<void()>> seamSilentLineHook{[] {}};

void Staying::migrationOrReconnect() {
  std::string ip;
  {
    std::lock_guard lock(app.mu);
    ip = app.hostIp;
  }
  if (!seamOnSubnet(ip)) {
    holdForNetwork();
    return;
  }
  int n = 0;
  int port = 0;
  bool listed = false;
  int verdict = -1;
  {
    std::lock_guard lock(app.mu);
    n = ++reconnects;
    ip = app.hostIp;
    port = app.hostPort;
    listed = !app.members.empty();
    verdict = lk.verdict;
  }
  if (n == 1 && !ip.empty()) {
    app.noteKey("PARTY_RECONNECTING");
    redialLater(kFirstRedialMs, ip, port, "the host once more");
    return;
  }
  // Once the probe found the host gone, or found nothing either way, later losses skip it.
  if (listed && verdict != 1 && verdict != 3) {
    startLinkProbe();
    return;
  }
  electOrDial();
}

void Staying::redialLater(int64_t ms, const std::string& ip, int port, const std::string& label) {
  const int64_t at = app.now() + ms;
  app.go("a delayed redial", [=, this](std::stop_token st) {
    if (!app.waitUntil(st, at)) return;
    std::shared_ptr<party::Client> old;
    {
      std::lock_guard lock(app.mu);
      // The host's call-back line is not replaced by a redial.
      if (app.role != 2 || app.connected || app.userLeft || app.netHold ||
          app.finding().callBackLineLocked())
        return;
      old = std::exchange(app.client, nullptr);
    }
    app.finding().dialAgain(old, ip, port, label);
  });
}

void Staying::welcomeWatch(const std::shared_ptr<party::Client>& c) {
  const int64_t wait = welcomeWaitMs.load();
  const int64_t at = app.now() + wait;
  app.go("the welcome watch", [this, c, at, wait](std::stop_token st) {
    if (!app.waitUntil(st, at)) return;
    bool heard = false;
    {
      std::lock_guard lock(app.mu);
      if (app.client != c || app.role != 2 || app.connected || app.userLeft || app.netHold ||
          !c->LineOpen())
        return;
      heard = c->Heard();
    }
    if (heard) {
      knockAgain(c,
                 fmt::format("the host answered but did not welcome this PC in {} s", wait / 1000));
      return;
    }
    // The host opened the line and said nothing at all: blank lines would keep it open for
    // ever, so the line is ended here and the ladder takes it as a line that never got its
    // welcome (closing brings no report of its own).
    c->Close();
    seamSilentLineHook();
    app.lineEnded(c, fmt::format("the host said nothing on the line in {} s", wait / 1000),
                  party::EndKind::Closed);
  });
}

void Staying::noteGoodOffset(const std::shared_ptr<const clock::Sync>& sync, int64_t offsetMs) {
  std::lock_guard lock(app.mu);
  if (app.role != 2 || !app.client || !app.connected || sync.get() != &app.client->Clock()) return;
  goodOff.store(offsetMs);
  goodOffSet.store(true);
  l6.goodOffHost = l6.lineHost;
}

void Staying::lineWelcomedLocked(const std::string& hostId) {
  l6.lineHost = hostId;
  // The search's one-try mark lasts until a welcome only: a PC that moves on again in the same
  // party must look for it on its next network too, not hold for 600 s and give it up.
  l6.mv.tried = false;
  if (app.client) app.task("the party's interface", [this, c = app.client] { notePartyIface(c); });
  if (app.client && app.client->Clock().IsReady()) {
    goodOff.store(app.client->Clock().OffsetMs());
    goodOffSet.store(true);
    l6.goodOffHost = hostId;
    return;
  }
  // An offset measured against another host says nothing about this one.
  if (hostId.empty() || l6.goodOffHost != hostId) {
    goodOff.store(0);
    goodOffSet.store(false);
    l6.goodOffHost.clear();
  }
}

bool Staying::noRouteRedial(const std::shared_ptr<party::Client>& c) {
  if (!c || !seamNoRoute(c)) return false;
  int64_t since = 0;
  bool said = false;
  const int64_t t = app.now();
  {
    std::lock_guard lock(app.mu);
    if (app.role != 2 || app.userLeft || app.connected) return false;
    if (rj.noRouteSince == 0) rj.noRouteSince = t;
    since = rj.noRouteSince;
    said = std::exchange(rj.noRouteSaid, true);
  }
  const std::string ip = c->HostIp();
  if (t - since < kNoRouteForMs) {
    if (!said) {
      app.rec->Note("NET",
                    fmt::format("🛜 no route from this PC to {}: its own network is not back "
                                "(after a sleep?) — not the host's answer; dialling again "
                                "every {:.1f} s, {} s at the most",
                                ip, kNoRouteEveryMs / 1000.0, kNoRouteForMs / 1000));
    }
    redialLater(kNoRouteEveryMs, ip, c->HostPort(), "the party again (this PC had no route)");
    return true;
  }
  app.rec->Note("NET",
                fmt::format("🛜 still no route from this PC to the party after {} s — the "
                            "ladder as before",
                            (t - since) / 1000));
  return false;
}

bool Staying::lastLookAtLostHost() {
  std::string ip;
  int port = 0;
  {
    std::lock_guard lock(app.mu);
    if (rj.lostIp.empty() || rj.looked || app.role != 2 || app.userLeft || app.connected)
      return false;
    rj.looked = true;
    ip = rj.lostIp;
    port = rj.lostPort;
  }
  app.rec->Note(
      "NET", "🛜 before the party ends here: one more call to the host this PC lost, at " + ip);
  redialLater(0, ip, port, "the host this PC lost, a last time");
  return true;
}

}  // namespace palimbrosa::app

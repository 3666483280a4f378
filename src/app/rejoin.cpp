// After a lost line: the next step of the ladder once a welcomed line ends (or a dial nothing
// else took fails): hold the party while this PC is off the host's network, else redial the
// same host once, quickly, and then go on to the successor choice; a dial that failed for lack
// of a route redials every 1.5 s while this PC's own network comes back.
#include <fmt/format.h>

#include "app/app.h"
#include "app/seams.h"

namespace palimbrosa::app {
namespace {

constexpr int64_t kFirstRedialMs = 1200;
constexpr int64_t kNoRouteEveryMs = 1500;
constexpr int64_t kNoRouteForMs = 45000;

}  // namespace

void App::migrationOrReconnect() {
  std::string ip;
  {
    std::lock_guard lock(mu);
    ip = hostIp;
  }
  if (!seamOnSubnet(ip)) {
    holdForNetwork();
    return;
  }
  int n = 0;
  int port = 0;
  {
    std::lock_guard lock(mu);
    n = ++reconnects;
    ip = hostIp;
    port = hostPort;
  }
  if (n == 1 && !ip.empty()) {
    emit({{"m", "note"}, {"text", "📡 reconnecting…"}});
    redialLater(kFirstRedialMs, ip, port, "the host once more");
    return;
  }
  // The link probe decides between redialling and the successor when it comes; until then the
  // ladder goes straight to the successor choice.
  electOrDial();
}

bool App::noRouteRedial(const std::shared_ptr<party::Client>& c) {
  if (!c || !seamNoRoute(c)) return false;
  int64_t since = 0;
  bool said = false;
  const int64_t t = now();
  {
    std::lock_guard lock(mu);
    if (role != 2 || userLeft || connected) return false;
    if (rj.noRouteSince == 0) rj.noRouteSince = t;
    since = rj.noRouteSince;
    said = std::exchange(rj.noRouteSaid, true);
  }
  const std::string ip = c->HostIp();
  if (t - since < kNoRouteForMs) {
    if (!said) {
      rec->Note("NET", fmt::format("🛜 no route from this PC to {}: its own network is not back "
                                   "(after a sleep?) — not the host's answer; dialling again "
                                   "every {:.1f} s, {} s at the most",
                                   ip, kNoRouteEveryMs / 1000.0, kNoRouteForMs / 1000));
    }
    redialLater(kNoRouteEveryMs, ip, c->HostPort(), "the party again (this PC had no route)");
    return true;
  }
  rec->Note("NET", fmt::format("🛜 still no route from this PC to the party after {} s — the "
                               "ladder as before",
                               (t - since) / 1000));
  return false;
}

bool App::lastLookAtLostHost() {
  std::string ip;
  int port = 0;
  {
    std::lock_guard lock(mu);
    if (rj.lostIp.empty() || rj.looked || role != 2 || userLeft || connected) return false;
    rj.looked = true;
    ip = rj.lostIp;
    port = rj.lostPort;
  }
  rec->Note("NET", "🛜 before the party ends here: one more call to the host this PC lost, at " + ip);
  redialLater(0, ip, port, "the host this PC lost, a last time");
  return true;
}

std::shared_ptr<party::Client> App::clientNow() {
  std::lock_guard lock(mu);
  return client;
}

void App::electOrDial() {
  if (lastLookAtLostHost()) return;
  rec->Note("NET", "host gone and nobody to take over — leaving");
  toast("Lost the party connection.");
  // This runs on the lost line's own callout, which leaving cannot wait for; as an App task the
  // leave is joined before the App goes, however the person or the program ends meanwhile. A
  // party joined in between is not this one.
  std::shared_ptr<party::Client> lost = clientNow();
  task("leaving a lost party", [this, lost] {
    if (clientNow() != lost) return;
    leaveParty("host gone");
  });
}

}  // namespace palimbrosa::app

// Invitations both ways: a hosting PC lists the phones in no party that discovery heard and
// invites one; a PC in no party shows an invitation a host sent it, and joins or says not now.
// The invitation fields live under nt's lock, never held together with mu.
#include <set>

#include "app/app.h"
#include "app/finding/advertiser.h"
#include "app/party/party.h"
#include "wire/codec.h"

namespace palimbrosa::app {

namespace {

// One invitation on show keeps newer ones away this long.
constexpr int64_t kShownMs = 600000;
// After a yes, that host's invitations wait while the join is under way.
constexpr int64_t kMutedAfterYesMs = 20000;
// After a no, everyone's wait a little and that host's a while longer.
constexpr int64_t kQuietAfterNoMs = 30000;
constexpr int64_t kMutedAfterNoMs = 120000;

}  // namespace

void Party::idleList() {
  std::shared_ptr<Advertiser> a;
  std::set<std::string> inParty;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1 && app.host) a = app.adv;
    if (!app.hostIp.empty()) inParty.insert(app.hostIp);
    for (const wire::Member& m : app.members)
      if (!m.Ip.empty()) inParty.insert(m.Ip);
  }
  wire::List list;
  if (a) {
    for (const discovery::Idle& p : a->IdlePhones()) {
      if (inParty.count(p.IP)) continue;
      list.push_back(wire::Object{{"name", p.Name},
                                  {"model", p.Model},
                                  {"ip", p.IP},
                                  {"port", p.Port},
                                  {"nonce", p.Nonce}});
    }
  }
  app.emit({{"m", "idle"}, {"list", std::move(list)}});
}

void Party::invitePhone(const std::string& ip, int port, const std::string& nonce,
                        const std::string& name, const std::string& model) {
  std::shared_ptr<Advertiser> a;
  std::string party;
  int partyPort = 0;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1 && app.host) a = app.adv;
    party = app.partyName;
    partyPort = app.hostPort;
  }
  if (!a || ip.empty() || nonce.empty()) return;
  // This PC's name in the party: the settings' name until the party can label devices.
  std::string own;
  app.settings->Read([&](const SettingsFields& s) { own = s.Name; });
  const bool sent = a->Invite(ip, port, nonce, party.empty() ? own : party, partyPort, own);
  app.rec->Note(
      "PARTY",
      "📨 invited " + name + (model.empty() ? "" : " (" + model + ")") + " at " + ip +
          " to the party" +
          (sent ? "" : " — NOT sent (this PC is not advertising, or that is no LAN address)"));
}

void Party::OnInvite(const std::string& to, const std::string& by, const std::string& ip,
                     int port) {
  {
    std::lock_guard lock(app.mu);
    if (app.role != 0) return;
  }
  std::string id;
  {
    std::lock_guard lock(app.nt.mu);
    const int64_t t = app.now();
    if (!app.nt.invShowing.empty() && t - app.nt.invShownAt < kShownMs) return;
    if (t < app.nt.invQuietUntil || (ip == app.nt.invMutedIp && t < app.nt.invMutedUntil)) return;
    app.nt.invSeq++;
    id = "inv" + std::to_string(app.nt.invSeq);
    app.nt.invShowing = id;
    app.nt.invShownAt = t;
    app.nt.invIp = ip;
    app.nt.invPort = port;
  }
  app.rec->Note("PARTY", "📨 invited by " + by + " to " + wire::Quote(to) + " at " + ip + ":" +
                             std::to_string(port));
  app.emit({{"m", "invite"},
            {"party", to},
            {"host", by.empty() ? ip : by},
            {"ip", ip},
            {"port", port},
            {"id", id}});
}

void Party::inviteAnswer(const std::string& id, bool yes) {
  const int64_t t = app.now();
  std::string ip;
  int port = 0;
  {
    std::lock_guard lock(app.nt.mu);
    if (id.empty() || id != app.nt.invShowing) return;
    ip = app.nt.invIp;
    port = app.nt.invPort;
    app.nt.invShowing.clear();
    app.nt.invMutedIp = ip;
    if (yes) {
      app.nt.invMutedUntil = t + kMutedAfterYesMs;
    } else {
      app.nt.invMutedUntil = t + kMutedAfterNoMs;
      app.nt.invQuietUntil = t + kQuietAfterNoMs;
    }
  }
  if (!yes) {
    app.rec->Note("HUMAN", "📨 not now to the invitation from " + ip);
    return;
  }
  {
    std::lock_guard lock(app.mu);
    if (app.role != 0) return;
  }
  app.rec->Note("HUMAN", "📨 the invitation answered: joining " + ip + ":" + std::to_string(port));
  joinVia("an invitation");
  joinParty(ip, port);
}

void Party::netInviteGone() {
  std::lock_guard lock(app.nt.mu);
  app.nt.invShowing.clear();
}

void Party::joinVia(const std::string& how) {
  std::lock_guard lock(app.mu);
  joinHow = how;
}

}  // namespace palimbrosa::app

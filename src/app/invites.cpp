// Invitations both ways: a hosting PC lists the phones in no party that discovery heard and
// invites one; a PC in no party shows an invitation a host sent it, and joins or says not now.
// The invitation fields live under nt's lock, never held together with mu.
#include <set>

#include "app/app.h"
#include "app/finding/advertiser.h"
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

void App::idleList() {
  std::shared_ptr<Advertiser> a;
  std::set<std::string> inParty;
  {
    std::lock_guard lock(mu);
    if (role == 1 && host) a = adv;
    if (!hostIp.empty()) inParty.insert(hostIp);
    for (const wire::Member& m : members)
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
  emit({{"m", "idle"}, {"list", std::move(list)}});
}

void App::invitePhone(const std::string& ip, int port, const std::string& nonce,
                      const std::string& name, const std::string& model) {
  std::shared_ptr<Advertiser> a;
  std::string party;
  int partyPort = 0;
  {
    std::lock_guard lock(mu);
    if (role == 1 && host) a = adv;
    party = partyName;
    partyPort = hostPort;
  }
  if (!a || ip.empty() || nonce.empty()) return;
  // This PC's name in the party: the settings' name until the party can label devices.
  std::string own;
  settings->Read([&](const SettingsFields& s) { own = s.Name; });
  const bool sent = a->Invite(ip, port, nonce, party.empty() ? own : party, partyPort, own);
  rec->Note(
      "PARTY",
      "📨 invited " + name + (model.empty() ? "" : " (" + model + ")") + " at " + ip +
          " to the party" +
          (sent ? "" : " — NOT sent (this PC is not advertising, or that is no LAN address)"));
}

void App::OnInvite(const std::string& to, const std::string& by, const std::string& ip, int port) {
  {
    std::lock_guard lock(mu);
    if (role != 0) return;
  }
  std::string id;
  {
    std::lock_guard lock(nt.mu);
    const int64_t t = now();
    if (!nt.invShowing.empty() && t - nt.invShownAt < kShownMs) return;
    if (t < nt.invQuietUntil || (ip == nt.invMutedIp && t < nt.invMutedUntil)) return;
    nt.invSeq++;
    id = "inv" + std::to_string(nt.invSeq);
    nt.invShowing = id;
    nt.invShownAt = t;
    nt.invIp = ip;
    nt.invPort = port;
  }
  rec->Note("PARTY", "📨 invited by " + by + " to " + wire::Quote(to) + " at " + ip + ":" +
                         std::to_string(port));
  emit({{"m", "invite"},
        {"party", to},
        {"host", by.empty() ? ip : by},
        {"ip", ip},
        {"port", port},
        {"id", id}});
}

void App::inviteAnswer(const std::string& id, bool yes) {
  const int64_t t = now();
  std::string ip;
  int port = 0;
  {
    std::lock_guard lock(nt.mu);
    if (id.empty() || id != nt.invShowing) return;
    ip = nt.invIp;
    port = nt.invPort;
    nt.invShowing.clear();
    nt.invMutedIp = ip;
    if (yes) {
      nt.invMutedUntil = t + kMutedAfterYesMs;
    } else {
      nt.invMutedUntil = t + kMutedAfterNoMs;
      nt.invQuietUntil = t + kQuietAfterNoMs;
    }
  }
  if (!yes) {
    rec->Note("HUMAN", "📨 not now to the invitation from " + ip);
    return;
  }
  {
    std::lock_guard lock(mu);
    if (role != 0) return;
  }
  rec->Note("HUMAN", "📨 the invitation answered: joining " + ip + ":" + std::to_string(port));
  joinVia("an invitation");
  joinParty(ip, port);
}

void App::netInviteGone() {
  std::lock_guard lock(nt.mu);
  nt.invShowing.clear();
}

void App::joinVia(const std::string& how) {
  std::lock_guard lock(mu);
  joinHow = how;
}

}  // namespace palimbrosa::app

// Moving between the three party roles: in no party, hosting, member.
#include "app/app.h"
#include "app/finding/finding.h"
#include "app/karaoke/karaoke.h"
#include "app/listening/listening.h"
#include "app/nethealth/nethealth.h"
#include "app/party/party.h"
#include "app/seams.h"
#include "app/songs/songs.h"
#include "app/staying/staying.h"
#include "app/timing/timing.h"
#include "discovery/datagrams.h"
#include "discovery/localnet.h"
#include "power/power.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {

std::string App::ownIpNow() {
  std::optional<discovery::Net> net = discovery::LocalNet();
  return net ? discovery::IPText(net->OwnIP) : "";
}

std::string App::ownId() {
  std::string id;
  settings->Read([&](const SettingsFields& s) { id = s.Id; });
  return id;
}

App::netOut App::netOutNow() {
  std::lock_guard lock(mu);
  return {role, host, client, hostIp};
}

std::string App::memberName(const std::string& id) {
  std::lock_guard lock(mu);
  for (const wire::Member& m : members)
    if (m.Id == id && !m.Name.empty()) return m.Name;
  return id;
}

void App::toast(const std::string& text) {
  emit({{"m", "toast"}, {"text", text}});
}

void App::setTitle(const std::string& title) {
  if (auto window = sh()) window->SetTitle(title);
}

void App::createParty(const std::string& name, bool lockOn) {
  leaveParty("new party");
  stopScan();
  settings->Update([&](SettingsFields& s) {
    s.PartyName = name;
    s.LockMaster = lockOn;
  });
  std::string ip = ownIpNow();
  std::string id, myName;
  settings->Read([&](const SettingsFields& s) {
    id = s.Id;
    myName = s.Name;
  });

  std::shared_ptr<party::Host> h = party::NewHost(id, myName, ip, device, this);
  h->SetPartyName(name);
  h->SetHostAppVersion(version);
  // This PC shows and says the stage calls itself.
  h->SetStageAware(true);
  const int wanted = seamPartyPort.get();
  int port = h->Start(wanted);
  if (port < 1) {
    port = h->Start(0);
    if (port > 0)
      rec->Note("WARN", "port " + std::to_string(wanted) + " is busy — hosting on " +
                            std::to_string(port) + " (phones find it by hello/mDNS)");
  }
  if (port < 1) {
    toast("Could not open a port for the party.");
    h->Stop();
    return;
  }
  h->Seed(std::nullopt, std::nullopt, "", lockOn);

  {
    std::lock_guard lock(mu);
    role = 1;
    resetPartyViewLocked();
    host = h;
    hostName = myName;
    partyName = name;
    hostIp = ip;
    hostPort = port;
    djId = id;
    locked = lockOn;
    members = h->buildMembers();
    connected = true;
    userLeft = false;
  }
  listening().liveHostStarted(h);
  post([this] { partyFacet().syncRestBoost(); });
  partySpeed(true);
  netNewParty();
  partyFacet().partyVolumeStart(h);
  netHealth().netStart();
  partyFacet().netInviteGone();
  partyFacet().awakeSync();
  timing().startAtHome();
  timing().outWatchStart();

  const Advertised a = finding().advertiseParty(name, port, id);
  if (a.adv) {
    std::lock_guard lock(mu);
    adv = a.adv;
  }
  rec->Note("PARTY", "party created: " + wire::Quote(name) + " on " + ip + ":" +
                         std::to_string(port) + " (hello " + (a.hello ? "true" : "false") +
                         ", mDNS " + (a.mdns ? "true" : "false") + ")");
  setTitle("Palimbrosa · " + name);
  partyFacet().pushParty();
  toast("🎉 " + name);
}

void App::joinParty(const std::string& ip, int port) {
  if (!wire::PrivateIp(ip)) {
    toast("That address is not on this network.");
    return;
  }
  leaveParty("joining another party");
  if (port < 1 || port > 65535) port = party::kPartyPort;
  finding().joinBegin(ip, port);
  stopScan();
  partyFacet().freshJoinBegin(ip, port);
  // Home first: the dial starts the output watch, whose first reading files the tune it finds.
  timing().startAtHome();
  dialPartyVia(ip, port, false, false);
}

void App::dialPartyVia(const std::string& ip, int port, bool reconnect, bool welcomeFirst,
                       std::optional<callBackLine> cb) {
  if (!cb && finding().callBackStandsDown(ip)) return;
  party::ClientOptions o;
  settings->Read([&](const SettingsFields& s) {
    o.myId = s.Id;
    o.myName = s.Name;
  });
  // A line back into the same party says the name the master gave this PC there.
  if (reconnect) o.myName = netHealth().myPartyName();
  o.myIp = ownIpNow();
  o.device = device;
  o.hostIp = ip;
  o.port = port;
  o.listener = this;
  // Only the clients of a join the person chose carry its token; reconnects after its welcome
  // say hello without it.
  o.freshTok = partyFacet().freshJoinToken();
  std::shared_ptr<party::Client> c = party::Client::NewClient(std::move(o));
  c->SetAppVersion(version);
  c->SetStageAware(true);
  c->SetWelcomeFirst(welcomeFirst);

  std::shared_ptr<party::Client> old;
  bool refused = false;
  {
    std::lock_guard lock(mu);
    // A redial decided on before this PC left the party or took it over is not made.
    if (reconnect && !cb && role != 2) return;
    refused = cb && !finding().callBackJoinLocked(*cb, ip, c);
    if (!refused) {
      old = client;
      role = 2;
      client = c;
      hostIp = ip;
      hostPort = port;
      connected = false;
      userLeft = false;
      if (!reconnect) {
        resetPartyViewLocked();
        Staying& s = staying();
        s.knocks = 0;
        s.knockRefusal.clear();
        s.reconnects = 0;
        s.lk.reset();
      }
    }
  }
  if (refused) {
    finding().callBackRefused(*cb);
    return;
  }
  if (old && old != c) old->Close();
  if (!reconnect) {
    netNewParty();
    listening().liveJoined();
  }
  partyFacet().netInviteGone();
  settings->Update([&](SettingsFields& s) { s.LastHostIp = ip; });
  partySpeed(true);
  partyFacet().awakeSync();
  timing().outWatchStart();
  if (cb) {
    rec->Note("PARTY", "joining " + ip + ":" + std::to_string(port) + " on the host's call-back");
    seamCallBackJoined(cb->gen);
    c->ConnectOn(cb->fd);
  } else {
    rec->Note("PARTY",
              "joining " + ip + ":" + std::to_string(port) + (reconnect ? " (reconnect)" : ""));
    finding().joinDial(c, ip);
  }
  staying().welcomeWatch(c);
  partyFacet().pushParty();
}

void App::leaveParty(const std::string& reason) {
  std::shared_ptr<party::Host> h;
  std::shared_ptr<party::Client> c;
  std::shared_ptr<Advertiser> a;
  std::shared_ptr<joinEar> ear;
  std::function<void()> scanStop;
  bool closing = false;
  {
    std::lock_guard lock(mu);
    if (role == 0) return;
    closing = stopped;
    ear = finding().joinEndLocked();
    h = std::move(host);
    c = std::move(client);
    a = std::move(adv);
    role = 0;
    connected = false;
    userLeft = true;
    stepped = false;
    // The songs held for a line that will not come back go with the party.
    Staying& s = staying();
    s.pendingQueue.clear();
    netHold = false;
    s.netHoldSince = 0;
    s.netForgiven = 0;
    s.reconnects = 0;
    s.knocks = 0;
    s.knockRefusal.clear();
    s.lk.reset();
    s.rj = {};
    scanStop = s.moveEndLocked();
    s.l6.clear();
    s.takingOver = false;
    finding().cbNoted = {};
    s.goodOff.store(0);
    s.goodOffSet.store(false);
    fines.reset();
    timing().fineResetLocked();
    resetPartyViewLocked();
  }
  listening().liveLeft();
  timing().outWatchStop();
  timing().anchorPartyEnded();
  if (a) {
    a->Stop();
    // A closing program lets the second goodbye out before it ends.
    if (closing) a->WaitGoodbye(500);
  }
  if (ear) ear->Stop();
  if (scanStop) scanStop();
  if (h) h->Stop();
  if (c) c->Close();
  netPartyStop();
  // The karaoke side ends first: the singer's turn gives back the timing it moved, quietly.
  karDoWait([this] {
    karaoke().karTeardown();
    songs().playTeardown();
  });
  karShared.store(nullptr);
  kar.singing.store(false);
  post([this] { partyFacet().syncRestBoost(); });
  songs().beatStop();
  partySpeed(false);
  partyFacet().awakeSync();
  rec->Note("PARTY", "left: " + reason);
  emit({{"m", "fine"}, {"ms", 0}});
  setTitle("Palimbrosa");
  emit({{"m", "state"}, {"state", wire::EmptyState().ToJSON()}});
  partyFacet().pushParty();
}

void App::resetPartyViewLocked() {
  members.clear();
  queue.clear();
  state = wire::EmptyState();
  tunes.clear();
  // The sync light, the deck, the lock and the song's timing.
  timing().resetSyncStateLocked();
}

void App::partySpeed(bool on) {
  bool was = !on;
  if (!fullSpeed.compare_exchange_strong(was, on)) return;
  // Linux has no per-process power throttling to switch off, so there is nothing to ask for or
  // report here; a laptop on battery still matters to the party, so its power is told.
  if (on) powerSay(true);
}

void App::powerSay(bool force) {
  power::Status p = power::Read ? power::Read() : power::Status{};
  if (!p.Known || !p.HasBattery) return;
  int32_t verdict = 1;
  std::string text = "plugged in";
  if (p.OnBattery && p.Saver) {
    verdict = 3;
    text = "on battery, battery saver ON — Windows slows what it can; plug in for the party";
  } else if (p.OnBattery) {
    verdict = 2;
    text = "on battery — plug in for the party (Linux may let the Wi‑Fi sleep on battery)";
  }
  if (powerSaid.exchange(verdict) == verdict && !force) return;
  static const char* const kModes[] = {"Maximum Performance", "Low Power Saving",
                                       "Medium Power Saving", "Maximum Power Saving"};
  int mode = p.OnBattery ? p.WifiDC : p.WifiAC;
  std::string modeText = mode >= 0 && mode <= 3 ? kModes[mode] : "not said";
  rec->Note("SYNC", "🔋 this laptop is " + text + " (Wi‑Fi power saving now: " + modeText + ")");
}

std::string App::localIpCached() {
  std::lock_guard lock(localIp.mu);
  int64_t t = now();
  if (localIp.at != 0 && t - localIp.at >= 0 && t - localIp.at < 5000) return localIp.text;
  localIp.text = ownIpNow();
  localIp.at = t;
  return localIp.text;
}

std::shared_ptr<party::Client> App::clientNow() {
  std::lock_guard lock(mu);
  return client;
}

}  // namespace palimbrosa::app

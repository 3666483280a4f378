// Moving between the three party roles: in no party, hosting, member.
#include "app/app.h"
#include "app/core/seams.h"
#include "app/dj/dj.h"
#include "app/finding/finding.h"
#include "app/games/games.h"
#include "app/karaoke/karaoke.h"
#include "app/listening/listening.h"
#include "app/nethealth/nethealth.h"
#include "app/party/party.h"
#include "app/songs/songs.h"
#include "app/staying/staying.h"
#include "app/timing/timing.h"
#include "app/wall/wall.h"
#include "discovery/datagrams.h"
#include "power/power.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {

void Party::createParty(const std::string& name, bool lockOn) {
  leaveParty("new party");
  app.stopScan();
  app.settings->Update([&](SettingsFields& s) {
    s.PartyName = name;
    s.LockMaster = lockOn;
  });
  std::string ip = app.ownIpNow();
  std::string id, myName;
  app.settings->Read([&](const SettingsFields& s) {
    id = s.Id;
    myName = s.Name;
  });

  std::shared_ptr<party::Host> h = party::NewHost(id, myName, ip, app.device, &app);
  h->SetPartyName(name);
  h->SetHostAppVersion(app.version);
  h->SetFileStart([&dj = app.djFacet()](const std::string& id) { return dj.djFileStart(id); });
  // This PC shows and says the stage calls itself.
  h->SetStageAware(true);
  const int wanted = seamPartyPort.get();
  int port = h->Start(wanted);
  if (port < 1) {
    port = h->Start(0);
    if (port > 0)
      app.rec->Note("WARN", "port " + std::to_string(wanted) + " is busy — hosting on " +
                                std::to_string(port) + " (phones find it by hello/mDNS)");
  }
  if (port < 1) {
    app.toastKey("PARTY_NO_PORT");
    h->Stop();
    return;
  }
  h->Seed(std::nullopt, std::nullopt, "", lockOn);

  {
    std::lock_guard lock(app.mu);
    app.role = 1;
    resetPartyViewLocked();
    app.host = h;
    app.hostName = myName;
    app.partyName = name;
    app.hostIp = ip;
    app.hostPort = port;
    app.djId = id;
    app.locked = lockOn;
    app.members = h->buildMembers();
    app.connected = true;
    app.userLeft = false;
  }
  app.listening().liveHostStarted(h);
  app.games().on(true);
  // The speech engine takes a while to start: started now, it is ready for the first stage call.
  app.post([&k = app.karaoke()] { k.stageWarm(); });
  app.post([this] { syncRestBoost(); });
  partySpeed(true);
  netNewParty();
  partyVolumeStart(h);
  app.netHealth().netStart();
  netInviteGone();
  awakeSync();
  app.timing().startAtHome();
  app.timing().outWatchStart();

  const Advertised a = app.finding().advertiseParty(name, port, id);
  if (a.adv) {
    std::lock_guard lock(app.mu);
    app.adv = a.adv;
  }
  app.rec->Note("PARTY", "party created: " + wire::Quote(name) + " on " + ip + ":" +
                             std::to_string(port) + " (hello " + (a.hello ? "true" : "false") +
                             ", mDNS " + (a.mdns ? "true" : "false") + ")");
  app.setTitle("Palimbrosa · " + name);
  pushParty();
  app.toastKey("PARTY_WELCOME", {{"name", name}});
}

void Party::joinParty(const std::string& ip, int port) {
  if (!wire::PrivateIp(ip)) {
    app.toastKey("JOIN_NOT_ON_NETWORK");
    return;
  }
  leaveParty("joining another party");
  if (port < 1 || port > 65535) port = party::kPartyPort;
  app.finding().joinBegin(ip, port);
  app.stopScan();
  freshJoinBegin(ip, port);
  // Home first: the dial starts the output watch, whose first reading files the tune it finds.
  app.timing().startAtHome();
  dialPartyVia(ip, port, false, false);
}

void Party::dialPartyVia(const std::string& ip, int port, bool reconnect, bool welcomeFirst,
                         std::optional<callBackLine> cb) {
  if (!cb && app.finding().callBackStandsDown(ip)) return;
  party::ClientOptions o;
  app.settings->Read([&](const SettingsFields& s) {
    o.myId = s.Id;
    o.myName = s.Name;
  });
  // A line back into the same party says the name the master gave this PC there.
  if (reconnect) o.myName = app.netHealth().myPartyName();
  o.myIp = app.ownIpNow();
  o.device = app.device;
  o.hostIp = ip;
  o.port = port;
  o.listener = &app;
  // Only the clients of a join the person chose carry its token; reconnects after its welcome
  // say hello without it.
  o.freshTok = freshJoinToken();
  std::shared_ptr<party::Client> c = party::Client::NewClient(std::move(o));
  c->SetAppVersion(app.version);
  c->SetStageAware(true);
  c->SetWelcomeFirst(welcomeFirst);

  std::shared_ptr<party::Client> old;
  bool refused = false;
  {
    std::lock_guard lock(app.mu);
    // A redial decided on before this PC left the party or took it over is not made.
    if (reconnect && !cb && app.role != 2) return;
    refused = cb && !app.finding().callBackJoinLocked(*cb, ip, c);
    if (!refused) {
      old = app.client;
      app.role = 2;
      app.client = c;
      app.hostIp = ip;
      app.hostPort = port;
      app.connected = false;
      app.userLeft = false;
      if (!reconnect) {
        resetPartyViewLocked();
        app.staying().dialFreshLocked();
      }
    }
  }
  if (refused) {
    app.finding().callBackRefused(*cb);
    return;
  }
  if (old && old != c) old->Close();
  if (!reconnect) {
    netNewParty();
    app.listening().liveJoined();
  }
  netInviteGone();
  app.settings->Update([&](SettingsFields& s) { s.LastHostIp = ip; });
  partySpeed(true);
  awakeSync();
  app.timing().outWatchStart();
  if (cb) {
    app.rec->Note("PARTY",
                  "joining " + ip + ":" + std::to_string(port) + " on the host's call-back");
    seamCallBackJoined(cb->gen);
    c->ConnectOn(cb->fd);
  } else {
    app.rec->Note("PARTY",
                  "joining " + ip + ":" + std::to_string(port) + (reconnect ? " (reconnect)" : ""));
    app.finding().joinDial(c, ip);
  }
  app.staying().welcomeWatch(c);
  pushParty();
}

void Party::leaveParty(const std::string& reason) {
  std::shared_ptr<party::Host> h;
  std::shared_ptr<party::Client> c;
  std::shared_ptr<Advertiser> a;
  std::shared_ptr<joinEar> ear;
  std::function<void()> scanStop;
  bool closing = false;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 0) return;
  }
  // The tables hosted here are closed to the party while its line still carries their words.
  app.games().off();
  {
    std::lock_guard lock(app.mu);
    if (app.role == 0) return;
    closing = app.stopped;
    ear = app.finding().joinEndLocked();
    h = std::move(app.host);
    c = std::move(app.client);
    a = std::move(app.adv);
    app.role = 0;
    app.connected = false;
    app.userLeft = true;
    app.stepped = false;
    app.netHold = false;
    scanStop = app.staying().leftPartyLocked();
    app.finding().forgetCallBackNotesLocked();
    app.fines.reset();
    app.timing().fineResetLocked();
    resetPartyViewLocked();
    app.wall().clearLocked();
  }
  app.listening().liveLeft();
  app.timing().outWatchStop();
  app.timing().anchorPartyEnded();
  if (a) {
    a->Stop();
    // A closing program lets the second goodbye out before it ends.
    if (closing) a->WaitGoodbye(500);
  }
  if (ear) ear->Stop();
  if (scanStop) scanStop();
  if (h) app.games().hostLeft(*h);
  if (h) h->Stop();
  if (c) c->Close();
  app.djFacet().djPartyLeft();
  app.djFacet().djSetPartyLeft();
  netPartyStop();
  // The karaoke side ends first: the singer's turn gives back the timing it moved, quietly.
  app.karDoWait([this] {
    app.karaoke().karTeardown();
    app.songs().playTeardown();
  });
  app.karShared.store(nullptr);
  app.kar.singing.store(false);
  app.post([this] { syncRestBoost(); });
  app.songs().beatStop();
  partySpeed(false);
  awakeSync();
  app.rec->Note("PARTY", "left: " + reason);
  app.emit({{"m", "fine"}, {"ms", 0}});
  app.setTitle("Palimbrosa");
  app.emit({{"m", "state"}, {"state", wire::EmptyState().ToJSON()}});
  pushParty();
  // This PC is a whole screen again.
  app.wall().applyWallRender(false);
}

void Party::resetPartyViewLocked() {
  app.members.clear();
  app.queue.clear();
  app.state = wire::EmptyState();
  app.tunes.clear();
  // The sync light, the deck, the lock and the song's timing.
  app.timing().resetSyncStateLocked();
}

void Party::partySpeed(bool on) {
  bool was = !on;
  if (!fullSpeed.compare_exchange_strong(was, on)) return;
  // Linux has no per-process power throttling to switch off, so there is nothing to ask for or
  // report here; a laptop on battery still matters to the party, so its power is told.
  if (on) powerSay(true);
}

void Party::powerSay(bool force) {
  power::Status p = power::Read ? power::Read() : power::Status{};
  if (!p.Known || !p.HasBattery) return;
  int32_t verdict = 1;
  std::string text = "plugged in";
  if (p.OnBattery && p.Saver) {
    verdict = 3;
    text =
        "on battery, battery saver ON — the desktop's power saver slows what it can; plug in "
        "for the party";
  } else if (p.OnBattery) {
    verdict = 2;
    text = "on battery — plug in for the party (Linux may let the Wi‑Fi sleep on battery)";
  }
  if (powerSaid.exchange(verdict) == verdict && !force) return;
  static const char* const kModes[] = {"Maximum Performance", "Low Power Saving",
                                       "Medium Power Saving", "Maximum Power Saving"};
  int mode = p.OnBattery ? p.WifiDC : p.WifiAC;
  std::string modeText = mode >= 0 && mode <= 3 ? kModes[mode] : "not said";
  app.rec->Note("SYNC", "🔋 this laptop is " + text + " (Wi‑Fi power saving now: " + modeText + ")");
}

std::string Party::localIpCached() {
  std::lock_guard lock(localIp.mu);
  int64_t t = app.now();
  if (localIp.at != 0 && t - localIp.at >= 0 && t - localIp.at < 5000) return localIp.text;
  localIp.text = app.ownIpNow();
  localIp.at = t;
  return localIp.text;
}

}  // namespace palimbrosa::app

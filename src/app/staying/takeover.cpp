// When the host is gone for good: every member picks the same successor from the last member
// list; the successor takes the party over on the party port and carries its song, queue, deck
// and volume on, and the others dial it. A party with nobody to take it over, or whose successor
// never answers, is given up after one last call to the lost host.
#include "app/listening/listening.h"
#include "app/staying/takeover.h"

#include <fmt/format.h>

#include "app/app.h"
#include "app/dj/dj.h"
#include "app/finding/finding.h"
#include "app/games/games.h"
#include "app/karaoke/karaoke.h"
#include "app/nethealth/nethealth.h"
#include "app/party/party.h"
#include "app/songs/songs.h"
#include "app/staying/staying.h"
#include "app/timing/timing.h"
#include "app/wall/wall.h"
#include "engine/migration.h"
#include "wire/codec.h"

namespace palimbrosa::app {

seam<std::function<void(std::string_view)>> seamTakeoverStep{[](std::string_view) {}};
seam<std::function<wallNow(App&)>> seamWallOfThisPc{[](App& app) {
  const wallState& s = app.wall().stateLocked();
  wallNow w{s.on, s.ids, s.initiator, app.wall().ownPlaceLocked(), std::nullopt};
  if (s.visSaid) w.visuals = s.visOn;
  return w;
}};

namespace {

constexpr int64_t kSuccessorDialMs = 1800;
constexpr int64_t kDeckWaitMs = 60000;
constexpr const char* kStandsDown =
    "host gone — the take-over stands down: this PC is no longer waiting for it";

void step(std::string_view name) {
  seamTakeoverStep(name);
}

// The subsystems below are not built on this PC yet; each takes its call when it comes.

// mu held: this PC's screen wall as the new host adopts it.
wallNow wallOfThisPc(App& app) {
  return seamWallOfThisPc(app);
}
// The party's games: switched on for the party this PC now hosts.
void gamesOn(App& app, bool carried) {
  step("gamesOn");
  app.games().on(carried);
}

// The song where the last state anchored it, paused on this PC's clock: its position is not
// advanced, so only its sequence number can fail to carry it.
base::Result<wire::PlaybackState> pausedWhereItStood(int64_t nowMs, const wire::PlaybackState& s) {
  if (!s.HasMedia()) return s;
  wire::PlaybackState p = s;
  p.Playing = false;
  return engine::Reanchor(p, nowMs, nowMs);
}

// The host this PC's member list last named: the one lost.
std::string lostHostOf(const std::vector<wire::Member>& list) {
  for (const wire::Member& m : list)
    if (m.IsHost) return m.Id;
  return "";
}

}  // namespace

deckChoice deckSeed(const std::string& me, const std::string& djId,
                    const std::vector<wire::Member>& list) {
  for (const wire::Member& m : list) {
    if (m.Id != djId || m.IsHost || m.Id == me) continue;
    const std::string name = wire::nameOr(m.Name, m.Id);
    if (!m.Ip.empty())
      return {m.Id, m.Ip,
              fmt::format("the deck stays with {} — its line is bound when it says hello from {} "
                          "(a minute at most)",
                          name, m.Ip)};
    return {me, "",
            fmt::format("the master {} has no address in the members list — the deck is this "
                        "PC's; they can ask for it",
                        name)};
  }
  return {me, "", ""};
}

void Staying::electOrDial() {
  if (offTheOldHostsNetwork()) return;
  int n = 0;
  std::vector<wire::Member> list;
  {
    std::lock_guard lock(app.mu);
    n = reconnects;
    list = app.members;
  }
  // Leaving runs on a task of its own: this may run on the lost line's own callout, which
  // leaving cannot wait for. A party joined meanwhile is not this one.
  auto leave = [this](const std::string& reason) {
    std::shared_ptr<party::Client> lost = app.clientNow();
    app.task("leaving a lost party", [this, lost, reason] {
      if (app.clientNow() != lost) return;
      app.partyFacet().leaveParty(reason);
    });
  };
  std::optional<wire::Member> s = engine::PickSuccessor(list);
  if (!s) {
    if (lastLookAtLostHost()) return;
    std::string lostIp, ip;
    int port = 0;
    {
      std::lock_guard lock(app.mu);
      lostIp = rj.lostIp;
      ip = app.hostIp;
      port = app.hostPort;
    }
    // No welcomed line was ever lost: this PC never got into the party, so this is a join that
    // failed, not a party lost.
    if (lostIp.empty()) {
      app.rec->Note("NET",
                    fmt::format("🔌 the join to {}:{} never got its welcome — leaving", ip, port));
      app.finding().joinGaveUp();
      return;
    }
    app.rec->Note("NET", "host gone and nobody to take over — leaving");
    app.toastKey("PARTY_LOST");
    leave("host gone");
    return;
  }
  if (s->Id == app.ownId()) {
    becomeHost();
    return;
  }
  const int tries = list.size() <= 2 ? 2 : 6;
  const std::string name = wire::nameOr(s->Name, s->Id);
  if (n <= tries) {
    app.rec->Note("NET", fmt::format("host gone — dialling the successor {} at {} (try {} of {})",
                                     name, s->Ip, n, tries));
    app.wall().awaitTakeover(lostHostOf(list), kDeckWaitMs);
    redialLater(kSuccessorDialMs, s->Ip, seamPartyPort.get(), "the successor " + name);
    return;
  }
  if (lastLookAtLostHost()) return;
  app.toastKey("PARTY_ENDED");
  leave("the party ended (no answer from " + name + ")");
}

bool Staying::takeoverMayLocked() {
  return app.role == 2 && !app.userLeft && !app.connected;
}

wire::PlaybackState Staying::takeoverState(int64_t nowMs, const wire::PlaybackState& s) {
  const int64_t offset = goodOff.exchange(0);
  bool kept = goodOffSet.exchange(false);
  {
    std::lock_guard lock(app.mu);
    l6.goodOffHost.clear();
  }
  // The old host's clock read this PC's plus the offset; the new host's clock is this PC's.
  int64_t oldNow = 0;
  if (kept && __builtin_add_overflow(nowMs, offset, &oldNow)) {
    app.rec->Note("NET", fmt::format("🔁 refused the old host's clock offset of {} ms: on this "
                                     "PC's clock ({} ms) it runs past the 64-bit range — taken "
                                     "over as with no settled clock",
                                     offset, nowMs));
    kept = false;
  }
  std::string refused;  // why the old host's numbers could not carry the song on
  if (kept) {
    base::Result<wire::PlaybackState> carried = engine::Reanchor(s, oldNow, nowMs);
    if (carried) return std::move(carried).value();
    refused = carried.error();
  }
  base::Result<wire::PlaybackState> paused = pausedWhereItStood(nowMs, s);
  if (!paused) {
    app.rec->Note("NET", fmt::format("🔁 refused to carry the song over: {} — the new host starts "
                                     "with no song",
                                     paused.error()));
    return wire::EmptyState();
  }
  if (refused.empty())
    app.rec->Note("PARTY",
                  fmt::format("🔁 took the party over with no settled clock from the old host — "
                              "the song is kept at {} s, paused",
                              s.PosMs / 1000));
  else
    app.rec->Note("NET", fmt::format("🔁 refused to carry the song onto this PC's clock: {} — the "
                                     "song is kept at {} s, paused",
                                     refused, s.PosMs / 1000));
  return std::move(paused).value();
}

std::optional<std::vector<std::string>> Staying::seedHostWall(
    const std::shared_ptr<party::Host>& h) {
  const std::string me = app.ownId();
  wallNow w;
  {
    std::lock_guard lock(app.mu);
    w = wallOfThisPc(app);
  }
  step("SeedWall");
  h->SeedWall(w.on, w.ids, w.initiator);
  if (w.on && w.place >= 0 && w.visuals) {
    step("SeedWallVisuals");
    h->SeedWallVisuals(*w.visuals ? 1 : 0, me);
  }
  if (w.on && w.ids.size() >= 2) return w.ids;
  return std::nullopt;
}

void Staying::becomeHost() {
  std::shared_ptr<party::Client> old;
  wire::PlaybackState st;
  std::vector<wire::QueueItem> q;
  std::string deck, name;
  bool lockOn = false;
  std::vector<wire::Member> list;
  {
    std::lock_guard lock(app.mu);
    // One take-over at a time, and none for a person who left or a line welcomed meanwhile.
    if (!takeoverMayLocked() || takingOver) return;
    takingOver = true;
    old = std::exchange(app.client, nullptr);
    st = app.state;
    q = app.queue;
    deck = app.djId;
    lockOn = app.locked;
    list = app.members;
    name = app.partyName;
  }
  if (old) old->Close();
  app.rec->Note("NET", "host gone — this PC takes the party over");
  step("karTeardown");
  app.karDoWait([this] { app.karaoke().karTeardown(); });

  const wire::PlaybackState ns = takeoverState(app.now(), st);
  const std::string me = app.ownId();
  const deckChoice d = deckSeed(me, deck, list);
  if (!d.note.empty()) app.rec->Note("NET", "🎛 " + d.note);

  if (name.empty()) app.settings->Read([&](const SettingsFields& s) { name = s.PartyName; });
  step("myPartyName");
  const std::string myName = app.netHealth().myPartyName();
  const std::string ip = app.ownIpNow();

  std::shared_ptr<party::Host> h = party::NewHost(me, myName, ip, app.device, &app);
  step("djFileStart");
  h->SetFileStart([&dj = app.djFacet()](const std::string& id) { return dj.djFileStart(id); });
  // The new host shows and says the stage calls itself, as a party this PC created does.
  h->SetStageAware(true);
  h->SetPartyName(name);
  step("Seed");
  h->Seed(ns, q, d.id, lockOn);
  step("SeedDjLine");
  h->SeedDjLine(d.id, d.ip, kDeckWaitMs);
  h->SetHostOut(app.partyFacet().isSteppedOut());
  step("brainBox");
  h->SetBrain(app.listening().brainBox());
  h->SetHostAppVersion(app.version);
  step("inheritNet");
  app.netHealth().inheritNet(h);
  const std::optional<std::vector<std::string>> wallIds = seedHostWall(h);
  // The wall's other panels reach the new host one line at a time.
  app.wall().awaitTakeover(lostHostOf(list), kDeckWaitMs);

  auto stillWanted = [this] {
    std::lock_guard lock(app.mu);
    return takeoverMayLocked() && takingOver;
  };
  // The mark goes with the take-over, so that losing a line welcomed meanwhile can end in a
  // take-over again.
  auto standDown = [this](const std::shared_ptr<party::Host>& built) {
    built->Stop();
    {
      std::lock_guard lock(app.mu);
      takingOver = false;
    }
    app.rec->Note("NET", kStandsDown);
  };
  // The person may have left while the karaoke side ended, with the lock released, or a line
  // was welcomed meanwhile: no port is opened for a party this PC is no longer waiting for.
  if (!stillWanted()) {
    standDown(h);
    return;
  }
  const int wanted = seamPartyPort.get();
  step("Start");
  const int port = h->Start(wanted);
  if (port < 1) {
    h->Stop();
    {
      std::lock_guard lock(app.mu);
      takingOver = false;
    }
    app.rec->Note("WARN", fmt::format("takeover failed: port {} is busy on this PC", wanted));
    app.toastKey("PARTY_TAKEOVER_FAILED");
    app.partyFacet().leaveParty("could not take over the party");
    return;
  }

  bool gone = false;
  std::shared_ptr<party::Client> stray;
  {
    std::lock_guard lock(app.mu);
    gone = !takeoverMayLocked() || !takingOver;
    if (!gone) {
      takingOver = false;
      // A redial that began during the take-over is not this host's line.
      stray = std::exchange(app.client, nullptr);
      app.timing().resetSyncStateLocked();
      app.role = 1;
      app.host = h;
      app.hostName = myName;
      app.partyName = name;
      app.hostIp = ip;
      app.hostPort = port;
      app.djId = h->DjId();
      app.locked = h->MasterLocked();
      app.members = h->buildMembers();
      app.connected = true;
      app.userLeft = false;
      reconnects = 0;
      lk.reset();
      app.netHold = false;
      netHoldSince = 0;
      netForgiven = 0;
      app.tunes.clear();
    }
  }
  if (gone) {
    standDown(h);
    return;
  }
  if (stray) stray->Close();

  step("liveHostStarted");
  app.listening().liveHostStarted(h);
  step("netTookOver");
  app.netHealth().netTookOver();
  step("Stage3dResume");
  app.songs().stageResumeOnTakeOver(h);
  bool wallStands = false;
  if (wallIds) {
    std::lock_guard lock(app.mu);
    wallStands = wallOfThisPc(app).on;
  }
  if (wallIds && !wallStands) {
    step("ForgetWallIfIs");
    h->ForgetWallIfIs(*wallIds);
  }
  // A wall the lost host stood in cannot stand: it comes down here and on the new host at once.
  if (wallStands) app.wall().wallNeedsAllPanels(h->buildMembers());

  const Advertised a = app.finding().advertiseParty(name, port, me);
  // Leaving since the switch stopped the host it found but took no advertiser: nothing more is
  // set up, said or played for a party this PC has left.
  bool left = false;
  {
    std::lock_guard lock(app.mu);
    left = app.host != h;
    if (!left && a.adv) app.adv = a.adv;
  }
  if (left) {
    if (a.adv) a.adv->Stop();
    app.rec->Note("NET", kStandsDown);
    return;
  }
  app.rec->Note("PARTY", fmt::format("took over {} on {}:{} (hello {}, mDNS {})", wire::Quote(name),
                                     ip, port, a.hello, a.mdns));

  app.setTitle("Palimbrosa · " + name);
  step("applyIncoming");
  app.timing().applyIncoming(ns);
  if (!ns.KaraokeOf.empty()) {
    step("BackToSongAfterTakeOver");
    h->BackToSongAfterTakeOver();
  }
  step("flushPendingQueue");
  flushPendingQueue();
  app.toastKey("PARTY_TOOK_OVER");
  app.partyFacet().pushParty();
  app.timing().sendOwnTune();
  gamesOn(app, true);
}

}  // namespace palimbrosa::app

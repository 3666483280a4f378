// The campaign of listening rounds: the device that holds the deck (or the host PC in its place)
// asks the host for a round, waits for its report and asks again until the party plays
// together, a limit is reached or something blocks rounds. It measures nothing itself: the
// report's reading (livereports.cpp) calls back into the steps here.
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include "app/app.h"
#include "app/listening/listening.h"
#include "app/party/party.h"
#include "app/timing/timing.h"
#include "voice/singerlead.h"

namespace palimbrosa::app {

namespace {

// Four waits are allowed: liningUp values 0 to 3 each wait six seconds, and the fifth try ends the
// campaign.
constexpr int kMaxLiningUp = 4;
// How many deaf campaigns hand their place in the song's budget back before they count like any
// other.
constexpr int kMaxDeafRefunds = 2;
constexpr int64_t kRoundWatchdogMs = 30000;
constexpr int64_t kLiningUpWaitMs = 6000;
constexpr int64_t kTryAgainMs = 8000;
constexpr int64_t kRoundRepeatMs = 30000;
constexpr int64_t kRepeatSettledMs = 180000;
constexpr int64_t kNewSongAfterLeadMs = 3500;
constexpr int64_t kNewSongLeadMaxMs = 30000;
constexpr int64_t kTogetherSpanMs = 40;
constexpr int64_t kShortAfterGapMs = 100;
constexpr int32_t kShortWindowMs = 4000;
constexpr int32_t kShortLagMs = 200;
constexpr int kRefMissesOut = 2;
// A PC passed over as faint must climb back to 60 % of the liveliest ear before it is the
// reference again; the gap above the bar for turning faint stops the choice from flipping between
// rounds.
constexpr double kFaintKeepShare = 0.6;
constexpr size_t kAsksKept = 16;

// The reasons roundBlock gives that a person's ask can meet: the log says them as they are, the
// page words each in the person's language.
constexpr char kWhyOut[] = "this PC stepped out";
constexpr char kWhySinging[] = "somebody is singing";
constexpr char kWhyBluetoothOpen[] = "this PC's sound plays on Bluetooth (";
constexpr char kWhyBluetoothClose[] = ") — the room hears it late by an amount no round can tell";
constexpr char kWhyMoved[] =
    "this PC's sound moved in this song — the rounds wait for the next one";
constexpr char kWhyDjFx[] = "the DJ's effects are on";
constexpr char kWhyStageCall[] = "a stage call is counting down";
constexpr char kWhyFew[] =
    "fewer than two devices can listen (the others stepped out, rest, play in earphones or on "
    "Bluetooth, or have just joined and are not heard yet)";
// Left out of notNowWords on purpose of the flow: liveSyncAsked answers this reason with its own
// LIVE_BUSY toast.
constexpr char kWhyBusy[] = "a round is already listening";

// The toast "🎧 Not now — " + why + "." as a key with its values; a reason without words of its
// own is shown inside the same frame as roundBlock says it.
std::pair<std::string, wire::Object> notNowWords(const std::string& why) {
  static const std::map<std::string, std::string, std::less<>> own = {
      {kWhyOut, "LIVE_NOT_NOW_OUT"},
      {kWhySinging, "LIVE_NOT_NOW_SINGING"},
      {kWhyMoved, "LIVE_NOT_NOW_MOVED"},
      {kWhyDjFx, "LIVE_NOT_NOW_DJ_FX"},
      {kWhyStageCall, "LIVE_NOT_NOW_STAGE_CALL"},
      {kWhyFew, "LIVE_NOT_NOW_FEW"}};
  if (auto it = own.find(why); it != own.end()) return {it->second, {}};
  const std::string_view open = kWhyBluetoothOpen, close = kWhyBluetoothClose;
  // The size must be strictly greater, so the name cut out between the two fixed parts has at
  // least one character and the length given to substr cannot wrap below zero.
  if (why.size() > open.size() + close.size() && why.starts_with(open) && why.ends_with(close))
    return {"LIVE_NOT_NOW_BLUETOOTH",
            {{"name", why.substr(open.size(), why.size() - open.size() - close.size())}}};
  return {"LIVE_NOT_NOW", {{"why", why}}};
}

bool keepSyncOn(Settings& s) {
  bool on = true;
  s.Read([&](const SettingsFields& f) { on = f.KeepSync; });
  return on;
}

}  // namespace

bool Listening::earRecording() {
  std::lock_guard lock(lv.mu);
  return lv.busy;
}

void Listening::setListenBusy(bool on) {
  std::lock_guard lock(lv.mu);
  lv.busy = on;
}

std::vector<campaignAsk> Listening::campaignsAsked() {
  std::lock_guard lock(lv.mu);
  return lv.asks;
}

// fn runs with lv.mu held, so it must not call methods that lock it again, such as earRecording,
// nor take app.mu.
void Listening::withLive(const std::function<void(liveRun&)>& fn) {
  std::lock_guard lock(lv.mu);
  fn(lv);
}

// An empty own id is refused first; otherwise it would match an empty djId and this PC would seem
// to hold the deck.
bool Listening::iHoldTheDeck() {
  const std::string me = app.ownId();
  std::lock_guard lock(app.mu);
  return app.role != 0 && !me.empty() && app.djId == me;
}

bool Listening::inPartyNow() {
  std::lock_guard lock(app.mu);
  return app.role != 0;
}

// Returns the first reason against a round, or an empty string when one may start. A person's ask
// skips just two checks: the hold after a verdict by ear and the keep-in-sync setting. The call is
// not a pure question, since liveRef inside it can write notes, change refKind and clear the miss
// counts.
std::string Listening::roundBlock(bool asked) {
  int r = 0;
  bool out = false;
  int64_t earHold = 0;
  wire::PlaybackState s;
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    r = app.role;
    out = app.stepped;
    earHold = app.timing().earHoldUntilLocked();
    s = app.state;
    if (app.role == 1) h = app.host;
  }
  if (r == 0) return "not in a party";
  if (!iHoldTheDeck() && standIn().id.empty()) return "this PC does not hold the deck";
  if (out) return kWhyOut;
  if (hostRunsNoRounds()) return "this party's host runs no listening rounds";
  const int64_t t = app.now();
  // The time left is rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and a
  // single millisecond still reads as 1.
  if (earHold != 0 && earHold > t && !asked)
    return fmt::format("a person's verdict by ear stands {} s more", (earHold - t + 999) / 1000);
  if (app.karSinging()) return kWhySinging;
  if (std::string why = roundBlock(s); !why.empty()) return why;
  if (!asked && !keepSyncOn(*app.settings)) return "keep in sync is off";
  if (!s.HasMedia() || !s.Playing) return "no song is playing";
  if (membersIn() < 2) return kWhyFew;
  if (liveRef().empty()) return "no ear answers to line the party up to";
  // Read last and under its own lock, because the checks above take app.mu and lv.mu themselves
  // and the two must not be nested here.
  bool busy = false;
  {
    std::lock_guard lock(lv.mu);
    busy = lv.busy || lv.roundsLeft > 0;
  }
  if (busy || (h && h->LiveRoundInFlight() != 0)) return kWhyBusy;
  return "";
}

// The blocks that come from the sound path, the DJ's effects and a stage call. Bluetooth or a
// moved output matters only while this PC is the reference ear, since the party is lined up to
// what that ear's PC plays.
std::string Listening::roundBlock(const wire::PlaybackState& s) {
  audioout::Output o;
  bool known = false;
  std::string moved;
  {
    outRun& watch = app.timing().outWatch();
    std::lock_guard lock(watch.mu);
    o = watch.cur;
    known = watch.known;
    moved = watch.movedKey;
  }
  const bool bluetooth = known && voice::BusOf(o.Enumerator) == voice::kBusBluetooth;
  const bool movedHere = !moved.empty() && moved == songKeyOf(s);
  // The two flags are tested first, because refIsMe runs the whole choice in liveRef.
  if ((bluetooth || movedHere) && refIsMe()) {
    if (bluetooth) return kWhyBluetoothOpen + endpointLabel(o) + kWhyBluetoothClose;
    return kWhyMoved;
  }
  if (djFxOn()) return kWhyDjFx;
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
  }
  const int64_t stageEnd = app.kar.stageEnd.load();
  if ((h && h->StageCountingDown()) || (stageEnd != 0 && app.now() <= stageEnd))
    return kWhyStageCall;
  return "";
}

bool Listening::djFxOn() {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
  }
  return h && !h->DjFxNow().empty();
}

// Counts the devices that can take part. This PC counts even when its own entry is out or resting,
// and is added when the list lacks it. Only the host can also leave out members in earphones and
// newcomers not yet heard. With this PC, one playing member and one resting member the answer is
// 2, just enough for roundBlock.
int Listening::membersIn() {
  std::vector<wire::Member> list;
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    list = app.members;
    if (app.role == 1) h = app.host;
  }
  const std::string me = app.ownId();
  int n = 0;
  bool meListed = false;
  for (const wire::Member& m : list) {
    if (m.Id == me) {
      meListed = true;
      n++;
      continue;
    }
    if (m.Out || m.Rest) continue;
    if (h && (h->InEarphones(m.Id) || newcomerLeftOut(m.Id))) continue;
    n++;
  }
  return meListed ? n : n + 1;
}

// Picks the reference ear: this PC if its ear is ready and not faint, otherwise, on the host,
// another member. An empty result means nobody can be the reference, and roundBlock turns it into
// a block. Each call also feeds earsSaid and refSaid, so the notes depend on this being called.
std::string Listening::liveRef() {
  const std::string me = app.ownId();
  std::vector<wire::Member> list;
  std::shared_ptr<party::Host> h;
  int r = 0;
  {
    std::lock_guard lock(app.mu);
    list = app.members;
    r = app.role;
    if (app.role == 1) h = app.host;
  }
  const livesync::EarVerdicts v = refEars(me, list);
  earsSaid(me, v);
  int miss = 0;
  {
    std::lock_guard lock(lv.mu);
    miss = lv.earMiss;
  }
  const bool ready = miss < kEarMissesNoRef && earReady();
  std::string kind;
  {
    std::lock_guard lock(app.mu);
    kind = app.anc.refKind;
  }
  livesync::EarVerdict mine;
  if (auto it = v.find(me); it != v.end()) mine = it->second;
  // After "self" the bar is higher: with a best of 0.50 a median of 0.28 still counts as faint,
  // because 0.28 is below 0.6 × 0.50 = 0.30, while 0.31 passes unless the verdict itself says
  // Faint. Fewer than three windows do not trigger this stricter test.
  const bool faint = mine.Faint || (kind == "self" && !mine.BestID.empty() && mine.N >= 3 &&
                                    mine.Median < kFaintKeepShare * mine.Best);
  if (ready && !faint) {
    refSaid(me, me, ready, faint, v);
    return me;
  }
  // Choosing another member needs the host's lists, so a client whose own ear is unfit gets no
  // reference.
  if (r != 1 || !h) {
    refSaid(me, "", ready, faint, v);
    return "";
  }
  std::vector<std::string> cands;
  for (const wire::Member& m : list) {
    if (m.Id == me || m.Out || m.Rest || h->InEarphones(m.Id)) continue;
    cands.push_back(m.Id);
  }
  auto faintOf = [&](const std::string& id) {
    auto it = v.find(id);
    return it != v.end() && it->second.Faint;
  };
  std::string chosen;
  {
    std::lock_guard lock(lv.mu);
    auto missOf = [&](const std::string& id) {
      auto it = lv.refMiss.find(id);
      return it == lv.refMiss.end() ? 0 : it->second;
    };
    // First choice: the first member in list order that is neither faint nor has missed two
    // rounds.
    for (const std::string& id : cands)
      if (!faintOf(id) && missOf(id) < kRefMissesOut) {
        chosen = id;
        break;
      }
    // Next a faint ear is accepted, as long as it has not missed two rounds: a weak answer is
    // preferred to none.
    if (chosen.empty())
      for (const std::string& id : cands)
        if (missOf(id) < kRefMissesOut) {
          chosen = id;
          break;
        }
    // Every candidate has missed twice. The counts are cleared so all get a fresh chance, and the
    // first one not faint is taken, or else the first in the list; without this the party would
    // stay without a reference.
    if (chosen.empty() && !cands.empty()) {
      lv.refMiss.clear();
      chosen = cands.front();
      for (const std::string& id : cands)
        if (!faintOf(id)) {
          chosen = id;
          break;
        }
    }
  }
  refSaid(me, chosen, ready, faint, v);
  return chosen;
}

bool Listening::refIsMe() {
  const std::string me = app.ownId();
  return !me.empty() && me == liveRef();
}

// Counts misses in a row for another member's ear: one heard round erases the count, and at two
// liveRef passes the member over while it has a better candidate. This PC's own misses are kept
// apart, in earMiss.
void Listening::noteRefHeard(const std::string& ref, bool heard) {
  if (ref.empty() || ref == app.ownId()) return;
  std::lock_guard lock(lv.mu);
  if (heard)
    lv.refMiss.erase(ref);
  else
    lv.refMiss[ref]++;
}

// The host asks its own current span, while others use the last one stored in syncSpan. An unknown
// span counts as not together; a span of -40 or 40 ms still counts as together.
bool Listening::timelinesKnownTogether() {
  std::shared_ptr<party::Host> h;
  int64_t span = party::kNoValue;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
    span = app.syncSpan;
  }
  if (h) span = h->PosSpanMs();
  return span != party::kNoValue && std::llabs(span) <= kTogetherSpanMs;
}

bool Listening::hostRunsNoRounds() {
  std::shared_ptr<party::Client> c;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 2) c = app.client;
  }
  if (!c) return false;
  bool refused = false;
  {
    std::lock_guard lock(lv.mu);
    refused = lv.hostRefused;
  }
  return refused || c->HostRounds() == 2;
}

// A deny is taken as "this host runs no rounds" only while HostRounds is 0 and a round is pending;
// otherwise nothing changes and both answers are false. hostRefused then makes hostRunsNoRounds
// block later campaigns.
std::pair<bool, bool> Listening::liveRoundRefused() {
  std::shared_ptr<party::Client> c;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 2) c = app.client;
  }
  if (!c || c->HostRounds() != 0) return {false, false};
  bool pending = false, personAsked = false, ran = false;
  std::string best;
  {
    std::lock_guard lock(lv.mu);
    if (lv.roundsLeft <= 0) return {false, false};
    pending = true;
    personAsked = lv.asked || lv.manual;
    lv.hostRefused = true;
    lv.manual = false;
    lv.roundsLeft = 0;
    // Marking the round as done makes a watchdog callback that is already on its way return
    // without counting it.
    lv.roundDone = lv.roundSeq;
    if (lv.watchdog) lv.watchdog->Stop();
    lv.watchdog = nullptr;
    ran = lv.campaign;
    best = lv.bestReport;
  }
  app.rec->Note("SYNC",
                "🎧 this party's host does not run listening rounds (an older Windows host) — none "
                "is asked of it again; the desk and the ear tune");
  if (ran) endCampaignWhy(false, best, "");
  return {pending, personAsked};
}

// Records the ask whether or not a campaign starts, then starts one if nothing blocks it. Starting
// resets the per-campaign state and fires the first round, with ms as its lead.
void Listening::startCampaign(bool manual, bool asked, int64_t ms, const std::string& reason) {
  {
    std::lock_guard lock(lv.mu);
    lv.asks.push_back({manual, asked, ms, reason});
    if (lv.asks.size() > kAsksKept)
      lv.asks.erase(lv.asks.begin(), lv.asks.end() - static_cast<std::ptrdiff_t>(kAsksKept));
  }
  if (!runsRounds() || !roundBlock(asked).empty()) return;
  standing who;
  if (!iHoldTheDeck()) {
    who = standIn();
    if (who.id.empty()) return;
  }
  const int64_t t = app.now();
  {
    std::lock_guard lock(lv.mu);
    // Looked at again under the lock, since another trigger may have started a campaign after the
    // checks above.
    if (lv.campaign) return;
    lv.campaign = true;
    // A new number makes delayed steps and watchdogs of the campaign before this one recognise
    // that they are stale.
    lv.seq++;
    lv.manual = manual;
    lv.asked = asked;
    lv.rounds = 0;
    lv.blind = 0;
    lv.startedAt = t;
    lv.thisSong++;
    lv.liningUp = 0;
    lv.settled = false;
    lv.settledStreak = 0;
    // These starting values also keep the first windows at full length: fireLiveRound shortens one
    // only after a report has set lastHeld to 0, lastHeard to true and a known gap.
    lv.lastResidual = kLiveUnknown;
    lv.lastGap = kLiveUnknown;
    lv.lastHeld = 1;
    lv.lastHeard = false;
    lv.roundNo = 0;
    lv.bestReport.clear();
    lv.standFor = who.id;
  }
  if (!who.id.empty()) standInSay(who.id, who.name, who.reason);
  app.rec->Note("SYNC", "🎧 sync: listening to the room (" + reason + ")");
  fireQuietRound(ms);
}

// One step of a campaign: check the blocks again, wait if the players are not lined up, or ask for
// a round. Any failure ends the campaign here, while an answer or the watchdog carries it on.
void Listening::fireQuietRound(int64_t lead) {
  bool asked = false, ran = false;
  std::string best;
  {
    std::lock_guard lock(lv.mu);
    asked = lv.asked;
    best = lv.bestReport;
    ran = lv.campaign;
  }
  if (std::string why = roundBlock(asked); !why.empty()) {
    if (!ran) return;
    {
      std::lock_guard lock(lv.mu);
      // Kept for endCampaignWhy, which takes it out and names it in the "paused" note.
      lv.blockWhy = why;
    }
    endCampaignWhy(false, best, "");
    return;
  }
  wire::PlaybackState s;
  {
    std::lock_guard lock(app.mu);
    s = app.state;
  }
  // Anything that is not a file must first have its timelines within 40 ms. Each wait also adds to
  // lv.rounds and so uses up the campaign's round limit, but not to roundNo, which counts the
  // microphone passes.
  if (!s.IsFile() && !timelinesKnownTogether()) {
    int before = 0;
    {
      std::lock_guard lock(lv.mu);
      lv.rounds++;
      before = lv.liningUp++;
      ran = lv.campaign;
    }
    if (!ran) return;
    if (before < kMaxLiningUp) {
      continueCampaign(kLiningUpWaitMs, "lining the players up first…");
      return;
    }
    endCampaignWhy(false, best, "");
    app.rec->Note("SYNC",
                  "🎧 sync: the players won't line up on the wire — no microphone round this time");
    return;
  }
  int64_t round = 0;
  {
    std::lock_guard lock(lv.mu);
    // The round is marked as pending and the watchdog armed before anything is sent, so an answer
    // that comes back at once finds them in place.
    lv.roundsLeft = 1;
    lv.rounds++;
    round = ++lv.roundSeq;
  }
  armRoundWatchdog(lead);
  const std::string why = fireLiveRound(true, lead);
  if (why.empty()) return;
  {
    std::lock_guard lock(lv.mu);
    lv.roundsLeft = 0;
    // Nobody was asked, so nothing is awaited: left armed, the watchdog would count a round that
    // never ran as deaf, and a report meanwhile would pass for an answer to it.
    if (lv.roundSeq == round) {
      lv.roundDone = round;
      if (lv.watchdog) lv.watchdog->Stop();
      lv.watchdog = nullptr;
    }
    ran = lv.campaign;
  }
  app.rec->Note("SYNC", "🎧 sync: no round — " + why);
  if (!ran) return;
  endCampaignWhy(false, best, "");
}

// Asks for the round and returns why that failed, or an empty string. After a first round that
// heard the others, held nothing and left a gap under 100 ms, a 4-second window is enough: a gap
// of 60 shortens it, one of 100 does not, nor does a newcomer still waiting to be heard.
std::string Listening::fireLiveRound(bool quiet, int64_t lead) {
  bool isShort = false;
  {
    std::lock_guard lock(lv.mu);
    lv.roundNo++;
    isShort = lv.roundNo > 1 && lv.lastHeld == 0 && lv.lastHeard &&
              lv.lastGap != kLiveUnknown && std::llabs(lv.lastGap) < kShortAfterGapMs &&
              !newcomersWaitingLocked();
  }
  const int32_t ms = isShort ? kShortWindowMs : 0;
  const int32_t lag = isShort ? kShortLagMs : 0;
  if (app.partyFacet().isSteppedOut()) return "this PC stepped out";
  const App::netOut sides = app.netOutNow();
  const int r = sides.role;
  const std::shared_ptr<party::Host>& h = sides.host;
  const std::shared_ptr<party::Client>& c = sides.client;
  if (r == 1 && h) {
    const std::string ref = liveRef();
    if (ref.empty()) return "nobody to line the party up to";
    // The host holding the deck starts the round directly; a host standing in for the holder uses
    // the idle start, which can also be refused because a round is already listening.
    if (iHoldTheDeck()) {
      if (!h->HostLiveStart(ref, quiet, ms, lag, lead)) return "the party is closing";
    } else if (!h->HostLiveStartIdle(ref, quiet, ms, lag, lead)) {
      return "a round is already listening, or the party is closing";
    }
    return "";
  }
  if (r == 2 && c) {
    // For a client, success here means just that the command was handed over. A refusal comes back
    // through liveRoundRefused, and silence is caught by the watchdog.
    c->SendCmdLive(quiet, ms, lag, false, lead);
    return "";
  }
  return "not in a party";
}

// Must be called after roundSeq is raised, since it watches the number it finds. The time includes
// the lead: a lead of 5000 ms gives the round 35 seconds to come back.
void Listening::armRoundWatchdog(int64_t lead) {
  std::lock_guard lock(lv.mu);
  if (lv.watchdog) lv.watchdog->Stop();
  const int64_t round = lv.roundSeq;
  const int64_t seq = lv.seq;
  lv.watchdog = app.timers().After(lead + kRoundWatchdogMs, [this, round, seq] {
    bool same = false;
    {
      std::lock_guard lock(lv.mu);
      // A round already answered, or replaced by a newer one, is left alone even if its timer
      // still fires.
      if (lv.roundDone == round || lv.roundSeq != round) return;
      lv.watchdog = nullptr;
      lv.roundsLeft = 0;
      lv.roundDone = round;
      same = lv.campaign && lv.seq == seq;
      if (same) lv.blind++;
    }
    app.rec->Note("SYNC", "🎧 sync: a round never came back — counted as one that heard nothing");
    if (same) continueCampaign(kTryAgainMs, "trying again…");
  });
}

// Plans the next step after a wait, or ends the campaign when its rounds, its time or its deaf
// rounds have reached their limit.
void Listening::continueCampaign(int64_t after, const std::string& note) {
  const int64_t t = app.now();
  bool end = false;
  int64_t seq = 0;
  std::string best;
  {
    std::lock_guard lock(lv.mu);
    if (!lv.campaign) return;
    end = lv.rounds >= kMaxRounds || t - lv.startedAt >= kMaxCampaignMs || lv.blind >= kMaxBlind;
    seq = lv.seq;
    best = lv.bestReport;
  }
  if (end) {
    endCampaignWhy(false, best, "");
    return;
  }
  app.rec->Note("SYNC", "🎧 sync: " + note);
  app.timers().After(after, [this, seq] {
    {
      std::lock_guard lock(lv.mu);
      // This timer is not stored and cannot be stopped, so the campaign's number decides whether
      // the step still belongs to the one running now.
      if (!lv.campaign || lv.seq != seq) return;
    }
    fireQuietRound(0);
  });
}

// Closes a campaign and resets its flags. It may be called with none running: then no note or card
// follows, but a party found together is still marked as settled and the repeat is armed. It locks
// lv.mu itself, so callers must have let go of it.
void Listening::endCampaignWhy(bool together, const std::string& report, const std::string& why) {
  bool card = false, ran = false, deaf = false;
  int passes = 0;
  std::string blocked;
  {
    std::lock_guard lock(lv.mu);
    ran = lv.campaign;
    card = ran && lv.manual && why.empty();
    deaf = ran && !together && lv.blind >= kMaxBlind;
    // A campaign that heard nobody does not use up the song's budget, at most twice until the
    // refund count is reset; after that it counts.
    if (deaf && lv.deafRefunds < kMaxDeafRefunds) {
      lv.deafRefunds++;
      if (lv.thisSong > 0) lv.thisSong--;
    }
    lv.campaign = false;
    lv.manual = false;
    lv.asked = false;
    lv.standFor.clear();
    if (together) lv.settled = true;
    passes = lv.roundNo;
    blocked = std::move(lv.blockWhy);
    lv.blockWhy.clear();
  }
  if (ran) {
    if (!why.empty())
      app.rec->Note("SYNC", "🎧 sync: " + why);
    else if (together)
      app.rec->Note("SYNC",
                    fmt::format("🎧 sync: together after {} pass(es) ✓", std::max(passes, 1)));
    else if (deaf)
      app.rec->Note("SYNC",
                    "🎧 sync: couldn't hear the other devices — the rounds wait for the next song");
    else if (!blocked.empty())
      app.rec->Note("SYNC", "🎧 sync: paused — no round now: " + blocked);
    else
      app.rec->Note("SYNC",
                    "🎧 sync: paused — it got as close as it could; the next song starts it again");
  }
  // Done after the lock is released, because each of these takes lv.mu or works outside it.
  if (together) scheduleLiveRepeat();
  if (ran) newcomersRearm(10000);
  if (card) showRoundReport(together, deaf, passes, report);
}

// Keeps a single repeat timer by stopping the one before: three minutes once the party was found
// together, otherwise 30 seconds.
void Listening::scheduleLiveRepeat() {
  std::lock_guard lock(lv.mu);
  if (lv.repeat) lv.repeat->Stop();
  const int64_t gen = lv.gen;
  lv.repeat = app.timers().After(lv.settled ? kRepeatSettledMs : kRoundRepeatMs,
                                 [this, gen] { liveRepeatTick(gen); });
}

// Arms itself again after each tick, even when nothing started; the chain stops when gen has
// changed or the party was left.
void Listening::liveRepeatTick(int64_t gen) {
  {
    std::lock_guard lock(lv.mu);
    if (lv.gen != gen) return;
  }
  if (!inPartyNow()) return;
  if (keepSyncOn(*app.settings)) {
    bool ran = false, settledParty = false, budget = false;
    {
      std::lock_guard lock(lv.mu);
      ran = lv.campaign;
      settledParty = lv.lastResidual != kLiveUnknown && lv.lastResidual <= kTogetherSpanMs;
      budget = lv.thisSong < kSongBudget;
    }
    if (!ran && roundBlock(false).empty()) {
      // A party whose last residual was within 40 ms is checked regardless of the song's budget;
      // an unsettled one may start a campaign only while the budget lasts.
      if (settledParty)
        startCampaign(false, false, 0, "the regular check on a settled party");
      else if (budget)
        startCampaign(false, false, 0, "the regular check");
    }
  }
  scheduleLiveRepeat();
}

void Listening::liveOnNewTrack(const wire::PlaybackState& s) {
  seamHookSeen("liveOnNewTrack");
  std::shared_ptr<party::Brain> b;
  {
    std::lock_guard lock(lv.mu);
    b = lv.brain;
  }
  if (b)
    b->Use([](livesync::SyncBrain& sb) {
      // The tracks stay but are trusted less, so the new song's first reports can move them: an
      // Accepted of 5 drops to 1 while 0 stays, and a Jitter of 25 rises to 60 while 80 stays.
      for (auto& [id, t] : sb.tracks) {
        t.P = 90000;
        t.PendingBand = -1;
        t.RejRun = 0;
        t.RejAt = 0;
        if (t.Accepted > 1) t.Accepted = 1;
        if (t.Jitter < 60) t.Jitter = 60;
        t.Unshown = 0;
      }
    });
  {
    outRun& watch = app.timing().outWatch();
    std::lock_guard lock(watch.mu);
    watch.movedKey.clear();
  }
  size_t n = 0;
  {
    std::lock_guard lock(app.mu);
    n = app.members.size();
  }
  if (n >= 2) {
    std::lock_guard lock(lv.mu);
    lv.lastResidual = kLiveUnknown;
    lv.thisSong = 0;
    lv.deafRefunds = 0;
  }
  scheduleNewSongSync(s);
}

// A known lead from 1 to 30000 ms is waited out first: 2000 gives 2000 + 3500 = 5500 ms. An
// unknown, zero or longer lead gives the plain 3500.
int64_t Listening::newSongFirstTryMs(const wire::PlaybackState& s) {
  const auto [lead, known] = app.timing().songLeadMs(s);
  if (known && lead >= 1 && lead <= kNewSongLeadMaxMs) return lead + kNewSongAfterLeadMs;
  return kNewSongAfterLeadMs;
}

// A new song replaces the try still waiting from the last one; when paused or with the setting
// off, it just cancels it. The wait is worked out before lv.mu is taken.
void Listening::scheduleNewSongSync(const wire::PlaybackState& s) {
  const bool on = keepSyncOn(*app.settings) && s.Playing;
  const int64_t after = on ? newSongFirstTryMs(s) : 0;
  std::lock_guard lock(lv.mu);
  if (lv.newSong) lv.newSong->Stop();
  lv.newSong = nullptr;
  if (!on) return;
  const int64_t gen = lv.gen;
  lv.newSong = app.timers().After(after, [this, gen] {
    bool ran = false;
    {
      std::lock_guard lock(lv.mu);
      // Cleared before the gen check, so that no later call tries to stop a timer that has already
      // fired.
      lv.newSong = nullptr;
      if (lv.gen != gen) return;
      ran = lv.campaign;
    }
    if (!ran && roundBlock(false).empty()) startCampaign(false, false, 0, "a new song");
  });
}

// The room changed: the song's budget starts over and, with no campaign running, one starts.
void Listening::liveOnRoomChange(int64_t lead, const std::string& why) {
  if (!runsRounds()) return;
  bool ran = false;
  {
    std::lock_guard lock(lv.mu);
    lv.thisSong = 0;
    lv.deafRefunds = 0;
    ran = lv.campaign;
  }
  if (!ran) startCampaign(false, false, lead, why);
}

void Listening::liveOnJoin() {
  liveOnRoomChange(5000, "somebody joined");
}

void Listening::liveOnWall(bool formed) {
  liveOnRoomChange(2500, formed ? "a wall formed" : "the wall came down");
}

bool Listening::liveAsked(bool manual, int64_t lead) {
  seamHookSeen("liveAsked");
  if (!iHoldTheDeck()) return false;
  {
    std::lock_guard lock(lv.mu);
    lv.thisSong = 0;
    lv.deafRefunds = 0;
    // A running campaign is joined, not restarted: asked eases the blocks from its next step on,
    // and manual can be switched on here but not off, so an earlier person still gets the report
    // card.
    if (lv.campaign) {
      lv.asked = true;
      lv.manual = lv.manual || manual;
      return true;
    }
  }
  if (!roundBlock(true).empty()) return false;
  startCampaign(manual, true, lead, "asked by the person");
  return true;
}

// Answers a person's press with one toast. The common obstacles are tested first, each with its
// own words, before liveAsked tries to start or join a campaign.
void Listening::liveSyncAsked() {
  if (!iHoldTheDeck()) {
    app.toastKey("LIVE_MASTER_ONLY");
    return;
  }
  if (hostRunsNoRounds()) {
    app.toastKey("LIVE_HOST_NO_ROUNDS");
    return;
  }
  wire::PlaybackState s;
  {
    std::lock_guard lock(app.mu);
    s = app.state;
  }
  if (!s.HasMedia() || !s.Playing) {
    app.toastKey("LIVE_PLAY_FIRST");
    return;
  }
  if (liveRef().empty()) {
    app.emit({{"m", "toastKey"}, {"key", "LIVE_NOEAR"}, {"n", 0}});
    return;
  }
  if (liveAsked(true, 0)) {
    app.rec->Note("HUMAN", "🎧 line everyone up (listening) — asked on this PC");
    app.emit({{"m", "toastKey"}, {"key", "LIVE_ASKED"}, {"n", 0}});
    return;
  }
  // The reason is asked for again after the refusal, and may have changed or gone by then; an
  // empty or busy one falls through to LIVE_BUSY.
  const std::string why = roundBlock(true);
  if (!why.empty() && why != kWhyBusy) {
    app.rec->Note("HUMAN", "🎧 line everyone up (listening) — asked on this PC; not now: " + why);
    auto [key, vars] = notNowWords(why);
    app.toastKey(key, std::move(vars));
    return;
  }
  app.toastKey("LIVE_BUSY");
}

}  // namespace palimbrosa::app

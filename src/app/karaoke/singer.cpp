// The singer's side of the song on this PC. The singer's voice reaches the room one party voice
// delay after it is sung, so the singer hears the song that much early here (the lead), on a
// route where the singer hears it at all: the route kind comes from the default output, read
// every second while this PC sings, and from the singer's answer for an output that does not
// say what it is. The singer trims the lead per route, chooses how loud the song plays on this
// laptop's own speakers, and steps the voice's level in the room. All of it runs on the karaoke
// work queue; the poll and the read run on tasks of their own and post what they read.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "app/party/party.h"
#include "app/timing/timing.h"
#include "voice/singerlead.h"
#include "wire/guard.h"

namespace palimbrosa::app {
namespace {

constexpr int64_t kLeadPollMs = 1000;
constexpr int kLeadMaxMs = 800;
constexpr int kTrimMaxMs = 400;

// "the speakers at 20 %" and the like for the speaker log line: the number and a percent sign,
// or the word for nothing.
std::string pctWords(int pct, const char* zero) {
  return pct > 0 ? fmt::format("{} %", pct) : zero;
}

// On these routes the song sounds in the singer's ears alone, so it counts as heard whatever the
// other devices do.
bool earRoute(int kind) {
  return kind == voice::kRouteWired || kind == voice::kRouteBtEarphones;
}

// The stored trim of a route kind: the speakers, Bluetooth earphones and the wired ones share
// the rest.
int64_t SettingsFields::*trimField(int kind) {
  // Returning a pointer to the member lets trimFor read and nudgeLeadTrim write the same setting
  // from one choice.
  return kind == voice::kRouteSpeakers      ? &SettingsFields::LeadTrimSpeakerMs
         : kind == voice::kRouteBtEarphones ? &SettingsFields::LeadTrimBtMs
                                            : &SettingsFields::LeadTrimMs;
}

std::string backInStepLine(int64_t was) {
  return fmt::format("🎧 the singer's music is back in step with the party (it was {} ms early)",
                     was);
}

}  // namespace

// Ends the poll and puts the turn's values back to their start. The flags reading, again and
// forced are left as they are, because a read may still be under way on its own task.
void leadRun::reset() {
  if (pollStop) pollStop->request_stop();
  pollStop.reset();
  applied = 0;
  pd = 0;
  out = {};
  outOK = false;
  answerSet = false;
  answer = -1;
  answerKey.clear();
  // No route kind is -1 here, so the next route seen is logged even if it is the same as before.
  lastRoute = -1;
  speakerPct = 20;
  speakerSet = false;
  speakerTurn = 0;
  othersWere = false;
}

void AppCalls::audioDevicesChanged() {
  self().karaoke().audioDevicesChanged();
}
void AppCalls::setEarsAnswer(bool earphones) {
  self().karaoke().setEarsAnswer(earphones);
}
void AppCalls::setEarsLeadOn(bool on) {
  self().karaoke().setEarsLeadOn(on);
}
void AppCalls::nudgeLeadTrim(int64_t d) {
  self().karaoke().nudgeLeadTrim(d);
}
void AppCalls::setSingerSpeakerPct(int pct) {
  self().karaoke().setSingerSpeakerPct(pct);
}
void AppCalls::setSingerMonitor(int level) {
  self().karaoke().setSingerMonitor(level);
}
void AppCalls::stepSingerTrim(int dir) {
  self().karaoke().stepSingerTrim(dir);
}

// ---- reading the output ----

void Karaoke::leadPollStart() {
  leadRun& L = app.kar.lead;
  // A stop source that is set marks a running poll, so calling this again does not start a second
  // one.
  if (L.pollStop) return;
  // Forgetting the old reading makes the first good one count as a change, which runs
  // singerRouteChanged.
  L.outOK = false;
  L.errRun = 0;
  auto stop = std::make_shared<std::stop_source>();
  L.pollStop = stop;
  app.go("the singer's output poll", [this, stop](std::stop_token st) {
    // The App's end ends the poll too.
    std::stop_callback ends(st, [stop] { stop->request_stop(); });
    // The first wait is for now, so the output is read at once and then once a second.
    for (int64_t next = app.now(); !stop->stop_requested(); next += kLeadPollMs) {
      if (!app.waitUntil(stop->get_token(), next)) return;
      leadRead();
    }
  });
}

void Karaoke::leadPollStop() {
  leadRun& L = app.kar.lead;
  // This ends the poll alone; a read already started still posts its result.
  if (L.pollStop) L.pollStop->request_stop();
  L.pollStop.reset();
}

void Karaoke::leadRead() {
  leadRun& L = app.kar.lead;
  bool idle = false;
  // One read runs at a time. A request that comes during a read sets again, and the running task
  // then starts one more, so a device change in the middle of a slow read gets a fresh look.
  if (!L.reading.compare_exchange_strong(idle, true)) {
    L.again.store(true);
    return;
  }
  app.go("the singer's output read", [this](std::stop_token) {
    leadRun& R = app.kar.lead;
    // Taking the flag just before reading leaves it free for a device change that arrives during
    // the read, which then marks the following one.
    const bool forced = R.forced.exchange(false);
    // A failure inside the read comes back as its error.
    base::Result<audioout::Output> r = app.timing().readOutput();
    app.karQ.post([this, r, forced] { leadOutput(r, forced); });
    // reading is cleared before the repeat is started; otherwise leadRead would find it still set
    // and start nothing.
    R.reading.store(false);
    if (R.again.exchange(false)) leadRead();
  });
}

void Karaoke::audioDevicesChanged() {
  // While this PC sings, the read is forced, so its result is acted on even if the output looks
  // the same. Otherwise a plain read is enough, and it is made only with karaoke on in a party.
  if (app.kar.sender.Load()) {
    app.kar.lead.forced.store(true);
    leadRead();
    return;
  }
  if (app.kar.state.On && app.karSnap().inParty) leadRead();
}

void Karaoke::leadOutput(const base::Result<audioout::Output>& r, bool forced) {
  // After a good reading, failures 1 and 2 return early and the third goes on with an empty
  // output, which turns outOK false. A forced read skips this patience, and a successful read that
  // reports no usable output takes effect at once.
  leadRun& L = app.kar.lead;
  audioout::Output got;
  bool ok = false;
  if (!r) {
    L.errRun++;
    // The first two failures after a good reading keep that reading.
    if (L.outOK && L.errRun < 3 && !forced) return;
  } else {
    L.errRun = 0;
    ok = r->OK;
    if (ok) got = *r;
  }
  // The last good output is kept here and a failed reading does not clear it.
  if (ok) app.kar.lastOut.store(std::make_shared<const audioout::Output>(got));
  // Comparing what identifies the device keeps the poll from sending a new view every second.
  const bool changed = ok != L.outOK || got.Id != L.out.Id || got.FormFactor != L.out.FormFactor ||
                       got.Name != L.out.Name || got.Enumerator != L.out.Enumerator;
  // The new reading has to be stored before singerRouteChanged, which works out the route from it.
  L.out = got;
  L.outOK = ok;
  if (changed) {
    singerRouteChanged();
  } else if (forced) {
    karSyncDuckAt(true, true);
  }
}

void Karaoke::singerRouteChanged() {
  leadRun& L = app.kar.lead;
  const std::string id = L.outOK ? L.out.Id : "";
  // The singer's answer describes one endpoint, so it is forgotten when another id, or no output,
  // takes its place.
  if (L.answerSet && L.answerKey != id) forgetLeadAnswer();
  if (app.kar.sender.Load()) {
    const int kind = singerRouteKind();
    // The log follows the kind of route: moving from one wired headset to another adds no line.
    if (kind != L.lastRoute) {
      L.lastRoute = kind;
      app.rec->Note("PARTY", "🎧 the singer's PC now plays through " +
                                 std::string(voice::RouteWords(kind)) + outputLabel() +
                                 outputFacts());
    }
  }
  karSyncDuckAt(true, true);
  karEmit();
}

std::string Karaoke::outputLabel() {
  const leadRun& L = app.kar.lead;
  if (!L.outOK || L.out.Name.empty()) return "";
  return " (" + wire::Text(L.out.Name, 80) + ")";
}

std::string Karaoke::outputFacts() {
  const leadRun& L = app.kar.lead;
  if (!L.outOK) return "";
  const std::string bus = wire::Text(L.out.Bus, 24);
  return " [" + audioout::FormFactorName(L.out.FormFactor) + " on " +
         (bus.empty() ? "a bus it does not name" : bus) + "]";
}

void Karaoke::forgetLeadAnswer() {
  leadRun& L = app.kar.lead;
  L.answerSet = false;
  L.answer = -1;
  L.answerKey.clear();
}

// ---- the route ----

int Karaoke::singerRawKind() {
  // Without a good reading the kind is worked out as for an output with form factor -1 and no
  // enumerator.
  const leadRun& L = app.kar.lead;
  return L.outOK ? voice::KindOfOutput(L.out.FormFactor, L.out.Enumerator)
                 : voice::KindOfOutput(-1, "");
}

int Karaoke::earsAnswer() {
  const leadRun& L = app.kar.lead;
  const int raw = singerRawKind();
  // The answer matters only where the output does not say what it is; -1 means there is no answer
  // to use. With no reading the id is empty, so an answer given in that state matches while it
  // lasts.
  if (raw != voice::kRouteBtUnsaid && raw != voice::kRouteUnsaid) return -1;
  const std::string id = L.outOK ? L.out.Id : "";
  return L.answerSet && L.answerKey == id ? L.answer : -1;
}

int Karaoke::singerRouteKind() {
  return voice::AnsweredKind(singerRawKind(), earsAnswer());
}

// ---- whether the singer hears the song here ----

bool Karaoke::othersAudible() {
  std::string me;
  // The own id is read before app.mu is taken, so the settings read is not nested inside that
  // lock.
  app.settings->Read([&](const SettingsFields& f) { me = f.Id; });
  std::lock_guard lock(app.mu);
  // One other member with an id, neither out nor resting, is enough.
  return std::any_of(app.members.begin(), app.members.end(), [&](const wire::Member& m) {
    return !m.Id.empty() && m.Id != me && !m.Out && !m.Rest;
  });
}

int Karaoke::singerSpeakerPct() {
  const leadRun& L = app.kar.lead;
  // The choice holds for the turn it was made in. When the ceiling's turn number moves on, 20
  // applies again without the stored value being cleared.
  return L.speakerSet && L.speakerTurn == app.kar.ceiling->Turn() ? L.speakerPct : 20;
}

bool Karaoke::ownSpeakersHere() {
  return app.timing().isOwnSpeakers(app.kar.lead.out, app.kar.lead.outOK);
}

bool Karaoke::singerHearsHere(int kind, bool audible) {
  // In the ears the song is heard in any case; on other routes it counts only while another
  // member's device plays too.
  if (earRoute(kind)) return true;
  if (!audible) return false;
  return voice::Hears(kind, ownSpeakersHere(), singerSpeakerPct());
}

int Karaoke::singerMusicNow() {
  return voice::SingerMusicPctNow(singerRouteKind(), ownSpeakersHere(), singerSpeakerPct(),
                                  app.kar.lead.applied);
}

// ---- the lead ----

int64_t Karaoke::voiceDelayKnownMs(int role) {
  // With role 1 the relay's own delay is preferred while it is above 0; otherwise the one in the
  // karaoke state is used.
  if (role == 1 && vo.relay) {
    if (const int64_t d = vo.relay->PartyDelayMs(); d > 0) return d;
  }
  return app.kar.state.PartyDelay;
}

int64_t Karaoke::trimFor(int kind) {
  int64_t ms = 0;
  app.settings->Read([&](const SettingsFields& f) { ms = f.*trimField(kind); });
  return ms;
}

int64_t Karaoke::trimInForce(int kind, bool hears) {
  // The stored trim is held to 400 ms either way, and is 0 where the singer does not hear the
  // song.
  return hears ? std::clamp<int64_t>(trimFor(kind), -kTrimMaxMs, kTrimMaxMs) : 0;
}

int64_t Karaoke::knownDelayHeld(int role) {
  // pd is the delay behind the lead in force, 0 without one. With pd at 300, a delay of 305 is
  // still taken as 300, while 310 is used as it is.
  const leadRun& L = app.kar.lead;
  int64_t delay = voiceDelayKnownMs(role);
  // Within 10 ms of the delay the lead came from, the lead stays as it is.
  if (L.pd > 0 && delay > 0 && std::abs(delay - L.pd) < 10) delay = L.pd;
  return delay;
}

// Works out the lead from the route, the trim and the party's delay, and tells the page and the
// log only when it differs from the one applied.
void Karaoke::syncLead(int role) {
  leadRun& L = app.kar.lead;
  const int64_t delay = knownDelayHeld(role);
  const int kind = singerRouteKind();
  // Remembered so that singerMembersMoved can tell when others become audible.
  L.othersWere = othersAudible();
  const bool hears = singerHearsHere(kind, L.othersWere);
  const int64_t trim = trimInForce(kind, hears);
  bool earsOff = false;
  app.settings->Read([&](const SettingsFields& f) { earsOff = f.EarsLeadOff; });
  // The singer's switch concerns the ear routes; on speakers the lead does not depend on it.
  const bool allowed = !earRoute(kind) || !earsOff;
  int64_t lead = 0;
  // With a delay of 300, a trim of -40 gives a lead of 260 and a trim of -400 gives 0, since the
  // song is not played later than the party. The upper end is 800.
  if (!app.kar.state.Speech && allowed && app.kar.sender.Load() && hears && delay > 0)
    lead = std::clamp<int64_t>(trim + delay, 0, kLeadMaxMs);
  // The held delay is stored, not the newly measured one, so small drifts are compared with the
  // same base and add up until they reach 10 ms. A lead of 0 ends the hold.
  L.pd = lead > 0 ? static_cast<int>(delay) : 0;
  if (lead == L.applied) return;
  const int64_t was = std::exchange(L.applied, lead);
  app.emit(wire::Object{{"m", "voiceLead"}, {"ms", lead}});
  if (lead > 0) {
    const std::string where =
        earRoute(kind) ? "in " + std::string(voice::RouteWords(kind))
                       : fmt::format("on the PC's own speakers at {} %", singerSpeakerPct());
    const std::string trimText = trim != 0 ? ", the singer's trim " + voice::signedMs(trim) : "";
    app.rec->Note("PARTY", fmt::format("🎧 the singer hears the music {} ms early {} (the party's "
                                       "voice delay {} ms{}) so the voice lands on the room's beat",
                                       lead, where, delay, trimText));
  } else {
    app.rec->Note("PARTY", backInStepLine(was));
  }
}

void Karaoke::nudgeLeadTrim(int64_t d) {
  if (d == 0) return;
  // One call moves the trim by at most 10 ms, whatever the page sends.
  d = std::clamp<int64_t>(d, -10, 10);
  const int kind = singerRouteKind();
  const bool hears = singerHearsHere(kind, othersAudible());
  // Where the song is not heard there is no trim in force to start from, so the stored one is left
  // untouched.
  if (!hears) return;
  const int64_t next =
      std::clamp<int64_t>(trimInForce(kind, hears) + d, -kTrimMaxMs, kTrimMaxMs);
  // With a delay of 100 and a trim of -85, a step of -10 would leave 5 ms, so it is refused. Steps
  // up and steps on ear routes are not held back this way.
  if (d < 0 && !earRoute(kind)) {
    const int64_t delay = knownDelayHeld(app.karSnap().role);
    // Under 10 ms of lead is no early music on the speakers at all.
    if (delay > 0 && next + delay < 10) return;
  }
  // The setting is written before the sync and the view, which read it back.
  app.settings->Update([&](SettingsFields& f) { f.*trimField(kind) = next; });
  app.rec->Note("PARTY", "🎧 the singer trimmed the early music for " +
                             std::string(voice::RouteWords(kind)) + " to " + voice::signedMs(next));
  karSyncDuckAt(false, false);
  karEmit();
}

// ---- the singer's answers and choices ----

void Karaoke::setEarsAnswer(bool earphones) {
  const int raw = singerRawKind();
  if (raw != voice::kRouteBtUnsaid && raw != voice::kRouteUnsaid) {
    karEmit();  // the dock's button waits for a view
    return;
  }
  leadRun& L = app.kar.lead;
  L.answerSet = true;
  // The answer is tied to the present endpoint, and earsAnswer ignores it for another id.
  L.answerKey = L.outOK ? L.out.Id : "";
  L.answer = earphones ? 1 : 0;
  app.rec->Note("PARTY", "🎧 the singer says this output" + outputLabel() + " is " +
                             (earphones ? "headphones" : "a speaker"));
  karSyncDuckAt(true, false);
  karEmit();
}

void Karaoke::setEarsLeadOn(bool on) {
  bool same = false;
  app.settings->Update([&](SettingsFields& f) {
    // The old value is compared before it is overwritten; if the switch already stood there,
    // nothing is logged or sent.
    same = f.EarsLeadOff == !on;
    f.EarsLeadOff = !on;
  });
  if (same) return;
  app.rec->Note("PARTY", std::string("🎧 early music in the headphones switched ") +
                             (on ? "ON" : "OFF (the song plays in step)") + " by the singer");
  karSyncDuckAt(true, false);
  karEmit();
}

void Karaoke::setSingerSpeakerPct(int pct) {
  pct = voice::SnapSpeakerPct(pct);
  // The comparison is with the percentage in force, which is 20 when the last choice was made in
  // an earlier turn.
  const int old = singerSpeakerPct();
  if (pct == old) return;
  leadRun& L = app.kar.lead;
  L.speakerPct = pct;
  L.speakerSet = true;
  // Stamping the turn is what makes singerSpeakerPct use this choice.
  L.speakerTurn = app.kar.ceiling->Turn();
  app.rec->Note("PARTY", "🔈 the singer set the song on this PC's own speakers to " +
                             pctWords(pct, "OFF") + " (was " + pctWords(old, "off") + ")");
  karSyncDuckAt(true, false);
  karEmit();
}

void Karaoke::setSingerMonitor(int level) {
  // Level 0 or less is silence, 1 is 20 % and 2 or more is 40 %.
  setSingerSpeakerPct(level <= 0 ? 0 : level == 1 ? 20 : 40);
}

void Karaoke::singerMembersMoved() {
  // This runs before the sender check, so it also happens on a PC that is not singing.
  syncMicStart();
  if (!app.kar.sender.Load()) return;
  const bool audible = othersAudible();
  // A speaker that has just come alive beside a live microphone gets its volume at once.
  const bool now = audible && !app.kar.lead.othersWere;
  // Updated after the comparison above; the other way round, a newly audible member would not be
  // noticed.
  app.kar.lead.othersWere = audible;
  karSyncDuckAt(now, false);
  karEmit();
}

// Moves the voice in the room by 3 dB up or down. Two values may move: the stored trim, and this
// turn's lift of the start ceiling, which stays put once the room is proven.
void Karaoke::stepSingerTrim(int dir) {
  if (dir == 0) return;
  int stored = 0;
  app.settings->Read([&](const SettingsFields& f) { stored = f.VoiceTrimDb; });
  // The stored value goes through trimStep as well, so that it can be compared with the stepped
  // one below.
  stored = trimStep(stored);
  const std::shared_ptr<voice::Sender> s = app.kar.sender.Load();
  // The page is answered even when nothing moves; top tells it that the step up had no room left.
  const auto tell = [&](int db, bool top) {
    const voice::CeilingMemory& c = *app.kar.ceiling;
    wire::Object m{{"m", "voiceTrim"},
                   {"db", db},
                   {"lift", c.LiftDb()},
                   {"proven", c.Proven() || (s && s->ProvenRoom())}};
    if (top) m["top"] = true;
    app.emit(std::move(m));
  };
  // Only a step up can be blocked; a quieter voice is still allowed.
  if (dir > 0 && s && s->LouderBlocked()) {
    tell(stored, true);
    return;
  }
  const int next = trimStep(stored + (dir > 0 ? 3 : -3));
  const bool proven = app.kar.ceiling->Proven() || (s && s->ProvenRoom());
  const double was = app.kar.ceiling->LiftDb();
  double lift = was;
  // The lift stays between 0 and 6 dB: from 3 a step up gives 6, and another leaves it at 6.
  if (!proven) lift = dir > 0 ? std::min(was + 3, 6.0) : std::max(was - 3, 0.0);
  // Both values are at their end. At the top of the trim a step can still raise the lift, so the
  // trim alone does not decide this.
  if (next == stored && lift == was) {
    tell(stored, dir > 0);
    return;
  }
  if (next != stored) app.settings->Update([&](SettingsFields& f) { f.VoiceTrimDb = next; });
  // The lift is kept in the ceiling memory even without a sender; a live sender is given both
  // values directly as well.
  app.kar.ceiling->SetLiftDb(lift);
  if (s) {
    s->SetTrimDb(next);
    s->SetLiftDb(lift);
  }
  app.rec->Note("HUMAN",
                fmt::format("🎚 the singer set their voice in the room to {:+d} dB (was {:+d})", next,
                            stored) +
                    (proven ? std::string("; this room has proven a howl: its ceiling stays")
                            : fmt::format("; this turn's lift of the start ceiling {} → {} dB",
                                          static_cast<int>(was), static_cast<int>(lift))));
  tell(next, false);
  karEmit();
}

// ---- the karaoke view and the end ----

void Karaoke::leadEmitFields(wire::Object& me, const karSnapshot& snap) {
  const leadRun& L = app.kar.lead;
  bool earsOff = false;
  app.settings->Read([&](const SettingsFields& f) { earsOff = f.EarsLeadOff; });
  const int kind = singerRouteKind();
  const bool audible = othersAudible();
  me["delay"] = voiceDelayKnownMs(snap.role);
  me["lead"] = L.applied;
  me["leadOn"] = !earsOff;
  me["route"] = kind;
  me["rawRoute"] = singerRawKind();
  me["ears"] = earsAnswer();
  // The trim in force is sent, so the page shows 0 where the singer does not hear the song.
  me["trim"] = trimInForce(kind, singerHearsHere(kind, audible));
  me["speakerPct"] = singerSpeakerPct();
  me["ownSpeaker"] = ownSpeakersHere();
  me["othersPlay"] = audible;
  me["outName"] = L.outOK ? wire::Text(L.out.Name, 80) : "";
}

void Karaoke::leadTeardown() {
  // Read before reset sets it to 0; it decides whether the page has to be told that the lead is
  // gone, and the log line names it.
  const int64_t was = app.kar.lead.applied;
  app.kar.lead.reset();
  if (was == 0) return;
  app.emit(wire::Object{{"m", "voiceLead"}, {"ms", 0}});
  app.rec->Note("PARTY", backInStepLine(was));
}

}  // namespace palimbrosa::app

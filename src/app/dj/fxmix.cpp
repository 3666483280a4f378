// The DJ set's page messages and the party's answers: effects go to the host (or, on a member
// holding the deck, to the host's line and at once to this PC's page), mixes on the beat are
// armed only by this PC's own host, and beat jumps move the party's music file by whole beats.
#include "app/dj/fxmix.h"

#include <fmt/format.h>

#include "app/app.h"
#include "app/dj/automix.h"
#include "app/dj/dj.h"
#include "app/songs/songs.h"
#include "app/timing/timing.h"
#include "party/djmix.h"
#include "party/timers.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {
namespace {

// A beat-locked effect keeps the instant the page chose when it lies at least this far ahead;
// every other effect takes hold this long after now.
constexpr int64_t kFxBeatAheadMs = 100;
constexpr int64_t kFxLeadMs = 150;
// The effects through "roll", the ones a host that relays effects sends back.
constexpr int kFxProbed = 9;
constexpr int kFxNameUnits = 16;
constexpr int kFxByUnits = 64;
// A jump of zero beats, or of more than this many either way, is dropped by djJump without an
// answer to the page.
constexpr int64_t kJumpMaxBeats = 64;
// The beat lengths a member's own jump may use: 60000 / 240 is 250 beats a minute, 60000 / 1500 is
// 40. The host's path does not apply these bounds here.
constexpr double kJumpMinBeatMs = 240;
constexpr double kJumpMaxBeatMs = 1500;
constexpr int64_t kJumpLeadMs = 900;
// A round trip above this, or below 1, counts as not measured, and the jump is then sent without a
// correction for the line's delay.
constexpr int64_t kRttMaxMs = 499;

wire::Object mixRefused(const std::string& why) {
  return {{"m", "djMix"}, {"armed", false}, {"why", why}};
}

// It has static lifetime so that djField can hand out a reference to it for a missing key.
const wire::Value kNone;

}  // namespace

// The reference points into m or at kNone, so it must not be kept longer than m. Callers need no
// check for a missing key: the conversions they use fall back through value_or.
const wire::Value& djField(const wire::Object& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? kNone : it->second;
}

void AppCalls::djSetMessage(const std::string& name, const wire::Object& m) {
  self().djFacet().djSetMessage(name, m);
}
void AppCalls::OnDjFx(const wire::DjFx& ev) {
  self().djFacet().OnDjFx(ev);
}
void AppCalls::OnDjFxAll(int64_t seq, const std::map<std::string, wire::DjFxVal>& fx) {
  self().djFacet().OnDjFxAll(seq, fx);
}
void AppCalls::OnDjMix(bool armed, int64_t pubAt, int64_t barAt) {
  self().djFacet().OnDjMix(armed, pubAt, barAt);
}

// One lock covers role, line, deck and state, so the copies agree with each other. At most one of
// h and c is set, and neither is outside a party. An empty own id never counts as holding the
// deck, even when djId is empty too.
Dj::djSetSide Dj::djSetView() {
  djSetSide v;
  v.me = app.ownId();
  std::lock_guard lock(app.mu);
  if (app.role == 1) v.h = app.host;
  if (app.role == 2) v.c = app.client;
  v.deck = !v.me.empty() && app.djId == v.me;
  v.st = app.state;
  return v;
}

void Dj::djSetMessage(const std::string& name, const wire::Object& m) {
  if (name == "djFx") {
    djFx(m);
  } else if (name == "djMix") {
    djMix(m);
  } else if (name == "djJump") {
    djJump(m);
  }
}

// Every refusal goes to the page as "djfxNo" with a reason. Past the checks the role decides: a
// host publishes the effect, a member with the deck sends it and plays it at once, and anyone else
// is refused with "dj".
void Dj::djFx(const wire::Object& m) {
  const auto [me, h, c, deck, st] = djSetView();
  const auto refuse = [&](const char* why) {
    app.emit({{"m", "djfxNo"},
              {"fx", wire::Text(wire::toString(djField(m, "fx")).value_or(""), kFxNameUnits)},
              {"why", why}});
  };
  const int64_t now = app.timing().hostNowMs();
  std::optional<wire::DjFx> ev = wire::DjFxFromJSON(m, now);
  if (!ev) return refuse("refused");
  if (!st.IsFile()) return refuse("file");
  // Transitions come from the host's mixes only.
  if (ev->Fx == "xfade") return refuse("refused");
  const bool onBeat = ev->Fx == "roll" || ev->Fx == "riser";
  // With now at 10000, a roll set for 10080 is too close and moves to 10150, while one set for
  // 10100 keeps its instant. An effect that is not beat-locked goes to 10150 whatever it asked
  // for.
  if (!onBeat || ev->At < now + kFxBeatAheadMs) ev->At = now + kFxLeadMs;
  if (h) {
    // The published event comes back through OnDjFx.
    if (!h->DjFx(*ev)) refuse("refused");
    return;
  }
  if (c && deck) {
    c->SendCmdDjFx(*ev);
    // Effects past the probed ones must not start the probe: a host that relays would not send
    // them back, and the timer would wrongly mark it as one that does not.
    if (wire::DjFxIndex(ev->Fx) < kFxProbed) djFxProbe(c);
    // The name and sequence are filled in after the command is sent, for the copy this PC's page
    // gets.
    ev->By = wire::Text(me, kFxByUnits);
    ev->Seq = st.Seq;
    emitDjFx(true, *ev);
    return;
  }
  refuse("dj");
}

void Dj::emitDjFx(bool mine, const wire::DjFx& ev) {
  wire::Object m = ev.ToJSON("djfx");
  m.erase("type");
  m["m"] = "djfx";
  m["mine"] = mine || ev.By == app.ownId();
  app.emit(m);
}

// The same event means two things. On the host it is the first the page hears of its own effect,
// so it is passed on; on a member an own effect coming back is only proof that the host relays,
// and playing it again would double it.
void Dj::OnDjFx(const wire::DjFx& ev) {
  const std::string me = app.ownId();
  bool member = false;
  std::shared_ptr<party::Client> c;
  {
    std::lock_guard lock(app.mu);
    member = app.role == 2;
    c = app.client;
  }
  // The page played this PC's own effect when it was turned.
  if (member && !me.empty() && ev.By == me) return djFxRelayed(c);
  emitDjFx(false, ev);
}

void Dj::OnDjFxAll(int64_t seq, const wire::DjFxMap& fx) {
  wire::Object all;
  for (const auto& [name, v] : fx) {
    wire::Object o{{"v", v.V}, {"on", v.On}};
    // Division and tempo are sent only when above zero, so a missing key tells the page that the
    // effect carries none.
    if (v.Div > 0) o["div"] = v.Div;
    if (v.Bpm > 0) o["bpm"] = v.Bpm;
    all[name] = std::move(o);
  }
  app.emit({{"m", "djfxAll"}, {"seq", seq}, {"fx", std::move(all)}});
}

// At most one timer runs at a time, and none once the answer for this line is known. A different
// line first drops the old timer and what was learnt, since that belonged to another host.
void Dj::djFxProbe(const std::shared_ptr<party::Client>& c) {
  std::lock_guard lock(fxr.mu);
  if (c != fxr.c) {
    if (fxr.t) fxr.t->Stop();
    fxr.t.reset();
    fxr.c = c;
    fxr.state = 0;
  }
  if (fxr.state != 0 || fxr.t) return;
  // The timer holds the line weakly, so a pending probe does not keep a left party's client alive.
  fxr.t = app.timers().After(kDjFxProbeMs, [this, line = std::weak_ptr(c)] { djFxRanOut(line); });
}

void Dj::djFxRanOut(const std::weak_ptr<party::Client>& line) {
  {
    std::lock_guard lock(fxr.mu);
    const std::shared_ptr<party::Client> c = line.lock();
    // The timer may fire just as the effect comes back or the line changes. Checking line and
    // state under the lock makes such a late run do nothing.
    if (!c || c != fxr.c || fxr.state != 0) return;
    fxr.t.reset();
    fxr.state = -1;
  }
  app.emit({{"m", "djfxLocal"}, {"local", true}});
  app.rec->Note("PARTY",
                fmt::format("🎛 the DJ's effects did not come back from this party's host "
                            "in {} ms — it does not pass them on (an Android host, or a "
                            "PC before 6.61.3): they play on this PC only",
                            kDjFxProbeMs));
}

// An effect sent at 0 and back at 400 ms stops the timer and the page hears nothing. Back at 1700
// ms, the page was already told at 1500 to play locally, so that is now taken back. Either way
// state 1 stops further probes on this line.
void Dj::djFxRelayed(const std::shared_ptr<party::Client>& c) {
  int was = 0;
  {
    std::lock_guard lock(fxr.mu);
    // Another line: taken, but what was learnt of the host stays until the next own effect.
    if (c != fxr.c) fxr.c = c;
    was = fxr.state;
    if (fxr.t) fxr.t->Stop();
    fxr.t.reset();
    fxr.state = 1;
  }
  if (was != -1) return;
  app.emit({{"m", "djfxLocal"}, {"local", false}});
  app.rec->Note("PARTY",
                "🎛 the DJ's effects came back from the host after all — the party hears them");
}

// The next party starts with nothing known of its host. The page is told only if it had been
// switched to local effects, which would otherwise carry over.
void Dj::djSetPartyLeft() {
  int was = 0;
  {
    std::lock_guard lock(fxr.mu);
    if (fxr.t) fxr.t->Stop();
    fxr.t.reset();
    fxr.c.reset();
    was = fxr.state;
    fxr.state = 0;
  }
  if (was == -1) app.emit({{"m", "djfxLocal"}, {"local", false}});
}

void Dj::djMix(const wire::Object& m) {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
  }
  if (!h) return app.emit(mixRefused("host"));
  const wire::PlaybackState st = h->State();
  // Letting go is handled before the floor check, so a mix can be cancelled while new ones are
  // refused. Whether the armed mix is the automix's own is read before the cancel, and if so the
  // automix is put aside for this song, or it could arm again.
  if (wire::toBool(djField(m, "cancel")).value_or(false)) {
    const party::Host::MixArmedNow armed = h->MixArmed();
    if (djAuto.mine(armed.armed, armed.qid, armed.seq))
      djAutoAside(st.FileId, h->DjPlays(), "the DJ let its mix go");
    // The page hears of it through OnDjMix.
    h->DjMixCancel();
    return;
  }
  if (const std::string floor = h->MixFloorWhy(); !floor.empty()) {
    wire::Object no = mixRefused("floor");
    no["floor"] = floor;
    app.emit(no);
    app.rec->Note("HUMAN", "🎛 mix next refused: " + djFloorText(floor));
    return;
  }
  // The saved options give the style and length unless the page names a style. A style from the
  // page brings its own beats, and without them the length is 0, not the saved one.
  const djOpts o = djInit().optsNow();
  std::string style = styleOrFade(o.XStyle);
  auto beats = static_cast<double>(beatsOrEight(o.XBeats));
  if (const wire::Value& s = djField(m, "style"); s.kind() == wire::Value::Kind::Text) {
    style = s.text();
    beats = wire::toFloat(djField(m, "beats")).value_or(0);
  }
  // A transition the page cannot have leaves a plain cut.
  if (!party::MixTransition(style, beats)) {
    style.clear();
    beats = 0;
  }
  const auto whole = [&](const char* key) {
    return static_cast<double>(wire::toInt64(djField(m, key)).value_or(0));
  };
  const auto number = [&](const char* key) { return wire::toFloat(djField(m, key)).value_or(0); };
  {
    const party::Host::MixArmedNow armed = h->MixArmed();
    // Only the automix's own mix is cancelled here to make room for the one asked for by hand.
    if (djAuto.mine(armed.armed, armed.qid, armed.seq)) h->DjMixCancel();
    djAuto.forget();
  }
  // There are three outcomes: armed, which puts the automix aside for this song; not yet, where
  // the page gets the wait in ms and the id at the head of the queue; or a plain refusal.
  const party::MixArm arm = h->DjMixNextWith(whole("aFirst"), number("aBpm"), whole("aDur"),
                                             whole("bFirst"), number("bBpm"), style, beats, 0);
  if (arm.ok) {
    djAutoAside(st.FileId, h->DjPlays(), "the DJ mixes this song by hand");
    const int64_t now = app.timing().hostNowMs();
    app.rec->Note("HUMAN",
                  fmt::format("🎛 mix next on the beat: the cut in {} ms, the next "
                              "song's first beat {} ms later — {}",
                              arm.pubAt - now, arm.barAt - arm.pubAt,
                              style.empty() ? std::string("a plain cut")
                                            : fmt::format("{} over {} beats", style, beats)));
    return;
  }
  if (arm.waitMs >= 1) {
    const std::vector<wire::QueueItem> q = h->Queue();
    wire::Object no = mixRefused("wait");
    no["inMs"] = arm.waitMs;
    no["qid"] = q.empty() ? "" : q.front().Qid;
    app.emit(no);
    return;
  }
  app.emit(mixRefused("refused"));
}

void Dj::OnDjMix(bool armed, int64_t pubAt, int64_t barAt) {
  // The automix is told of disarmed mixes as well as armed ones, and its answer becomes "auto",
  // which tells the page whose mix this is.
  const bool mine = djAutoOnMix(armed, pubAt, barAt);
  wire::Object m{
      {"m", "djMix"}, {"armed", armed}, {"pubAt", pubAt}, {"barAt", barAt}, {"auto", mine}};
  if (armed) {
    std::shared_ptr<party::Host> h;
    {
      std::lock_guard lock(app.mu);
      if (app.role == 1) h = app.host;
    }
    if (h) {
      // The event does not carry the transition, so it is asked of the host. If this PC has
      // stopped hosting meanwhile, the message goes out without style and beats.
      const auto [style, beats] = h->MixArmedXfade();
      m["style"] = style;
      m["beats"] = beats;
    }
  }
  app.emit(m);
}

void Dj::djJump(const wire::Object& m) {
  const int64_t beats = wire::toInt64(djField(m, "beats")).value_or(0);
  if (beats == 0 || beats < -kJumpMaxBeats || beats > kJumpMaxBeats) return;
  // Missing becomes -1 and not 0, because a first beat at 0 ms is valid.
  auto first = static_cast<double>(wire::toInt64(djField(m, "first")).value_or(-1));
  double per = wire::toFloat(djField(m, "per")).value_or(0);
  auto dur = static_cast<double>(wire::toInt64(djField(m, "dur")).value_or(0));
  const auto [me, h, c, deck, st] = djSetView();
  if (!st.IsFile()) return;
  if (const std::optional<djGrid> g = djGridOf(st.FileId);
      g && g->grid && g->beatPer > 0 && g->durMs > 0) {
    // First beat and beat length are replaced as a pair: mixing the page's one with the stored
    // grid's other would put the beats out of phase. The negated comparison also catches a NaN.
    if (!(per > 0) || first < 0) {
      first = static_cast<double>(g->beatMs);
      per = g->beatPer;
    }
    if (!(dur > 0)) dur = static_cast<double>(g->durMs);
  }
  if (h) {
    app.songs().hostTransport(h, [this, beats, first, dur, per](party::Host& host) {
      const party::BeatJumped j = host.DjBeatJump(beats, first, dur, per);
      if (!j.ok) return;
      app.rec->Note("HUMAN",
                    fmt::format("🎛 beat jump {:+d}: the party to {} ms ({:+d} beats from "
                                "where the song would have been at its restart)",
                                beats, j.target, j.moved));
    });
    return;
  }
  // A member needs the deck, a beat length within bounds and a known first beat; otherwise the
  // jump is dropped silently.
  if (!c || !deck || !(per >= kJumpMinBeatMs && per <= kJumpMaxBeatMs) || first < 0) return;
  const int64_t rtt = c->Clock().LastRttMs();
  // Half the round trip stands for the way to the host: 80 ms gives 40, 600 ms gives 0.
  const int64_t half = rtt >= 1 && rtt <= kRttMaxMs ? rtt / 2 : 0;
  // The target is counted from where the song will be when it restarts. Playing from 30000
  // anchored at 5000, with host time 15000 and half 40, gives 30000 + 10040 + 900 = 40940. An
  // anchor far enough ahead adds nothing, and a paused song keeps its position.
  int64_t pos = st.PosMs;
  if (st.Playing)
    pos += std::max<int64_t>(0, app.timing().hostNowMs() + half - st.AnchorMs + kJumpLeadMs);
  const party::BeatJump j = party::BeatJumpTarget(pos, beats, first, dur, per);
  if (j.moved == 0) return;
  c->send({{"type", "cmd_seek"}, {"posMs", j.target}});
  app.rec->Note("HUMAN", fmt::format("🎛 beat jump {:+d}: the party to {} ms ({:+d} beats, on "
                                     "this PC's reading of the host's clock)",
                                     beats, j.target, j.moved));
}

}  // namespace palimbrosa::app

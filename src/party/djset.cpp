// The DJ's effects on the host: the one place where effects enter the party. The host's own
// effects go out at once; the deck holder's are spaced per effect and budgeted per member, a
// burst folded into its newest value. Every published effect is stamped with its author and the
// playing state, kept while it is on for the song that plays (a newcomer gets them in one
// "djfx_all"), and a running beat roll ends everywhere when the party's timeline moves.
#include <algorithm>
#include <cmath>

#include "party/host.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

constexpr int64_t kDjFxEveryMs = 100;
constexpr double kDjFxBucket = 30;
constexpr double kDjFxPerSecond = 30;
constexpr int64_t kDjFxPastMs = 2000;
constexpr int64_t kDjFxAheadMs = 10000;
constexpr int kDjFxByUnits = 64;

bool djsRollLength(double div) {
  return div == 0.25 || div == 0.5 || div == 1 || div == 2 || div == 4;
}
bool djsRiserLength(double div) {
  return div == 4 || div == 8 || div == 16;
}

}  // namespace

void djFxCo::refill(int64_t now) {
  if (tokAt == 0) {
    tokens = kDjFxBucket;
    tokAt = now;
    return;
  }
  if (now <= tokAt) return;
  tokens = std::min(kDjFxBucket, tokens + static_cast<double>(now - tokAt) * kDjFxPerSecond / 1000);
  tokAt = now;
}

bool djFxCo::tooSoon(size_t i, int64_t now) const {
  return sent[i] && now - last[i] < kDjFxEveryMs;
}

bool djFxCo::take(size_t i, int64_t now) {
  if (tooSoon(i, now) || tokens < 1) return false;
  tokens -= 1;
  last[i] = now;
  sent[i] = true;
  return true;
}

bool Host::DjFx(wire::DjFx ev) {
  // The transition is the mixes' own.
  if (wire::DjFxIndex(ev.Fx) < 0 || ev.Fx == "xfade") return false;
  const int64_t t = now();
  if (ev.At < t - kDjFxPastMs || ev.At > t + kDjFxAheadMs) ev.At = t;
  return djFxPublish(hostId, std::move(ev));
}

bool Host::djFxPublish(const std::string& by, wire::DjFx ev) {
  if (ev.On && ev.Fx == "roll" && !djsRollLength(ev.Div)) return false;
  if (ev.On && ev.Fx == "riser" && !djsRiserLength(ev.Div)) return false;
  ev.By = wire::Text(by, kDjFxByUnits);
  // The state is read apart from djSet.mu (never held with stateMu): a state told to the set
  // since this read is newer, and the effect is stamped with that one instead.
  for (;;) {
    const wire::PlaybackState st = State();
    // Effects colour shared music files only.
    if (!st.IsFile()) return false;
    ev.Seq = st.Seq;
    const std::string key = songKeyOf(st);
    std::lock_guard lock(djSet.mu);
    if (st.Seq < djSet.stateSeq) continue;
    if (!djSet.fxSet || djSet.fxKey != key) {
      djSet.fx.clear();
      djSet.fxKey = key;
      djSet.fxSet = true;
    }
    if (ev.Fx == "roll") {
      djSet.roll = ev.On ? djRollRun{true, key, st.Seq, ev.Div, ev.Bpm} : djRollRun{};
    } else if (!wire::DjFxMoment(ev.Fx)) {
      if (ev.On) {
        djSet.fx[ev.Fx] = wire::DjFxVal{ev.V, true, ev.Div, ev.Bpm};
      } else {
        djSet.fx.erase(ev.Fx);
      }
    }
    break;
  }
  roomNoteFx(ev);
  broadcast(ev.ToJSON("djfx"));
  if (auto* dj = companion<HostDjSetListener>()) dj->OnDjFx(ev);
  return true;
}

void Host::djFxFrom(LineConn& line, const std::shared_ptr<remote>& member, const wire::Object& m) {
  if (!member || !holdsDeck(line)) return;
  const int64_t t = now();
  std::optional<wire::DjFx> ev = wire::DjFxFromJSON(m, t);
  // Only the host's mixes publish a transition.
  if (!ev || ev->Fx == "xfade") return;
  const auto i = static_cast<size_t>(wire::DjFxIndex(ev->Fx));
  {
    std::lock_guard lock(djSet.mu);
    djFxCo& co = member->fxCo;
    co.refill(t);
    if (co.pend[i] || !co.take(i, t)) {
      // Only the newest value of a burst counts.
      co.pend[i] = std::move(*ev);
      djFxArmLocked(member, t);
      return;
    }
  }
  djFxPublish(member->id, std::move(*ev));
}

void Host::djFxArmLocked(const std::shared_ptr<remote>& member, int64_t t) {
  djFxCo& co = member->fxCo;
  if (co.t || djSet.stopped) return;
  std::optional<int64_t> due;
  for (size_t i = 0; i < wire::kDjFxCount; i++) {
    if (!co.pend[i]) continue;
    int64_t at = co.sent[i] ? std::max(t, co.last[i] + kDjFxEveryMs) : t;
    if (co.tokens < 1)
      at = std::max(at,
                    t + static_cast<int64_t>(std::ceil((1 - co.tokens) * 1000 / kDjFxPerSecond)));
    due = due ? std::min(*due, at) : at;
  }
  if (!due) return;
  const int64_t gen = ++co.gen;
  djSet.coLive.insert(member);
  co.t = timers.After(std::max<int64_t>(1, *due - t),
                      [self = weak_from_this(), who = std::weak_ptr<remote>(member), gen] {
                        enter(self, [&](Host& host) {
                          if (std::shared_ptr<remote> m = who.lock()) host.djFxFlush(m, gen);
                        });
                      });
}

void Host::djFxFlush(const std::shared_ptr<remote>& member, int64_t gen) {
  const int64_t t = now();
  std::vector<wire::DjFx> due;
  {
    std::lock_guard lock(djSet.mu);
    djFxCo& co = member->fxCo;
    if (co.gen != gen || !co.t) return;
    co.t = nullptr;
    co.refill(t);
    bool waiting = false;
    for (size_t i = 0; i < wire::kDjFxCount; i++) {
      if (!co.pend[i]) continue;
      if (!co.take(i, t)) {
        waiting = true;
        continue;
      }
      due.push_back(std::move(*co.pend[i]));
      co.pend[i].reset();
    }
    if (waiting) {
      djFxArmLocked(member, t);
    } else {
      djSet.coLive.erase(member);
    }
  }
  for (wire::DjFx& ev : due)
    djFxPublish(member->id, std::move(ev));
}

wire::DjFxMap Host::DjFxNow() const {
  const std::string key = songKeyOf(State());
  std::lock_guard lock(djSet.mu);
  if (!djSet.fxSet || djSet.fxKey != key) return {};
  return djSet.fx;
}

void Host::sendDjFxTo(LineConn& line) {
  const int64_t stateSeq = State().Seq;
  const wire::DjFxMap kept = DjFxNow();
  if (kept.empty()) return;
  send(line, wire::DjFxAllJSON(stateSeq, kept));
}

void Host::djSetOnState(const wire::PlaybackState& old, const wire::PlaybackState& next) {
  std::optional<wire::DjFx> rollEnd;
  bool mixStopped = false;
  const std::string key = songKeyOf(next);
  {
    std::lock_guard lock(djSet.mu);
    // Commits are told after their hold: one overtaken by a newer commit changes nothing.
    if (next.Seq < djSet.stateSeq) return;
    djSet.stateSeq = next.Seq;
    // An effect published for the new song between its commit and this keeps its own key.
    if (songKeyOf(old) != key && djSet.fxKey != key) {
      djSet.fx.clear();
      djSet.fxKey.clear();
      djSet.fxSet = false;
    }
    if (djSet.roll.on && (next.Seq != djSet.roll.seq || key != djSet.roll.key)) {
      wire::DjFx end;
      end.Fx = "roll";
      end.At = now();
      end.Div = djSet.roll.div;
      end.Bpm = djSet.roll.bpm;
      end.By = wire::Text(hostId, kDjFxByUnits);
      end.Seq = next.Seq;
      rollEnd = std::move(end);
      djSet.roll = {};
    }
    if (djSet.mix.armed && djSet.mix.seq != next.Seq) {
      mixStopLocked();
      mixStopped = true;
    }
  }
  auto* dj = companion<HostDjSetListener>();
  if (rollEnd) {
    broadcast(rollEnd->ToJSON("djfx"));
    if (dj) dj->OnDjFx(*rollEnd);
  }
  if (mixStopped && dj) dj->OnDjMix(false, 0, 0);
}

void Host::djSetStop() {
  std::lock_guard lock(djSet.mu);
  djSet.stopped = true;
  mixStopLocked();
  for (const std::shared_ptr<remote>& member : djSet.coLive) {
    djFxCo& co = member->fxCo;
    if (co.t) co.t->Stop();
    co.t = nullptr;
    ++co.gen;
    for (std::optional<wire::DjFx>& p : co.pend)
      p.reset();
  }
  djSet.coLive.clear();
  djSet.roll = {};
}

}  // namespace palimbrosa::party

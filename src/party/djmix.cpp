// Mixes on the beat: the host arms a mix of the queue's head file ahead of time, publishes the
// new state a little before a bar line of the playing file so that every device can prepare, and
// plays the next file's first beat on that line; a transition style goes out as an "xfade"
// effect. A mix lets go whenever the party moved under it. Beat jumps move the party's file by
// whole beats.
#include <algorithm>
#include <cmath>

#include "party/host.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

constexpr double kMixMinBpm = 40;
constexpr double kMixMaxBpm = 250;
// The state goes out at least this long before the bar line, rounded up to whole beats.
constexpr int64_t kMixLeadMs = 1200;
// What the host needs from now until a state it publishes can take hold.
constexpr double kMixSlackMs = 150;
// A bar line closer than this to the song's end cannot be mixed on.
constexpr double kMixTailMs = 50;
constexpr double kMixMaxFirstMs = 60000;
constexpr double kMixRoundOff = 1e-9;
constexpr double kJumpRoundOff = 1e-6;
constexpr int64_t kJumpLeadMs = 900;
constexpr double kJumpMinBeatMs = 240;
constexpr double kJumpMaxBeatMs = 1500;

// The beat grid of the playing song as a mix sees it from now.
struct mixGrid {
  double bar = 0;
  double lead = 0;      // the publication lead in whole beats
  double earliest = 0;  // the first place in the song a bar line may still be
  bool ok = false;
};

mixGrid mixGridOf(double aFirst, int64_t nowMs, int64_t leadMs, double aBpm,
                  const wire::PlaybackState& st) {
  if (!st.Playing || !(aBpm >= kMixMinBpm && aBpm <= kMixMaxBpm) || !(aFirst >= 0) || leadMs < 0)
    return {};
  const double beat = 60000 / aBpm;
  mixGrid g;
  g.bar = 4 * beat;
  g.lead = std::max(1.0, std::ceil(static_cast<double>(leadMs) / beat - kMixRoundOff)) * beat;
  const double pos = static_cast<double>(st.PosMs);
  g.earliest = std::max(pos, pos + (static_cast<double>(nowMs) + kMixSlackMs + g.lead -
                                    static_cast<double>(st.AnchorMs)));
  g.ok = true;
  return g;
}

MixTimes mixTimesAt(const mixGrid& g, double cut, double aDur, const wire::PlaybackState& st) {
  if (aDur > 0 && cut > aDur - kMixTailMs) return {};
  const int64_t barAt = st.AnchorMs + std::llround(cut - static_cast<double>(st.PosMs));
  return {barAt - std::llround(g.lead), barAt, true};
}

}  // namespace

double MixTempo(double bpm) {
  return bpm >= kMixMinBpm && bpm <= kMixMaxBpm ? bpm : 0;
}

bool MixTransition(const std::string& style, double beats) {
  return wire::DjFxStyle(style) && (beats == 4 || beats == 8 || beats == 16);
}

MixTimes MixPlan(double aFirst, double aDur, int64_t nowMs, int64_t leadMs, double aBpm,
                 const wire::PlaybackState& st) {
  const mixGrid g = mixGridOf(aFirst, nowMs, leadMs, aBpm, st);
  if (!g.ok) return {};
  const double n = std::max(0.0, std::ceil((g.earliest - aFirst) / g.bar - kMixRoundOff));
  return mixTimesAt(g, aFirst + n * g.bar, aDur, st);
}

MixTimes MixPlanAt(double aFirst, double aDur, int64_t nowMs, int64_t leadMs, double atPos,
                   double aBpm, const wire::PlaybackState& st) {
  if (!(atPos > 0)) return MixPlan(aFirst, aDur, nowMs, leadMs, aBpm, st);
  const mixGrid g = mixGridOf(aFirst, nowMs, leadMs, aBpm, st);
  if (!g.ok) return {};
  const double n = std::max(0.0, std::round((atPos - aFirst) / g.bar));
  const double cut = aFirst + n * g.bar;
  if (cut < g.earliest - 0.5) return {};
  return mixTimesAt(g, cut, aDur, st);
}

BeatJump BeatJumpTarget(int64_t pos, int64_t n, double first, double dur, double beatMs) {
  if (n == 0 || !(beatMs > 0)) return {pos, 0};
  const auto p = static_cast<double>(pos);
  if (n < 0) {
    // Never back past the first beat.
    const auto k = static_cast<int64_t>(std::floor((p - first) / beatMs + kJumpRoundOff));
    const int64_t m = std::min(k, -n);
    if (m < 1) return {pos, 0};
    return {std::llround(p - static_cast<double>(m) * beatMs), -m};
  }
  // At least one beat of the song is left after the jump.
  if (dur > 0)
    n = std::min(n, static_cast<int64_t>(std::floor((dur - beatMs - p) / beatMs + kJumpRoundOff)));
  if (n < 1) return {pos, 0};
  return {std::llround(p + static_cast<double>(n) * beatMs), n};
}

std::string Host::MixFloorWhy() {
  if (sp.on.load()) return "speech";
  {
    std::lock_guard lock(karaokeMu);
    if (karaoke.On) return "karaoke";
  }
  if (stageNow()) return "stage";
  return "";
}

MixArm Host::DjMixNextWith(double aFirst, double aBpm, double aDur, double bFirst, double bBpm,
                           const std::string& style, double beats, double atPos) {
  const wire::PlaybackState st = State();
  if (!st.IsFile() || !st.Playing || !MixFloorWhy().empty()) return {};
  std::optional<wire::QueueItem> head;
  {
    std::lock_guard lock(queueMu);
    if (!queue.empty()) head = queue.front();
  }
  if (!head || !head->IsFileItem()) return {};
  if (!(bFirst >= 0 && bFirst <= kMixMaxFirstMs)) bFirst = 0;
  std::string kept = style;
  // Without a style or its length the mix is a plain cut.
  if (!MixTransition(kept, beats)) {
    kept.clear();
    beats = 0;
  }
  const int64_t t = now();
  const MixTimes plan = MixPlanAt(aFirst, aDur, t, kMixLeadMs, atPos, aBpm, st);
  if (!plan.ok) return {};
  {
    std::lock_guard lock(djSet.mu);
    // The state moved since it was read: a plan on it would only let go at its moment.
    if (djSet.stopped || djSet.stateSeq > st.Seq) return {};
    // The members copy the head's file from the moment it became the head.
    const int64_t from = djSet.head.qid == head->Qid ? djSet.head.at : t;
    const int64_t remaining = std::max<int64_t>(0, from + fileLeadMs(head->FileSize) - t);
    if (remaining > 0 && plan.pubAt < t + remaining) return {0, 0, remaining, false};
    mixStopLocked();
    djMixRun& mix = djSet.mix;
    mix.armed = true;
    mix.seq = st.Seq;
    mix.qid = head->Qid;
    mix.firstMs = std::llround(bFirst);
    mix.pubAt = plan.pubAt;
    mix.barAt = plan.barAt;
    mix.style = kept;
    mix.beats = beats;
    mix.aBpm = MixTempo(aBpm);
    mix.bBpm = MixTempo(bBpm);
    mix.t = timers.After(std::max<int64_t>(0, plan.pubAt - t),
                         [self = weak_from_this(), gen = djSet.mgen] {
                           enter(self, [&](Host& host) { host.mixFire(gen); });
                         });
  }
  if (auto* dj = companion<HostDjSetListener>()) dj->OnDjMix(true, plan.pubAt, plan.barAt);
  return {plan.pubAt, plan.barAt, 0, true};
}

void Host::mixStopLocked() {
  if (djSet.mix.t) djSet.mix.t->Stop();
  djSet.mix = {};
  ++djSet.mgen;
}

void Host::DjMixCancel() {
  bool was = false;
  {
    std::lock_guard lock(djSet.mu);
    was = djSet.mix.armed;
    mixStopLocked();
  }
  if (auto* dj = companion<HostDjSetListener>(); was && dj) dj->OnDjMix(false, 0, 0);
}

Host::MixArmedNow Host::MixArmed() {
  std::lock_guard lock(djSet.mu);
  const djMixRun& mix = djSet.mix;
  return {mix.armed, mix.qid, mix.barAt, mix.seq};
}

std::pair<std::string, double> Host::MixArmedXfade() {
  std::lock_guard lock(djSet.mu);
  if (!djSet.mix.armed) return {"", 0};
  return {djSet.mix.style, djSet.mix.beats};
}

void Host::djMixFloor() {
  if (!MixFloorWhy().empty()) DjMixCancel();
}

void Host::djSetOnQueue(const std::vector<wire::QueueItem>& q) {
  const std::string head = q.empty() ? "" : q.front().Qid;
  const int64_t t = now();
  std::lock_guard lock(djSet.mu);
  if (djSet.head.qid != head) djSet.head = {head, t};
}

void Host::mixXfade(const djMixRun& mix, const wire::PlaybackState& out) {
  if (mix.style.empty() || !out.IsFile()) return;
  wire::DjFx ev;
  ev.Fx = "xfade";
  ev.V = 1;
  ev.On = true;
  ev.At = mix.barAt;
  ev.Bpm = mix.bBpm;
  ev.Div = mix.beats;
  ev.Obpm = mix.aBpm;
  ev.From = out.FileId;
  ev.Style = mix.style;
  djFxPublish(hostId, std::move(ev));
}

void Host::mixFire(int64_t gen) {
  djMixRun mix;
  {
    std::lock_guard lock(djSet.mu);
    if (gen != djSet.mgen || !djSet.mix.armed) return;
    mix = djSet.mix;
    mixStopLocked();
  }
  auto* dj = companion<HostDjSetListener>();
  // Never half a mix: whatever moved under it, the party stays as it is.
  auto letGo = [&] {
    if (dj) dj->OnDjMix(false, 0, 0);
  };
  const wire::PlaybackState st = State();
  if (st.Seq != mix.seq || !st.Playing || !MixFloorWhy().empty()) return letGo();
  std::optional<wire::QueueItem> item;
  {
    std::lock_guard lock(queueMu);
    if (!queue.empty() && queue.front().Qid == mix.qid && queue.front().IsFileItem()) {
      item = std::move(queue.front());
      queue.erase(queue.begin());
    }
  }
  if (!item) return letGo();
  // While the outgoing song is still the party's.
  mixXfade(mix, st);
  liveForget();
  endedFlag.store(false);
  const bool committed = commitNext(
      [&](const wire::PlaybackState& cur, int64_t n) -> std::optional<wire::PlaybackState> {
        if (cur.Seq != mix.seq) return std::nullopt;
        return wire::FileState(item->Title, item->FileId, item->FileSize, item->SrvIp,
                               item->SrvPort, true, mix.firstMs, mix.barAt, n);
      });
  if (committed) {
    broadcastQueue();
    if (dj) dj->OnDjMix(false, mix.pubAt, mix.barAt);
    return;
  }
  {
    std::lock_guard lock(queueMu);
    queue.insert(queue.begin(), std::move(*item));
  }
  letGo();
}

BeatJumped Host::DjBeatJump(int64_t n, double first, double dur, double beatMs) {
  const wire::PlaybackState st = State();
  if (!st.IsFile() || n == 0 || !(beatMs >= kJumpMinBeatMs && beatMs <= kJumpMaxBeatMs) ||
      !(first >= 0))
    return {};
  const int64_t t = now();
  // Where the song will be when the jump takes hold.
  const int64_t pos =
      st.PosMs + (st.Playing ? std::max<int64_t>(0, t - st.AnchorMs + kJumpLeadMs) : 0);
  const BeatJump jump = BeatJumpTarget(pos, n, first, dur, beatMs);
  if (jump.moved == 0) return {};
  liveUnlock();
  endedFlag.store(false);
  commitNext([&](const wire::PlaybackState&, int64_t next) -> std::optional<wire::PlaybackState> {
    return st.Derive(st.Playing, jump.target, st.Playing ? t + kJumpLeadMs : t, next);
  });
  return {jump.target, jump.moved, true};
}

}  // namespace palimbrosa::party

/*
 * Holds voice frames by party time, hands out one 10 ms slot per pull, and learns from the frames'
 * lateness how long playback has to wait. Push measures a frame, updates the need and stores the
 * frame unless it came too late. PullAt first settles the delay through adopt, then looks for the
 * slot's frame and falls back on concealment or silence. Under rules 1 and 2 lateness runs from
 * noteLate through 500 ms blocks into a histogram whose quantile gives the need; rule 0 follows a
 * short-term maximum. The private helpers share this state and expect the caller to hold mu.
 */
#include "voice/playout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "jrt/numbers.h"
#include "voice/frame.h"

namespace palimbrosa::voice {
namespace {

constexpr int64_t kMinDelayMs = 30;
constexpr int64_t kMaxDelayMs = 400;
constexpr int kFadeSamples = 40;  // 2.5 ms
constexpr int kLongestConcealRun = 6;

// Stamps are the low 32 bits of party time: a difference read as signed survives the wrap.
int64_t stampDiff(uint32_t a, uint32_t b) {
  // The subtraction wraps before the cast, so a = 5 and b = 0xFFFFFFFB give 10. This holds while
  // the two times lie less than 2^31 ms, about 24 days, apart.
  return static_cast<int32_t>(a - b);
}

void takeMax(int64_t& max, int64_t value) {
  max = max == Playout::kUnset ? value : std::max(max, value);
}

// The level of the n-th slot of a made-up run: full for the first, then a fifth less a slot, so
// no gap is covered for more than 60 ms.
double concealGain(int n) {
  if (n <= 1) return 1;
  if (n < kLongestConcealRun) return std::max(0.0, 1 - 0.2 * (n - 1));
  return 0;
}

int16_t toSample(double v) {
  return static_cast<int16_t>(jrt::RoundD(std::clamp(v, -32768.0, 32767.0)));
}

}  // namespace

namespace detail {

// Compares the newest 160 samples with the same window 40 to 240 samples earlier by normalised
// correlation. The earliest sample read is history[320 - 240], so the search stays inside the
// history.
int PitchPeriod(const int16_t* history) {
  const int16_t* last = history + Playout::kHistory - kFrameSamples;
  int64_t energy = 0;
  for (int i = 0; i < kFrameSamples; ++i)
    energy += int64_t{last[i]} * last[i];
  if (energy < 1000) return kFrameSamples;
  constexpr int kShortest = 40;
  // The energy of the 160 samples a lag earlier, slid one sample back per lag (exact in integers).
  int64_t earlier = 0;
  for (int i = 0; i < kFrameSamples; ++i)
    earlier += int64_t{last[i - kShortest]} * last[i - kShortest];
  int best = kFrameSamples;
  double bestR = -1;
  for (int lag = kShortest; lag <= Playout::kPitchMax; ++lag) {
    // From one lag to the next the window gains last[-lag] at its front and loses last[160 - lag]
    // at its end, so no full sum is needed.
    if (lag > kShortest) {
      const int64_t in = last[-lag], out = last[kFrameSamples - lag];
      earlier += in * in - out * out;
    }
    if (earlier <= 0) continue;
    int64_t product = 0;
    for (int i = 0; i < kFrameSamples; ++i)
      product += int32_t{last[i]} * last[i - lag];
    const double r = product / std::sqrt(static_cast<double>(earlier) * energy);
    // A longer lag must win clearly, so a multiple of the period does not take its place.
    if (r > bestR + 0.02 || (r > bestR && lag < best)) {
      best = lag;
      bestR = r;
    }
  }
  // With the 0.02 margin, lag 80 at 0.90 keeps its place against lag 160 at 0.91. A best score
  // under 0.3 counts as unpitched and gives a whole frame.
  return bestR >= 0.3 ? best : kFrameSamples;
}

// The weights run from 1/41 to 40/41, so the untouched sample after them continues the slope at
// full level.
void FadeIn(int16_t* out) {
  for (int i = 0; i < kFadeSamples; ++i)
    out[i] = toSample(out[i] * (i + 1) / 41.0);
}

}  // namespace detail

Playout::Playout(int rule, double quantile, double forget)
    : rule(rule == 0 || rule == 1 ? rule : 2),
      quantile(quantile > 0.5 && quantile < 1 ? quantile : 0.95),
      forget(forget > 0.5 && forget < 1 ? forget : 44.0 / 45.0) {}

std::unique_ptr<Playout> newPlayoutRule(int rule, double quantile, double forget) {
  return std::make_unique<Playout>(rule, quantile, forget);
}

void Playout::Push(std::span<const uint8_t> frame, int64_t now) {
  std::lock_guard lock(mu);
  const int32_t singer = FrameSinger(frame);
  // Stamps of two singers do not compare, so a change empties the slots and the short-term
  // measures before this frame is looked at.
  if (singer != singerHash) {
    clear();
    singerHash = singer;
  }
  const uint16_t seq = FrameSeq(frame);
  const uint32_t stamp = FrameStamp(frame);
  Slot& slot = slots[seq % kSlots];
  if (slot.used && slot.seq == seq && slot.stamp == stamp) {
    st.Dup++;
    return;
  }

  const int64_t late = stampDiff(static_cast<uint32_t>(now), stamp);
  noteLate(late, now);
  measured = true;
  const int64_t needBefore = needMs;
  const int64_t need = late + outLatencyMs + 10;
  if (rule == 0) {
    if (need > needMs) needMs = std::min(need, kMaxDelayMs);
  } else {
    needMs = quantileNeed(now);
  }

  // Rules 1 and 2 may go on playing with a longer delay after the need fell, and a frame can still
  // be in time for it: with 120 applied, 60 wanted and no output latency, lateness 100 passes
  // because the limit is 130. Rule 0 adopts at the next pull.
  const int64_t judgedBy = rule == 0 || appliedMs == 0 ? wanted() : std::max(wanted(), appliedMs);
  const bool tooLate = late > judgedBy - outLatencyMs + 10;
  if (tooLate && !inLateRun) {
    // Under rule 2 one stretch of bad network counts once, not once per late run inside it.
    const bool spaced = rule != 2 || lastCountedEvent == kUnset || lastCountedEvent > now ||
                        now - lastCountedEvent >= urgentSpreadMs;
    if (spaced) {
      lastCountedEvent = now;
      lateEvents[lateEventsHead] = now;
      lateEventsHead = (lateEventsHead + 1) % kEventRing;
      lateEventsN = std::min(lateEventsN + 1, kEventRing);
      // This event may be the third within 10 s, which lets the urgent maximum into quantileNeed,
      // so the need is worked out again.
      if (rule != 0) needMs = std::max(needMs, quantileNeed(now));
    }
  }
  inLateRun = tooLate;
  if (needMs > needBefore) st.Raised++;
  if (tooLate) {
    st.LateDropped++;
    if (need > kMaxDelayMs) st.CannotKeepUp++;
    return;
  }

  // A frame 64 sequence numbers newer takes the slot of an unplayed older one.
  slot.sound = FrameVoice(frame);
  if (slot.sound) UnpackFrame(frame, slot.pcm.data());
  slot.probe = FrameProbe(frame);
  slot.stamp = stamp;
  slot.seq = seq;
  slot.used = true;
}

int64_t Playout::wanted() const {
  return std::clamp(partyDelayMs > 0 ? partyDelayMs : needMs, kMinDelayMs, kMaxDelayMs);
}

void Playout::noteLate(int64_t late, int64_t now) {
  rollLateBuckets(now);
  takeMax(lateMaxA, late);
  lateEma = lateEma == -1 ? static_cast<double>(late) : lateEma + 0.05 * (late - lateEma);
  // Steps up of 3/16 and down of 1/16 settle where a quarter of the values lie above.
  static_assert(lateCapMs - lateSteadyMs >= 0);
  // The start is held to 0..50, so lateCap begins at 150 even if the first frame came 400 ms late.
  if (lateMed == -1)
    lateMed = static_cast<double>(std::min(std::max<int64_t>(late, 0), lateCapMs - lateSteadyMs));
  if (late > lateMed)
    lateMed += 0.1875;
  else if (late < lateMed)
    lateMed = std::max(0.0, lateMed - 0.0625);
  if (rule == 0) return;

  rollBlocks(now);
  takeMax(blockMax, late);
  if (urgBucketAt == kUnset || now < urgBucketAt || now - urgBucketAt >= 10000) {
    urgBucketAt = now;
    urgMaxA = urgMaxB = kUnset;
  } else {
    while (now - urgBucketAt >= 5000) {
      urgBucketAt += 5000;
      urgMaxB = urgMaxA;
      urgMaxA = kUnset;
    }
  }
  takeMax(urgMaxA, late);
}

void Playout::rollLateBuckets(int64_t now) {
  if (lateBucketAt == -1) lateBucketAt = now;
  if (now - lateBucketAt >= 8000 || now < lateBucketAt) {
    lateBucketAt = now;
    lateMaxA = lateMaxB = kUnset;
    return;
  }
  // A maximum taken in the bucket begun at 0 moves to lateMaxB at 2000 and is gone at 4000.
  while (now - lateBucketAt >= 2000) {
    lateBucketAt += 2000;
    lateMaxB = lateMaxA;
    lateMaxA = kUnset;
  }
}

int64_t Playout::lateCap() const {
  if (lateMed == -1) return lateCapMs;
  // The cap rises with the steady lateness, so a constantly slow path is not cut off: steady 30
  // gives 150, steady 80 gives 180.
  return std::max(lateCapMs, jrt::RoundD(lateMed) + lateSteadyMs);
}

// Walks up the bins until their weights reach q, with 1e-12 to absorb rounding. An empty histogram
// gives the last bin, so callers check blocks first.
int Playout::quantileBin(double q) const {
  double sum = 0;
  for (int i = 0; i < kBins; ++i) {
    sum += hist[i];
    if (sum >= q - 1e-12) return i;
  }
  return kBins - 1;
}

int64_t Playout::quantileNeed(int64_t now) {
  rollBlocks(now);
  int64_t base = 50 - outLatencyMs;
  if (blocks > 0)
    base = 5 * quantileBin(quantile) + 5;
  else if (blockMax != kUnset)
    base = blockMax;
  int recent = 0;
  for (int i = 0; i < lateEventsN; ++i)
    if (now - lateEvents[i] <= 10000) recent++;
  const int64_t urgent = std::max(urgMaxA, urgMaxB);
  // Repeated late events let the worst recent lateness override the quantile, which moves only as
  // blocks close. Base 40, urgent 120 and cap 150 give a need of 130 without output latency.
  if (recent >= urgentEvents && urgent != kUnset) base = std::max(base, urgent);
  return std::clamp(std::min(lateCap(), base) + outLatencyMs + 10, kMinDelayMs, kMaxDelayMs);
}

void Playout::rollBlocks(int64_t now) {
  if (blockAt == kUnset || now < blockAt) {
    blockAt = now;
    return;
  }
  if (now - blockAt >= 10000) {
    // After a long gap the open block ends now rather than in a run of empty blocks.
    closeBlock(now);
    blockAt = now;
    return;
  }
  while (now - blockAt >= 500) {
    closeBlock(blockAt + 500);
    blockAt += 500;
  }
}

void Playout::closeBlock(int64_t t) {
  // A block without frames adds no weight, so a break in the voice does not pull the need down.
  if (blockMax == kUnset) return;
  const int64_t m = blockMax;
  blockMax = kUnset;
  if (rule != 2) {
    addBlock(m);
    return;
  }

  // With the quantile in bin 7, a block peaks above 40 + 60 = 100 ms. Blocks of a real episode can
  // lift that quantile, so the test after this one measures against the median instead; a block it
  // catches still enters the histogram.
  const bool peak = blocks >= 10 && m > 5 * quantileBin(quantile) + 5 + peakOverMs;
  if (!peak && !epActive && lastEpReal && t - lastEpEnd <= peakRepeatMs && blocks >= 10 &&
      m > 5 * quantileBin(repeatRefQ) + 5 + peakOverMs) {
    // The network is still rough after a real episode: the episode lasts on.
    lastEpEnd = t;
    st.CoveredBursts++;
  }
  if (peak) {
    if (!epActive) {
      epActive = true;
      epStart = t;
      epN = 0;
      epHeldCount = 0;
      // A burst soon after the last one is a pattern, not a one-off loss.
      epReal = lastEpEnd != kUnset && t - lastEpEnd <= peakRepeatMs;
    }
    epLast = t;
    // Blocks closing at 0, 500, 1000, 1500 and 2000 ms into an episode are held back. The one at
    // 2500 makes it real, and the held ones enter the histogram before it.
    if (!epReal && t - epStart >= episodeMaxMs) {
      epReal = true;
      for (int i = 0; i < epN; ++i)
        addBlock(epHeld[i]);
      epN = 0;
      epHeldCount = 0;
    }
    if (!epReal) {
      if (epN < kHeldMax) epHeld[epN++] = m;
      epHeldCount++;
      return;
    }
  } else if (epActive && t - epLast >= 1000) {
    if (!epReal) {
      // A short burst is taken as a loss: its blocks never reach the need.
      st.Bursts++;
      st.BurstBlocks += epHeldCount;
    }
    // The repeat window counts from the last peak, not from this calm block. One calm block 500 ms
    // after a peak does not get here, so peaks on both sides of it form one episode.
    lastEpEnd = epLast;
    lastEpReal = epReal;
    epActive = false;
    epN = 0;
    epHeldCount = 0;
  }
  addBlock(m);
}

void Playout::addBlock(int64_t m) {
  // The first blocks count almost equally; later ones fade by the forgetting factor a block.
  const double keep = blocks == 0 ? 0 : std::min(forget, 1 - 2.0 / static_cast<double>(blocks + 2));
  blocks++;
  for (double& w : hist)
    w *= keep;
  hist[m < 0 ? 0 : std::min<int64_t>(m / 5, kBins - 1)] += 1 - keep;
  double total = 0;
  for (double w : hist)
    total += w;
  if (total > 0)
    for (double& w : hist)
      w /= total;
}

void Playout::Tick(int64_t now) {
  std::lock_guard lock(mu);
  rollLateBuckets(now);
  if (rule != 0) {
    // Closes blocks that ended since the last push, so the need can move while no frames come.
    // Before the first frame the starting need stands.
    if (blockAt != kUnset) needMs = quantileNeed(now);
    return;
  }
  const int64_t worst = std::max(lateMaxA, lateMaxB);
  if (worst == kUnset) return;
  const int64_t m = std::clamp(worst + outLatencyMs + 10, kMinDelayMs, kMaxDelayMs);
  if (m < needMs) needMs = m;
}

void Playout::adopt(int64_t at) {
  const int64_t w = wanted();
  if (appliedMs == 0) {
    appliedMs = w;
    return;
  }
  if (rule == 0) {
    if (w != appliedMs) {
      st.Adopted++;
      appliedMs = w;
    }
    return;
  }
  if (w == appliedMs) {
    wantSince = kUnset;
    return;
  }
  // A start time 5000 ms ahead is pulled in to at + 2000 by the first pull that sees it; later
  // pulls leave it there until it is reached.
  if (partyDelayMs > 0 && partyDelayAt > 0 && at < partyDelayAt) {
    // No change waits more than 2 s for its party time.
    if (partyDelayAt - at > 2000) partyDelayAt = at + 2000;
    return;
  }
  if (wantSince == kUnset) wantSince = at;
  const bool pause = inPause(w);
  const bool due = at - wantSince >= (w > appliedMs ? raiseWaitMs : lowerWaitMs);
  if (!pause && !due) return;
  appliedMs = w;
  wantSince = kUnset;
  st.Adopted++;
  if (pause) st.AdoptedInPause++;
}

bool Playout::inPause(int64_t w) const {
  // Two silent slots, 20 ms, make a pause. clear starts the count at 2, so a new singer need not
  // wait for one.
  if (silentRun < 2) return false;
  if (!locked) return true;
  // The change must not pass over sound waiting in the slots it moves across.
  const int64_t steps = w < appliedMs ? std::max<int64_t>(1, (appliedMs - w) / 10) : 1;
  for (const Slot& s : slots) {
    if (!s.used || !s.sound) continue;
    const int64_t d = stampDiff(s.stamp, nextStamp);
    if (d >= -2 && d <= steps * 10 - 8) return false;
  }
  return true;
}

void Playout::SetPartyDelayAt(int64_t ms, int64_t at) {
  std::lock_guard lock(mu);
  ms = std::clamp<int64_t>(ms, 0, kMaxDelayMs);
  at = std::max<int64_t>(at, 0);
  // Compared with the time as sent, because adopt may have shortened partyDelayAt.
  if (ms == partyDelayMs && at == partyDelayAtAsSent) return;
  if (ms != partyDelayMs) {
    // A new value on the same side of the delay in use keeps waiting from when the change
    // began; anything else starts the wait over.
    const bool continues = appliedMs != 0 && partyDelayMs != 0 &&
                           ((ms > appliedMs && partyDelayMs > appliedMs) ||
                            (ms < appliedMs && partyDelayMs < appliedMs));
    if (!continues) wantSince = kUnset;
  }
  partyDelayMs = ms;
  partyDelayAt = at;
  partyDelayAtAsSent = at;
}

void Playout::SetOutputLatencyMs(int64_t ms) {
  std::lock_guard lock(mu);
  outLatencyMs = std::clamp<int64_t>(ms, 0, 1000);
}

PlayoutPull Playout::PullAt(int64_t at, int16_t* out) {
  std::lock_guard lock(mu);
  adopt(at);
  const int64_t d = appliedMs;
  const uint32_t want = static_cast<uint32_t>(at - d);

  bool resync = false;
  if (locked) {
    const int64_t diff = stampDiff(nextStamp, want);
    // Growing from 60 to 90 gives a diff of 30, then 20 and 10 on the next pulls: three slots are
    // filled while nextStamp stands still, then the waiting frame plays.
    if (diff >= 10) {
      // The delay grew: this slot comes before the next frame, which waits for its own slot.
      st.Resyncs++;
      st.Filled++;
      if (rule != 0 && lastOutVoiced && concealRun < kLongestConcealRun) {
        st.ResyncsSmoothed++;
        return concealed(out, d);
      }
      return silence(d);
    }
    if (diff <= -10) {
      st.Resyncs++;
      // Moving by whole slots keeps nextStamp on the singer's 10 ms grid: a diff of -37 moves it
      // by 30.
      nextStamp += static_cast<uint32_t>(-diff / 10 * 10);
      resync = true;
    }
  } else {
    int nearest = -1;
    int64_t nearestOff = 0;
    for (int i = 0; i < kSlots; ++i) {
      if (!slots[i].used) continue;
      const int64_t off = std::abs(stampDiff(slots[i].stamp, want));
      if (off < 10 && (nearest < 0 || off < nearestOff)) {
        nearest = i;
        nearestOff = off;
      }
    }
    if (nearest < 0) {
      for (Slot& s : slots) {
        if (s.used && stampDiff(s.stamp, want) < -10) {
          s.used = false;
          st.LateDropped++;
        }
      }
      st.Filled++;
      return silence(d);
    }
    locked = true;
    nextStamp = slots[nearest].stamp;
  }

  // The frame on the grid; failing that, one the singer moved off it (a re-anchored capture).
  int play = -1;
  int offGrid = -1;
  for (int i = 0; i < kSlots && play < 0; ++i) {
    const Slot& s = slots[i];
    if (!s.used) continue;
    const int64_t off = stampDiff(s.stamp, nextStamp);
    // A remainder of 3 to 7 means the frame lies between grid points; 8, 9, 0, 1 and 2 belong to
    // other slots of the grid and wait. Adding 10 keeps the remainder positive, so an offset of -4
    // gives 6.
    if (std::abs(off) <= 2) {
      play = i;
    } else if (const int64_t rest = (off % 10 + 10) % 10;
               rest >= 3 && rest <= 7 && std::abs(stampDiff(s.stamp, want)) <= 9 &&
               (offGrid < 0 || stampDiff(s.stamp, slots[offGrid].stamp) < 0)) {
      offGrid = i;
    }
  }
  bool relock = false;
  if (play < 0 && offGrid >= 0) {
    play = offGrid;
    nextStamp = slots[play].stamp;
    st.Relocked++;
    relock = true;
  }
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = slots[i];
    if (i == play || !s.used || stampDiff(s.stamp, nextStamp) >= -2) continue;
    s.used = false;
    if (resync || relock)
      st.SkippedFrames++;
    else
      st.LateDropped++;
  }
  // Moves on even when the frame is missing, so a hole uses up its own slot and later frames keep
  // their time.
  nextStamp += 10;

  if (play < 0) {
    st.Filled++;
    if (rule != 0 && lastOutVoiced && concealRun < kLongestConcealRun) {
      if (resync) st.ResyncsSmoothed++;
      return concealed(out, d);
    }
    return silence(d);
  }

  Slot& s = slots[play];
  s.used = false;
  st.Played++;
  lastProbe = s.probe;
  if (!s.sound) {
    afterHole = false;
    silentRun = silentRun == INT32_MAX ? silentRun : silentRun + 1;
    lastOutVoiced = false;
    concealRun = 0;
    history.fill(0);
    return {false, true, s.stamp, false, s.probe, d};
  }
  std::copy(s.pcm.begin(), s.pcm.end(), out);
  const bool jumped = (resync || relock) && rule != 0;
  // A made-up run is blended from where it stopped. A jump needs a fresh period first, taken while
  // history still holds the old sound, so remember has to come after. Rule 0 meets none of these
  // cases and plays the samples unchanged.
  if (concealRun > 0) {
    crossFadeIn(out);
  } else if (jumped && lastOutVoiced) {
    // The voice jumped in time: blend the jump with the continuation of what was playing.
    prime();
    crossFadeIn(out);
    if (resync) st.ResyncsSmoothed++;
  } else if (afterHole || jumped) {
    detail::FadeIn(out);
  }
  afterHole = false;
  concealRun = 0;
  silentRun = 0;
  lastOutVoiced = true;
  remember(out);
  return {true, true, s.stamp, false, s.probe, d};
}

PlayoutPull Playout::silence(int64_t delay) {
  silentRun = silentRun == INT32_MAX ? silentRun : silentRun + 1;
  lastOutVoiced = false;
  concealRun = 0;
  history.fill(0);
  // Sound after a hole fades in rather than starting with a click.
  afterHole = rule != 0;
  return {false, false, 0, false, false, delay};
}

PlayoutPull Playout::concealed(int16_t* out, int64_t delay) {
  if (concealRun == 0) prime();
  // The gain glides towards the next slot's level: run 0 stays at 1, run 1 falls from 1 to 0.8 and
  // run 5 from 0.2 to 0.
  const double g0 = concealGain(concealRun);
  const double g1 = concealGain(concealRun + 1);
  for (int i = 0; i < kFrameSamples; ++i) {
    out[i] = toSample(pitchBuf[concealPhase] * (g0 + i * (g1 - g0) / kFrameSamples));
    if (++concealPhase == concealPeriod) concealPhase = 0;
  }
  concealRun++;
  st.Concealed++;
  silentRun = 0;
  lastOutVoiced = true;
  remember(out);
  return {true, false, 0, true, lastProbe, delay};
}

void Playout::crossFadeIn(int16_t* out) {
  // concealRun still counts the slots just made up, so the old sound continues at the level it had
  // reached. After a full run of 6 that is 0, a plain fade-in.
  const double g = concealGain(concealRun);
  for (int i = 0; i < kFadeSamples; ++i) {
    const double rise = (i + 1) / 41.0;
    out[i] = toSample(out[i] * (i + 1) / 41.0 + pitchBuf[concealPhase] * g * (1 - rise));
    if (++concealPhase == concealPeriod) concealPhase = 0;
  }
}

void Playout::prime() {
  concealPeriod = detail::PitchPeriod(history.data());
  // PitchPeriod returns at most 240, the size of pitchBuf.
  std::copy(history.end() - concealPeriod, history.end(), pitchBuf.begin());
  concealPhase = 0;
}

void Playout::remember(const int16_t* out) {
  std::memmove(history.data(), history.data() + kFrameSamples,
               (kHistory - kFrameSamples) * sizeof(int16_t));
  std::copy(out, out + kFrameSamples, history.end() - kFrameSamples);
}

// Drops what belongs to one singer's stream. needMs, appliedMs and the histogram survive, so the
// next singer starts with the delay already learnt.
void Playout::clear() {
  for (Slot& s : slots)
    s.used = false;
  lateMaxA = lateMaxB = kUnset;
  lateBucketAt = -1;
  lateEma = -1;
  lateMed = -1;
  locked = false;
  concealRun = 0;
  lastOutVoiced = false;
  lastProbe = false;
  afterHole = false;
  silentRun = 2;
  history.fill(0);
  epActive = epReal = lastEpReal = false;
  epStart = epLast = lastEpEnd = kUnset;
  epN = 0;
  epHeldCount = 0;
  lastCountedEvent = kUnset;
  measured = false;
}

void Playout::Reset() {
  std::lock_guard lock(mu);
  clear();
  singerHash = 0;
  needMs = 60;
  partyDelayMs = partyDelayAt = partyDelayAtAsSent = 0;
  // With 0 here the next pull takes the wanted delay at once.
  appliedMs = 0;
  wantSince = kUnset;
  hist.fill(0);
  blocks = 0;
  blockAt = blockMax = kUnset;
  urgMaxA = urgMaxB = urgBucketAt = kUnset;
  lateEventsN = lateEventsHead = 0;
  inLateRun = false;
}

int64_t Playout::NeedMs() const {
  std::lock_guard lock(mu);
  return needMs;
}

int64_t Playout::DelayMs() const {
  std::lock_guard lock(mu);
  return rule != 0 && appliedMs != 0 ? appliedMs : wanted();
}

int64_t Playout::WantedMs() const {
  std::lock_guard lock(mu);
  return wanted();
}

int64_t Playout::PartyDelayMs() const {
  std::lock_guard lock(mu);
  return partyDelayMs;
}

bool Playout::HasMeasured() const {
  std::lock_guard lock(mu);
  return measured;
}

int64_t Playout::LateAvgMs() const {
  std::lock_guard lock(mu);
  return lateEma == -1 ? kUnset : jrt::RoundD(lateEma);
}

int64_t Playout::LateMaxMs() const {
  std::lock_guard lock(mu);
  return std::max(lateMaxA, lateMaxB);
}

int64_t Playout::LateSteadyMs() const {
  std::lock_guard lock(mu);
  return lateMed == -1 ? kUnset : jrt::RoundD(lateMed);
}

PlayoutStats Playout::Stats() const {
  std::lock_guard lock(mu);
  return st;
}

}  // namespace palimbrosa::voice

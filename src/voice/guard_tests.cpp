// The guard's tests of a tone: starting one with a cut (and a duck for a loud tone), following
// the tone frame by frame, and judging whether it fell exactly one loop delay later, as only the
// room's echo of the voice can; then the endings with their holds, kept cuts and ceiling step.
#include <algorithm>
#include <cmath>

#include "jrt/voicemath.h"
#include "voice/guard.h"

namespace palimbrosa::voice {

namespace {
// A fall begins where the trace is this far under its peak.
constexpr double kOnsetFallDb = 3;
// An inconclusive or proven tone's bins wait this long before another test.
constexpr int64_t kShortHoldMs = 500;
// The cut can show in the room this long before the loop delay has passed.
constexpr int kEffectLeadMs = 15;

int clampTestInt(int v, int lo, int hi) {
  return std::max(lo, std::min(hi, v));
}
}  // namespace

void FeedbackGuard::startTest(int bin, bool loud, int64_t now) {
  double hz = detail::interp(histRow(0), bin, rate);
  // The near check comes before bank.Add, so a tone close to a cut that is already kept takes no
  // second slot. lastTestAt is stamped although no test starts.
  if (keptCutNear(hz, 1.5)) {
    lastTestAt = now;
    return;
  }
  int cut = bank.Add(hz, T.TestDb, T.CutQ);
  if (cut < 0) {
    // A full bank: the oldest kept cut makes room for a later test.
    int oldest = bank.OldestKept();
    if (oldest >= 0) bank.Release(oldest);
    lastTestAt = now;
    return;
  }
  testing = true;
  testLoud = loud;
  testBin = bin;
  testSlot = cut;
  testHz = hz;
  testAt = lastTestAt = now;
  testDelayMs = loopDelayMs;
  // A loud test looks back 2500 / 10 = 250 frames, a grow test 20. The clamp to kGainFrames - 1
  // keeps look + 1 within the ring, and gainFilled keeps entries not yet written out of the
  // maximum.
  int look = clampTestInt((loud ? T.GainLookBackMs : T.GrowWindowMs) / 10, 2, kGainFrames - 1);
  int frames = std::min(look + 1, gainFilled);
  testGain = 0;
  for (int i = 0; i < frames; ++i)
    testGain = std::max(testGain, gainRing[(gainHead - i + kGainFrames) % kGainFrames]);
  c.LastTestGain = testGain;
  c.LastTestHz = testHz;
  // The baselines are read before the cut can show in the room, with the same measure followTest
  // uses for this kind of test: the region for a loud tone, the line for a growing one.
  testPeak = loud ? regionLevel(bin, 2) : lineLevel(bin, 2);
  testB0 = restLevel(bin, 3);
  restShape(bin, 3, shape0);
  tN = 0;
  // A gain that moved during the test would change the echoed level by itself and blur the fall
  // that judge looks for. endTest lets it go again.
  level.SetFrozen(true);
  if (loud) {
    duckTarget = std::pow(10.0, T.LoudDuckDb / 20);
    ++c.LoudTests;
  }
  ++c.Tests;
}

void FeedbackGuard::followTest(bool voiced, int64_t now) {
  // Without voice the echo dies away whatever the cut does, so the trace proves nothing and the
  // test ends as an unknown.
  if (!voiced) {
    endTest(kEndVoiceStopped, 0, now);
    return;
  }
  if (tN < kTracePoints) {
    tLine[tN] = testLoud ? regionLevel(testBin, 1) : lineLevel(testBin, 1);
    tRest[tN] = restLevel(testBin, 1);
    restShape(testBin, 1, shapeNow);
    tFlux[tN] = shapeFlux(shape0, shapeNow);
    tTime[tN] = now - testAt;
    ++tN;
  }
  // At the longest loop delay of 400 ms the verdict is due at 400 + 160 = 560 ms, about 56 frames,
  // which fits the 60 points. A trace that fills up sooner is judged at once.
  if (now - testAt >= testDelayMs + T.EvalMs || tN == kTracePoints) judge(now);
}

// The checks are ordered and the first that applies ends the test, so each path calls endTest
// exactly once. followTest has stored at least one point by then, which keeps the averages from
// dividing by zero.
void FeedbackGuard::judge(int64_t now) {
  // The fall, common to both kinds of test.
  const int effect = testDelayMs - kEffectLeadMs;
  const bool longLoop = T.LongLoopMs > 0 && testDelayMs >= T.LongLoopMs;
  const int smooth = std::max(T.SmoothFrames, longLoop ? 2 : 1);
  for (int i = 0; i < tN; ++i) {
    int from = std::max(0, i - smooth + 1);
    double sum = 0;
    for (int j = from; j <= i; ++j)
      sum += tLine[j];
    tY[i] = sum / (i - from + 1);
  }
  int before = 0;  // points before the cut can have acted
  while (before < tN && tTime[before] < effect)
    ++before;
  double low = 0;
  // Only points before the cut can have acted may raise the peak, so a tone still growing when the
  // test began is measured from its true top.
  double peak = testPeak;
  int peakAt = -1;
  for (int i = 0; i < before; ++i) {
    low = i == 0 ? tY[i] : std::min(low, tY[i]);
    if (tY[i] > peak) {
      peak = tY[i];
      peakAt = i;
    }
  }
  // Here the mean of the last three early points replaces the lowest one, so a single dip does not
  // end the test.
  if ((T.EarlyAtEffect || longLoop) && before > 0) {
    int from = std::max(0, before - 3);
    double sum = 0;
    for (int i = from; i < before; ++i)
      sum += tY[i];
    low = sum / (before - from);
  }
  if (before > 0 && low < testPeak - T.EarlyDb) {
    endTest(kEndFellEarly, 0, now);
    return;
  }
  auto meanLast3 = [&](const auto& v) {
    int from = std::max(0, tN - 3);
    double sum = 0;
    for (int i = from; i < tN; ++i)
      sum += v[i];
    return sum / (tN - from);
  };
  // With a peak of -18 dB and last points of -28, -29 and -30, the drop is -18 - (-29) = 11 dB.
  double drop = peak - meanLast3(tY);
  c.LastDropDb = drop;
  if (drop < T.NoEffectDb) {
    endTest(kEndNotFeedback, drop, now);
    return;
  }
  int onset = -1;
  int from = T.OnsetFromPeak && peakAt >= 0 ? peakAt + 1 : 0;
  for (int i = from; i < tN; ++i) {
    if (tY[i] <= peak - kOnsetFallDb) {
      onset = static_cast<int>(tTime[i]);
      break;
    }
  }
  // With a 60 ms delay the onset must lie in 45..140 ms. An onset that was never found stays -1
  // and also ends here.
  if (onset < effect || onset > testDelayMs + T.OnsetMs) {
    endTest(kEndWrongMoment, drop, now);
    return;
  }
  for (int i = 2; i < tN; ++i) {
    if (tY[i - 2] - tY[i] > T.AbruptDb) {
      endTest(kEndAbrupt, drop, now);
      return;
    }
  }
  onsetAt = onset;
  const double fall = drop;

  // A loud test skips the checks on the rest of the sound below, because its duck turns the whole
  // voice down and the rest may fall with it.
  if (testLoud) {
    if (fall >= T.LoudConfirmDb) {
      endTest(kEndProven, drop, now);
    } else {
      endTest(halfProof(testHz, now) >= T.EvidenceNeeded ? kEndProvenTwice : kEndLoudFellALittle,
              drop, now);
    }
    return;
  }
  if (fall < T.WeakDb) {
    endTest(kEndFellALittle, drop, now);
    return;
  }
  // The lead is how far the line stands over the rest of the sound. Its largest early value is
  // compared with the mean of the last three points.
  double lead0 = testPeak - testB0;
  for (int i = 0; i < before; ++i)
    lead0 = std::max(lead0, tLine[i] - tRest[i]);
  int last = std::max(0, tN - 3);
  double leadSum = 0;
  double fluxMax = 0;
  for (int i = last; i < tN; ++i) {
    leadSum += tLine[i] - tRest[i];
    fluxMax = std::max(fluxMax, tFlux[i]);
  }
  double leadNow = leadSum / (tN - last);
  double restNow = meanLast3(tRest);
  bool quietRest = std::abs(restNow - testB0) <= T.RestDb && fluxMax <= T.FluxDb;
  // A disturbance of the rest of the sound at the onset may have made the fall.
  for (int i = 0; i < tN && quietRest; ++i) {
    if (std::abs(tTime[i] - onsetAt) <= T.CoincideMs &&
        (tFlux[i] > T.FluxDb || std::abs(tRest[i] - testB0) > T.RestDb))
      quietRest = false;
  }
  // A fall of 9 dB with the lead shrinking from 20 to 10 dB in a quiet rest is a proof. A fall
  // between 4.5 and 8 dB becomes a half-proof even when the rest stayed quiet.
  if (fall >= T.ConfirmDb && lead0 - leadNow >= T.ConfirmDb && quietRest) {
    endTest(kEndProven, drop, now);
    return;
  }
  endTest(halfProof(testHz, now) >= T.EvidenceNeeded ? kEndProvenTwice : kEndRestMoved, drop, now);
}

int FeedbackGuard::halfProof(double hz, int64_t now) {
  for (int i = 0; i < kEvidenceSlots; ++i)
    if (evN[i] > 0 && now - evAt[i] > T.EvidenceMs) evN[i] = 0;
  for (int i = 0; i < kEvidenceSlots; ++i) {
    if (evN[i] > 0 && std::abs(evHz[i] - hz) <= T.EvidenceHz) {
      // A repeat inside the gap leaves evAt alone: after a half-proof at 0 ms, one at 1500 does
      // not count, but one at 2100 does.
      if (now - evAt[i] >= T.EvidenceGapMs) {
        ++evN[i];
        evAt[i] = now;
      }
      return evN[i];
    }
  }
  int slot = -1;
  for (int i = 0; i < kEvidenceSlots && slot < 0; ++i)
    if (evN[i] == 0) slot = i;
  // With all slots taken, the one counted longest ago is overwritten.
  if (slot < 0) {
    slot = 0;
    for (int i = 1; i < kEvidenceSlots; ++i)
      if (evAt[i] < evAt[slot]) slot = i;
  }
  evHz[slot] = hz;
  evAt[slot] = now;
  evN[slot] = 1;
  return 1;
}

void FeedbackGuard::clearHalfProofs(double hz) {
  for (int i = 0; i < kEvidenceSlots; ++i)
    if (std::abs(evHz[i] - hz) <= T.EvidenceHz) evN[i] = 0;
}

void FeedbackGuard::holdBins(int bin, int64_t until) {
  for (int k = std::max(0, bin - 2); k <= std::min(kBins - 1, bin + 2); ++k)
    sourceUntil[k] = until;
}

void FeedbackGuard::endTest(GuardEnding ending, double drop, int64_t now) {
  testing = false;
  level.SetFrozen(false);
  const std::string hz = std::to_string(static_cast<int64_t>(std::floor(testHz + 0.5)));
  duckTarget = 1;
  ++c.Endings[ending];
  switch (ending) {
    case kEndProven:
    case kEndProvenTwice: {
      clearHalfProofs(testHz);
      bank.Keep(testSlot, T.KeepDb);
      ++c.Confirms;
      c.LastConfirmHz = testHz;
      c.LastConfirmAt = now;
      double before = level.Ceiling();
      // The new ceiling is half the howl's gain (-6 dB), never above the old ceiling nor below a
      // quarter of it (-12 dB). From a ceiling of 6, a gain of 4 gives 2.0; from 31.6 the same
      // gain gives only 7.9.
      level.SetCeiling(std::max(before * std::pow(10.0, -2 * T.CeilStepDb / 20),
                                std::min(before, testGain * std::pow(10.0, -T.CeilStepDb / 20))));
      holdBins(testBin, now + kShortHoldMs);
      if (OnLine) {
        OnLine("🎤 FEEDBACK at " + hz + " Hz proven" +
               (ending == kEndProvenTwice ? " (a second fall at the right moment)" : "") +
               ": it fell " + jrt::jfmt(1, true, drop) + " dB one loop delay after the phone " +
               (testLoud ? "turned down" : "cut it") + "; cut kept (" +
               std::to_string(bank.KeptCount()) + " of " + std::to_string(NotchBank::kSlots) +
               "), level ceiling " + jrt::jfmt(1, true, 20 * jrt::jlog10(before)) + " -> " +
               jrt::jfmt(1, true, 20 * jrt::jlog10(level.Ceiling())) + " dB");
      }
      break;
    }
    case kEndNotFeedback:
      bank.Release(testSlot);
      ++c.Refusals;
      clearHalfProofs(testHz);
      holdBins(testBin, now + T.SourceHoldMs);
      if (testLoud && OnLine) {
        OnLine("🎤 a loud tone at " + hz + " Hz is not feedback (it fell " +
               jrt::jfmt(1, true, drop) + " dB when the phone turned down): left alone");
      }
      break;
    default:
      // Half-proofs survive this ending, unlike a refusal, so a later test near the same frequency
      // can complete them.
      bank.Release(testSlot);
      ++c.Unknowns;
      holdBins(testBin, now + kShortHoldMs);
      break;
  }
  testSlot = -1;
}

}  // namespace palimbrosa::voice

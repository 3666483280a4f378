#include "voice/partydelay.h"

#include <algorithm>

namespace palimbrosa::voice {

PartyDelay::PartyDelay(int r)
    : rule(r == kRuleWorst || r == kRuleSteady ? r : kRuleEcho),
      dwell(rule == kRuleEcho ? 16000 : 30000),
      confirm(rule == kRuleEcho ? 5000 : 10000) {}

PartyDelay NewPartyDelay(int rule) {
  return PartyDelay(rule);
}

void PartyDelay::Reset() {
  s = State{};
}

bool PartyDelay::OfferTrusted(int64_t trusted, int64_t raw, int64_t now) {
  if (rule == kRuleEcho) return echo(trusted, raw, now);
  return Offer(std::max(trusted, raw), now);
}

bool PartyDelay::Offer(int64_t need, int64_t now) {
  switch (rule) {
    case kRuleWorst:
      return worst(need, now);
    case kRuleSteady:
      return steady(need, now);
    default:
      return echo(0, need, now);
  }
}

int64_t PartyDelay::target(int64_t need) const {
  // Every need from partyMax up rounds to more than partyMax; returning early also keeps the sum
  // below from overflowing on an absurd need.
  if (need >= partyMax) return partyMax;
  const int64_t q = (need + headroom + 9) / 10;
  return std::min(q < 3 ? int64_t{30} : q * 10, partyMax);
}

bool PartyDelay::change(int64_t to, int64_t at) {
  s.delay = to;
  s.effectiveAt = at;
  ++s.changes;
  return true;
}

bool PartyDelay::worst(int64_t need, int64_t now) {
  if (s.bucketAt == 0) s.bucketAt = now;
  if (now - s.bucketAt >= 2000) {
    s.bucketAt = now;
    s.maxB = s.maxA;
    s.maxA = 0;
  }
  s.maxA = std::max(s.maxA, need);
  int64_t next = s.delay;
  if (need > 0 && need > s.delay) {
    next = need;
  } else {
    // At most 50 ms down, and only early in a bucket, so that a lowering waits for a whole
    // bucket of smaller needs. delay - 10 > m is delay > m + 10 without overflow on a huge m.
    const int64_t m = std::max(s.maxA, s.maxB);
    if (m > 0 && s.delay - 10 > m && now - s.bucketAt < 1200) next = std::max(s.delay - 50, m + 10);
  }
  next = std::clamp(next, int64_t{30}, partyMax);
  if (next == s.delay || (need <= 0 && s.delay <= 0)) return false;
  return change(next, 0);
}

bool PartyDelay::steady(int64_t need, int64_t now) {
  if (need < 1) {
    s.belowSince = kUnset;
    return false;
  }
  const int64_t t = target(need);
  if (s.delay == 0) return change(t, 0);
  if (s.delay >= need) return lower(t, now, 0);
  s.belowSince = kUnset;
  if (t == s.delay) return false;
  return change(t, now + kNoticeMs);
}

bool PartyDelay::lower(int64_t t, int64_t now, int64_t floor) {
  if (s.delay - hyst < t) {
    // Not worth a change: a lowering must gain at least the hysteresis.
    s.belowSince = kUnset;
    return false;
  }
  if (s.belowSince == kUnset) {
    s.belowSince = now;
    s.seenN = 0;
    s.seenHead = 0;
  }
  s.seenT[s.seenHead] = t;
  s.seenAt[s.seenHead] = now;
  s.seenHead = (s.seenHead + 1) % kSeenRing;
  s.seenN = std::min(s.seenN + 1, kSeenRing);
  if (now - s.belowSince < dwell) return false;

  // The delay falls only as far as every recent target allows.
  int64_t held = 0;
  for (int i = 0; i < s.seenN; ++i) {
    const int k = (s.seenHead - 1 - i + kSeenRing) % kSeenRing;
    if (i > 0 && now - s.seenAt[k] > confirm) break;
    held = std::max(held, s.seenT[k]);
  }
  const int64_t next = std::max(held, floor);
  if (s.delay - hyst < next) {
    s.belowSince = now;
    s.seenN = 0;
    s.seenHead = 0;
    return false;
  }
  s.belowSince = kUnset;
  return change(next, now + kNoticeMs);
}

bool PartyDelay::echo(int64_t a, int64_t b, int64_t now) {
  a = std::max(a, int64_t{0});
  b = std::max(b, int64_t{0});
  noteRawShape(b, now);
  int64_t d = std::max(a, b);
  if (d == 0) {
    s.raiseSince = kUnset;
    s.belowSince = kUnset;
    return false;
  }
  if (s.delay == 0) return change(target(d), 0);

  // A trusted need raises at once.
  int64_t e = s.delay;
  if (a > s.delay) e = std::max(s.delay, target(a));

  bool pending = false;
  bool confirmed = false;
  if (b > s.delay) {
    const int64_t t = target(b);
    const bool far = t - s.delay > smallRaise;
    if (s.raiseSince == kUnset) {
      s.raiseSince = now;
      s.raiseMin = b;
      s.raiseMax = b;
      s.epFar = far;
    } else {
      s.raiseMin = std::min(s.raiseMin, b);
      s.raiseMax = std::max(s.raiseMax, b);
      s.epFar = s.epFar || far;
    }
    s.raiseRepeat = s.epFar && s.rawBurst && s.rawBurstRepeat;
    if (!s.epFar) {
      s.raiseSince = kUnset;
      e = std::max(e, t);
    } else if (s.raiseRepeat || now - s.raiseSince >= raiseConfirm) {
      // The least need of the episode, so that one spike cannot carry the party up.
      const int64_t least = target(s.raiseMin);
      e = std::max(e, least);
      confirmed = s.raiseRepeat || least - s.delay > smallRaise;
      s.raiseSince = kUnset;
    } else {
      pending = true;
    }
  } else {
    if (s.raiseSince != kUnset && s.epFar && s.raiseMax > s.delay) {
      // The raw need fell back before it held: a loss on that phone, not the party's new need.
      ++s.burstsIgnored;
      s.lastBurstNeed = s.raiseMax;
      s.lastBurstMs = now - s.raiseSince;
    }
    s.raiseSince = kUnset;
  }

  if (e > s.delay) {
    s.belowSince = kUnset;
    if (confirmed) ++s.confirmedRaises;
    s.lastRaiseRepeat = confirmed && s.raiseRepeat;
    return change(e, now + kNoticeMs);
  }

  // A burst still being judged holds the delay neither up nor down.
  if (pending) d = std::max(a, s.rawCalm);
  if (d == 0) return false;
  if (s.delay >= d) {
    const int64_t peak = activeChainPeak(now);
    return lower(target(d), now, peak > 0 ? target(peak) : 0);
  }
  s.belowSince = kUnset;
  return false;
}

void PartyDelay::noteRawShape(int64_t b, int64_t now) {
  if (b < 1) {
    s.rawBurst = false;
    s.rawBurstRepeat = false;
    s.burstPeak = 0;
    s.rawCalm = 0;
    return;
  }
  if (s.rawCalm > 0 && b - s.rawCalm > burstOver) {
    if (!s.rawBurst)
      startBurst(b, now);
    else
      s.rawBurstMin = std::min(s.rawBurstMin, b);
    s.burstPeak = std::max(s.burstPeak, b);
    if (now - s.rawBurstStart >= raiseConfirm) {
      // A burst that lasts is the new normal, and the chain starts over.
      s.rawCalm = s.rawBurstMin;
      s.rawBurst = false;
      s.rawBurstRepeat = false;
      s.burstPeak = 0;
      s.chainN = 0;
      s.chainPeaksN = 0;
      s.chainPeaksHead = 0;
    }
    return;  // the calm level stays what it was before the burst
  }
  if (s.rawBurst) endBurst(now);
  s.rawCalm = b;
}

void PartyDelay::startBurst(int64_t b, int64_t now) {
  s.rawBurst = true;
  s.rawBurstStart = now;
  s.rawBurstMin = b;
  // The first burst ever has nothing to follow.
  const bool chained = s.lastBurstEnd != kUnset && now - s.lastBurstEnd <= repeatMs;
  if (chained) {
    ++s.chainN;
  } else {
    s.chainN = 1;
    s.chainPeaksN = 0;
    s.chainPeaksHead = 0;
  }
  s.rawBurstRepeat = s.chainN >= repeatBursts;
  s.burstPeak = b;
}

void PartyDelay::endBurst(int64_t now) {
  s.rawBurst = false;
  s.rawBurstRepeat = false;
  ++s.rawBursts;
  s.lastBurstEnd = std::max(s.lastBurstEnd, now);  // kUnset is below every time
  s.chainPeaks[s.chainPeaksHead] = s.burstPeak;
  s.chainPeaksHead = (s.chainPeaksHead + 1) % kPeakRing;
  s.chainPeaksN = std::min(s.chainPeaksN + 1, kPeakRing);
  s.burstPeak = 0;
}

int64_t PartyDelay::activeChainPeak(int64_t now) const {
  if (s.chainN < repeatBursts) return 0;
  int64_t peak = 0;
  int taken = 0;
  if (s.rawBurst) {
    peak = s.burstPeak;
    taken = 1;
  }
  for (int i = 0; i < s.chainPeaksN && taken < chainMemory; ++i, ++taken)
    peak = std::max(peak, s.chainPeaks[(s.chainPeaksHead - 1 - i + kPeakRing) % kPeakRing]);
  if (peak <= 0) return 0;
  if (s.rawBurst) return peak;
  return s.lastBurstEnd != kUnset && now - s.lastBurstEnd <= repeatMs ? peak : 0;
}

}  // namespace palimbrosa::voice

// The party voice delay: how long after capture every device plays the singer's voice, so that
// all the room's speakers sound it at the same instant. It must cover the neediest listener (its
// network lateness plus its output latency), yet stay as small as the room allows, must not chase
// every Wi-Fi hiccup, and must change rarely and only with notice.
//
// The host's relay offers the listeners' needs once a second and reads back the delay and the
// party time from which it applies. Three rules:
// - worst: follow the largest need of the last two 2 s buckets at once, lowering 50 ms at a time;
// - steady: the need plus headroom rounded up to 10 ms, raised 300 ms after the offer, lowered
//   only after a lower target held for the dwell;
// - echo (what the karaoke side uses): steady for the trusted need, while the raw need of the
//   other listeners must hold 8 s before it raises the delay, unless it jumps in a chain of
//   repeating bursts; a burst that falls back in time is taken as a loss on that phone.
//
// Times are ms on the relay's clock (party time on the host), needs and delays whole ms. Pure on
// the times it is given: no clock, no thread, nothing allocated. Threads: not safe for
// concurrent use; the relay calls it only under its delay lock.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

namespace palimbrosa::voice {

class PartyDelay {
 public:
  static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
  static constexpr int kRuleWorst = 0;
  static constexpr int kRuleSteady = 1;
  static constexpr int kRuleEcho = 2;
  static constexpr int kSeenRing = 64;       // lower targets remembered for a lowering
  static constexpr int kPeakRing = 16;       // burst peaks remembered for a chain
  static constexpr int64_t kNoticeMs = 300;  // steady and echo changes apply this long after

  // rule 0 worst, 1 steady, anything else echo. Headroom 10 and hysteresis 20 under every rule;
  // echo waits 16 s before a lowering and respects the targets of the last 5 s, the others 30 s
  // and 10 s.
  explicit PartyDelay(int rule = kRuleEcho);

  // The relay's once-a-second offer: the trusted (counted) need and the raw need of the other
  // listeners. Echo weighs them apart; worst and steady are offered the larger. True when the
  // delay changed.
  bool OfferTrusted(int64_t trusted, int64_t raw, int64_t now);
  // One need: the worst or steady steps, or under echo a raw need with nothing trusted.
  bool Offer(int64_t need, int64_t now);
  // Back to delay 0 with the same rule: the lowering window, the buckets, the episode, the raw
  // shape, the chain and the reports are forgotten.
  void Reset();

  // The party voice delay, ms; 0 before the first positive offer.
  int64_t DelayMs() const { return s.delay; }
  // The party time from which DelayMs applies; 0 = at once.
  int64_t EffectiveAt() const { return s.effectiveAt; }
  // How long a lower target must hold before a lowering.
  int64_t DwellMs() const { return dwell; }
  // Since when offers have allowed a lower value; kUnset when they do not.
  int64_t BelowSince() const { return s.belowSince; }

  // Counts, and what the relay reports of the last raise and the last burst taken as a loss.
  int64_t Changes() const { return s.changes; }
  int64_t RawBursts() const { return s.rawBursts; }
  int64_t BurstsIgnored() const { return s.burstsIgnored; }
  int64_t ConfirmedRaises() const { return s.confirmedRaises; }
  // The last raise was confirmed because bursts repeated.
  bool LastRaiseRepeat() const { return s.lastRaiseRepeat; }
  // The highest raw need of the last episode taken as a loss, and how long it stayed over.
  int64_t LastBurstNeed() const { return s.lastBurstNeed; }
  int64_t LastBurstMs() const { return s.lastBurstMs; }

 private:
  // The need plus headroom rounded up to whole 10 ms, at least 30, at most partyMax.
  int64_t target(int64_t need) const;
  bool worst(int64_t need, int64_t now);
  bool steady(int64_t need, int64_t now);
  bool echo(int64_t trusted, int64_t raw, int64_t now);
  bool lower(int64_t t, int64_t now, int64_t floor);
  bool change(int64_t to, int64_t at);
  void noteRawShape(int64_t raw, int64_t now);
  void startBurst(int64_t raw, int64_t now);
  void endBurst(int64_t now);
  // The largest peak of the chain (the burst under way counting as one), 0 when the chain is
  // not active: fewer than repeatBursts bursts, or the last ended more than repeatMs ago.
  int64_t activeChainPeak(int64_t now) const;

  // Rule and tunables.
  int rule;
  int64_t dwell;    // a lower target must hold this long before a lowering
  int64_t confirm;  // the window of recent targets a lowering must respect
  static constexpr int64_t headroom = 10;
  static constexpr int64_t hyst = 20;            // a lowering must gain at least this
  static constexpr int64_t raiseConfirm = 8000;  // a far raise, or a raw burst, must hold this
  static constexpr int64_t smallRaise = 20;      // a raise by at most this needs no confirming
  static constexpr int64_t repeatMs = 10000;     // bursts this close to the last form a chain
  static constexpr int64_t burstOver = 60;       // a burst rises this far over the calm level
  static constexpr int repeatBursts = 3;         // the chain length from which bursts repeat
  static constexpr int chainMemory = 8;          // burst peaks a chain remembers
  static constexpr int64_t partyMax = 400;
  static_assert(chainMemory <= kPeakRing);

  struct State {
    // Decision.
    int64_t delay = 0;        // 0 = none yet
    int64_t effectiveAt = 0;  // 0 = at once
    int64_t changes = 0;

    // Lowering window: the most recent lower targets and their times.
    int64_t belowSince = kUnset;
    std::array<int64_t, kSeenRing> seenT{};
    std::array<int64_t, kSeenRing> seenAt{};
    int seenN = 0;
    int seenHead = 0;

    // Worst rule: the largest need of the current and the previous 2 s bucket.
    int64_t maxA = 0;
    int64_t maxB = 0;
    int64_t bucketAt = 0;  // 0 = none

    // Raise episode (echo): since the raw need rose over the delay.
    int64_t raiseSince = kUnset;
    int64_t raiseMin = 0;
    int64_t raiseMax = 0;
    bool epFar = false;
    bool raiseRepeat = false;

    // Raw shape (echo).
    int64_t rawCalm = 0;  // 0 = none
    bool rawBurst = false;
    int64_t rawBurstStart = 0;
    int64_t rawBurstMin = 0;
    bool rawBurstRepeat = false;
    int64_t burstPeak = 0;
    int64_t lastBurstEnd = kUnset;
    int chainN = 0;
    std::array<int64_t, kPeakRing> chainPeaks{};
    int chainPeaksN = 0;
    int chainPeaksHead = 0;
    int64_t rawBursts = 0;

    // Reports.
    bool lastRaiseRepeat = false;
    int64_t lastBurstNeed = 0;
    int64_t lastBurstMs = 0;
    int64_t burstsIgnored = 0;
    int64_t confirmedRaises = 0;
  };
  State s;
};

// A PartyDelay of the rule: 0 and 1 stay, anything else is echo.
PartyDelay NewPartyDelay(int rule);

}  // namespace palimbrosa::voice

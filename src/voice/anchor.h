// Keeps the capture chain's stamps honest against the capture times the page measures. Every block
// says where its first sample should stand on the party clock; the anchor compares that with where
// the stamps put it and decides, rarely, to move the stamps: once at the start, once when the
// first 400 ms of disagreements settle, and afterwards only when the party's clock stepped (three
// blocks far off the same way) or when the median of the last half second stayed past the
// tolerance for 200 ms. Jitter of single blocks never moves anything.
//
// Times are ms: stamps on the party clock, the blocks' arrival on this PC's mono clock. Threads:
// the capture chain's, under the voice sender's lock. Fixed arrays; no allocation.
#pragma once

#include <array>
#include <cstdint>

namespace palimbrosa::voice {

class MicAnchor {
 public:
  static constexpr int kRing = 128;  // disagreements remembered

  // What the last Next decided.
  enum Decision {
    kNothing = 0,
    kFirstAnchor = 1,    // the first block set the stamps
    kClockStep = 2,      // three blocks agreed the party's clock stepped
    kFirstSettling = 3,  // the first half second's median settled the stamps
    kHeld = 4,           // the median stayed past the tolerance for 200 ms
  };

  // The stamp fifo[0] should have, given whether the stamps are anchored yet, the stamp of
  // fifo[0] now, the samples waiting in the fifo (16 kHz), where this block's first sample should
  // stand, the mono time of the block and the tolerance in ms. Returns fifoStamp itself when
  // nothing should move.
  // audio thread (the capture chain's, under the sender's lock): no allocation, no lock.
  int64_t Next(bool anchored, int64_t fifoStamp, int fifoLen, int64_t estimate, int64_t monoNow,
               int64_t tolerance);
  // Forgets everything: the next call anchors afresh.
  void Clear() { *this = MicAnchor{}; }

  // What the last call decided, a Decision.
  int Kind() const { return kind; }
  // The smallest, median and largest disagreement of the last look, ms, for the status line.
  int64_t LastMin() const { return lastMin; }
  int64_t LastMed() const { return lastMed; }
  int64_t LastMax() const { return lastMax; }

 private:
  // Forgets the ring and a running hold (not whether the first settling happened).
  void forget();

  std::array<int64_t, kRing> dis{};   // each recent block's disagreement, ms
  std::array<int64_t, kRing> when{};  // the mono time of each
  std::array<int64_t, kRing> scratch{};
  int count = 0;
  int head = 0;
  int64_t beyondSince = 0;  // 0 = no hold running
  int beyondSign = 0;
  bool settled = false;
  int64_t lastMin = 0;
  int64_t lastMed = 0;
  int64_t lastMax = 0;
  int kind = kNothing;
};

}  // namespace palimbrosa::voice

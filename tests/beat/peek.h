// The tracker's inside, for tests that need to set or read what the public calls hide.
#pragma once

#include "beat/beat.h"

namespace palimbrosa::beat {

struct TrackerPeek {
  static int Hop(const Tracker& t) { return t.hop_; }
  static double Fps(const Tracker& t) { return t.fps_; }
  static int Ring(const Tracker& t) { return static_cast<int>(t.env_.size()); }
  static int64_t Frames(const Tracker& t) { return t.frames_; }
  static int Filled(const Tracker& t) { return t.filled_; }
  static int64_t LastEnd(const Tracker& t) { return t.lastEnd_; }
  static bool ClockSet(const Tracker& t) { return t.clockSet_; }
  static int64_t Vs(const Tracker& t) { return t.vs_; }
  static int Since(const Tracker& t) { return t.since_; }
  static float EnvNewest(const Tracker& t, int back = 0) {
    const int len = Ring(t);
    return t.env_[(t.head_ - 1 - back + 2 * len) % len];
  }
  static float PowNewest(const Tracker& t, int back = 0) {
    const int len = Ring(t);
    return t.pow_[(t.head_ - 1 - back + 2 * len) % len];
  }
  static detail::TempoState& Tempo(Tracker& t) { return t.tempo_; }
  static void Publish(Tracker& t, bool silent) { t.publish(silent); }
  static Estimate Est(const Tracker& t) { return t.est_; }
  // Fills the ring with (strength, mean square) frames and runs one analysis on it.
  template <typename F>
  static void AnalyseRing(Tracker& t, int frames, F frame) {
    for (int i = 0; i < frames; i++) {
      auto [s, p] = frame(i);
      t.addFrame(s, p);
    }
    t.due_ = false;
    t.analyse();
  }
};

}  // namespace palimbrosa::beat

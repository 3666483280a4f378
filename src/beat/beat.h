// The beat of a stream of mono samples: a running estimate of the music's beat period and of
// when its latest beat fell. Fed samples stamped with a millisecond clock, asked for an estimate
// at a millisecond time; it knows nothing of audio devices, pages or parties.
//
// Threads: Push from the capture's thread, EstimateAt from whoever reads; one lock per tracker,
// and the analysis runs inside Push under it, so a reader waits at most one analysis.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "beat/onset.h"
#include "beat/tempo.h"

namespace palimbrosa::beat {

struct Estimate {
  bool OK = false;        // the estimate may be used
  double PeriodMs = 0;    // beat period; 0 when no tempo is held
  double BPM = 0;         // 60000 / PeriodMs; 0 when no tempo is held
  int64_t BeatAtMs = 0;   // latest beat at or before the newest frame (the samples' clock); 0: none
  double Conf = 0;        // 0..1
  double LevelDb = -120;  // the last second's level, dBFS, floor -120
};

struct TrackerPeek;

class Tracker {
 public:
  // A rate outside 8000..384000 Hz runs at 48000.
  explicit Tracker(int sampleRate);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // at: the time of the chunk's LAST sample. An empty chunk is a heartbeat: nothing was heard up
  // to at. Gaps in the stream become silence. No allocation.
  void Push(const float* samples, size_t n, int64_t at);
  void Push(const std::vector<float>& samples, int64_t at) {
    Push(samples.data(), samples.size(), at);
  }
  // The last published estimate; not OK once no chunk has come for more than a second.
  Estimate EstimateAt(int64_t now) const;
  void Reset();
  int SampleRate() const { return rate_; }

 private:
  friend struct TrackerPeek;

  void resetLocked();
  void addFrame(double strength, double meanSquare);
  void fillSilence(int64_t k);
  void finishFrameIntoSink();
  void analyse();
  void publish(bool silent);

  mutable std::mutex mu_;
  int rate_;
  int hop_;
  double fps_;
  double msPerSample_;
  detail::Onset on_;
  std::vector<float> env_;
  std::vector<float> pow_;
  int head_ = 0;
  int filled_ = 0;
  int64_t frames_ = 0;
  bool due_ = false;
  int since_ = 0;
  bool clockSet_ = false;
  double base_ = 0;
  int64_t vs_ = 0;
  int64_t lastEnd_ = 0;
  detail::TempoState tempo_;
  Estimate est_;
};

std::shared_ptr<Tracker> NewTracker(int sampleRate);

}  // namespace palimbrosa::beat

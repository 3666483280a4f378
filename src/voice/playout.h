// The playout buffer: the jitter buffer between the network and the 10 ms slots of party time.
// Frames go in as they arrive, with their party arrival time; each slot comes out at its party
// time as the frame captured one applied delay earlier, as silence, or as a short made-up
// continuation of the voice when its frame is missing.
//
// Around that core the buffer measures how late frames arrive and turns the measurements into
// its need: the delay this device would need to lose almost no frame. It plays with the party
// voice delay the host decided once one is known, with its own need before that, and changes
// the delay in use only in a pause of the singing or after a fixed wait, so that the voice does
// not jump in mid-phrase. Short bursts of lateness are recognised and left out of the need.
//
// Times are party milliseconds; a frame's lateness is its arrival time minus its stamp. Samples
// are 16-bit at 16 kHz, 160 to a frame.
//
// Threads: the listener's receive task pushes; its pump, or this PC's own output's audio
// thread, pulls and ticks; the karaoke side sets the party voice delay and reads. Every call
// takes the one lock for its whole run. All state is fixed arrays: nothing is allocated after
// the buffer is made, not even for a frame's decoded samples, which go straight into its slot.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>

namespace palimbrosa::voice {

// Counts since the playout was made; Reset keeps them.
struct PlayoutStats {
  int64_t Played = 0;           // frames taken from a slot
  int64_t Filled = 0;           // slots with no frame
  int64_t LateDropped = 0;      // frames dropped because they came or stayed too late
  int64_t Dup = 0;              // duplicate frames
  int64_t Raised = 0;           // pushes that raised the need
  int64_t Resyncs = 0;          // the expected stamp moved by whole slots
  int64_t CannotKeepUp = 0;     // late frames that would have needed more than 400 ms
  int64_t Concealed = 0;        // slots made up
  int64_t Adopted = 0;          // changes of the applied delay
  int64_t AdoptedInPause = 0;   // of those, made in a pause
  int64_t ResyncsSmoothed = 0;  // resyncs covered by concealment or a cross-fade
  int64_t SkippedFrames = 0;    // frames passed over by a lowering or a re-lock
  int64_t Relocked = 0;         // re-locks to an off-grid stamp
  int64_t Bursts = 0;           // lateness bursts taken as a loss
  int64_t BurstBlocks = 0;      // their blocks left out of the histogram
  int64_t CoveredBursts = 0;    // blocks that extended the last real episode
};

// What one pull put out.
struct PlayoutPull {
  bool sound = false;      // out holds sound; else out is silence and may hold anything
  bool hadFrame = false;   // a frame was taken from a slot
  uint32_t stamp = 0;      // that frame's stamp, 0 without one
  bool concealed = false;  // the sound was made up to cover a missing frame
  bool probe = false;      // the played frame's probe mark (the last played one's when concealed)
  int64_t delay = 0;       // the applied delay the slot was taken with, ms
};

class Playout {
 public:
  static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
  static constexpr int kSlots = 64;
  static constexpr int kBins = 100;
  static constexpr int kHistory = 480;   // 30 ms of what was put out
  static constexpr int kPitchMax = 240;  // the longest pitch period searched, samples
  static constexpr int kEventRing = 16;
  static constexpr int kHeldMax = 16;

  // rule 0: the need follows the recent worst lateness; 1: the need is a quantile of the
  // lateness histogram; 2 (anything else): as 1, plus burst episodes and spaced late events.
  // quantile is used only strictly between 0.5 and 1 (else 0.95), forget likewise (else 44/45).
  explicit Playout(int rule = 2, double quantile = 0.95, double forget = 44.0 / 45.0);

  // A frame that passed IsFrame, at its party arrival time.
  void Push(std::span<const uint8_t> frame, int64_t now);
  // Fills out (160 samples) for the slot at party time at.
  // audio thread (this PC's own output's, or the listener's pump): takes the playout lock, no
  // allocation.
  PlayoutPull PullAt(int64_t at, int16_t* out);
  // Once a second: rolls the lateness buckets and the histogram's blocks; the need follows them
  // (under rule 0 only down).
  // audio thread (as PullAt): takes the playout lock, no allocation.
  void Tick(int64_t now);
  // The party voice delay, kept within 0..400 ms, from party time at (negative = 0 = at once);
  // a pair equal to the last one given is ignored.
  void SetPartyDelayAt(int64_t ms, int64_t at);
  // The output's lead, kept within 0..1000 ms: frames must arrive that much earlier.
  void SetOutputLatencyMs(int64_t ms);
  // Forgets everything but the rule, the output latency and the statistics.
  void Reset();

  int64_t NeedMs() const;
  // The delay in use (once one is applied, under rules 1 and 2), else the wanted delay.
  int64_t DelayMs() const;
  // The party voice delay when one is known, else the need; within 30..400.
  int64_t WantedMs() const;
  int64_t PartyDelayMs() const;
  bool HasMeasured() const;
  // The average, the worst of the last 2 to 4 s and the steady (75th percentile) lateness, in
  // whole ms; kUnset while not measured.
  int64_t LateAvgMs() const;
  int64_t LateMaxMs() const;
  int64_t LateSteadyMs() const;
  PlayoutStats Stats() const;

 private:
  struct Slot {
    std::array<int16_t, 160> pcm{};
    bool sound = false;  // pcm holds the frame's samples; a silence frame has none
    uint32_t stamp = 0;
    uint16_t seq = 0;
    bool used = false;
    bool probe = false;
  };

  // Each of these runs under mu.
  void clear();
  int64_t wanted() const;
  void noteLate(int64_t late, int64_t now);
  void rollLateBuckets(int64_t now);
  int64_t lateCap() const;
  int quantileBin(double q) const;
  int64_t quantileNeed(int64_t now);
  void rollBlocks(int64_t now);
  void closeBlock(int64_t t);
  void addBlock(int64_t m);
  void adopt(int64_t at);
  bool inPause(int64_t w) const;
  PlayoutPull silence(int64_t delay);
  PlayoutPull concealed(int16_t* out, int64_t delay);
  void crossFadeIn(int16_t* out);
  void prime();
  void remember(const int16_t* out);

  mutable std::mutex mu;

  // Rule and tunables.
  int rule;
  double quantile;
  double forget;
  static constexpr int64_t raiseWaitMs = 5000;
  static constexpr int64_t lowerWaitMs = 8000;
  static constexpr int urgentEvents = 3;
  static constexpr int64_t lateCapMs = 150;
  static constexpr int64_t lateSteadyMs = 100;
  static constexpr int64_t peakOverMs = 60;
  static constexpr int64_t episodeMaxMs = 2500;
  static constexpr int64_t peakRepeatMs = 20000;
  static constexpr int64_t urgentSpreadMs = 2000;
  static constexpr double repeatRefQ = 0.5;

  std::array<Slot, kSlots> slots{};

  // Delay.
  int64_t needMs = 60;
  int64_t partyDelayMs = 0;        // 0 = none known
  int64_t partyDelayAt = 0;        // from when it applies; 0 = at once
  int64_t partyDelayAtAsSent = 0;  // as last given, to see repeats
  int64_t appliedMs = 0;           // 0 = none yet
  int64_t wantSince = kUnset;
  int64_t outLatencyMs = 0;
  int32_t singerHash = 0;

  // Lateness: the largest of the current and the previous 2 s bucket, the average and the
  // steady lateness (-1 = none).
  int64_t lateMaxA = kUnset;
  int64_t lateMaxB = kUnset;
  int64_t lateBucketAt = -1;
  double lateEma = -1;
  double lateMed = -1;

  // Histogram: bin i weighs the 500 ms blocks whose largest lateness was 5i..5i+4 ms.
  std::array<double, kBins> hist{};
  int64_t blocks = 0;
  int64_t blockAt = kUnset;
  int64_t blockMax = kUnset;

  // Urgency: the largest lateness of the current and the previous 5 s bucket, and the times of
  // the most recent counted late events.
  int64_t urgMaxA = kUnset;
  int64_t urgMaxB = kUnset;
  int64_t urgBucketAt = kUnset;
  std::array<int64_t, kEventRing> lateEvents{};
  int lateEventsN = 0;
  int lateEventsHead = 0;
  bool inLateRun = false;
  int64_t lastCountedEvent = kUnset;

  // Burst episodes.
  bool epActive = false;
  bool epReal = false;
  bool lastEpReal = false;
  int64_t epStart = kUnset;
  int64_t epLast = kUnset;
  int64_t lastEpEnd = kUnset;
  std::array<int64_t, kHeldMax> epHeld{};
  int epN = 0;
  int64_t epHeldCount = 0;

  // Playing.
  bool measured = false;
  bool locked = false;
  uint32_t nextStamp = 0;
  int32_t silentRun = 2;
  std::array<int16_t, kHistory> history{};
  int concealRun = 0;
  int concealPeriod = 160;
  int concealPhase = 0;
  std::array<int16_t, kPitchMax> pitchBuf{};
  bool lastOutVoiced = false;
  bool lastProbe = false;
  bool afterHole = false;

  PlayoutStats st;
};

// A new playout of the rule, quantile and forgetting factor, read as the constructor reads them;
// the listener asks for 2, 0.95 and 44/45.
std::unique_ptr<Playout> newPlayoutRule(int rule, double quantile, double forget);

namespace detail {

// The pitch period, in samples at 16 kHz (40..240), of the last 160 of kHistory samples: the lag
// that correlates best with them, 160 for a quiet or unpitched history.
int PitchPeriod(const int16_t* history);

// The first 40 samples of out rise linearly from nothing (2.5 ms).
void FadeIn(int16_t* out);

}  // namespace detail

}  // namespace palimbrosa::voice

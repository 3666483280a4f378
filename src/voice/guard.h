// The howl guard: every 10 ms it looks at the microphone's spectrum for a tone that behaves like
// feedback (a narrow line growing steadily, or a loud tone that has taken over the sound) and
// never acts on suspicion alone. It tests: a narrow cut at the tone (and, for a loud tone, the
// whole voice 6 dB down), then it watches whether the tone falls exactly one loop delay later,
// as only the room's echo of the voice can. A proof keeps the cut and lowers the level stage's
// ceiling; a refusal leaves the tone alone for a while; a test that cannot tell may count as half
// a proof. Also the start ceiling a new singer gets from the number of speakers in the room.
//
// Levels are dB relative to a full-scale sine (a sine of amplitude 32768 at a bin centre reads
// about 0 dB), always through jlog10. Times are the capture chain's mono milliseconds.
//
// Threads: the capture chain calls the guard under the voice sender's lock; OnLine only queues.
// Everything is sized at construction: an ordinary frame allocates nothing, only the end of a
// test builds its line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "voice/fft.h"
#include "voice/level.h"
#include "voice/notch.h"

namespace palimbrosa::voice {

// Every knob of the guard, with the only values used.
struct GuardTuning {
  double PnprDb = 15;         // a line stands this far above its neighbours 4..8 bins away
  double LineMinDb = -70;     // a line's bin is at least this loud
  double FloorMarginDb = 10;  // a candidate stands this far above the gate's floor
  int WarmupMs = 1500;        // no test in the guard's first 1500 ms
  int EstablishMs = 50;       // a line lasts this long beyond the grow window before a grow test
  int GrowWindowMs = 200;     // growth is fitted over this window
  double GrowDb = 4;          // the fitted rise over the grow window
  double FitDb = 1;           // the RMS deviation from the fitted line at most
  double FreqHoldHz = 8;      // a growing line wanders at most this much
  double LoudShare = 0.3;     // a loud frame's strongest 5-bin region holds this share of power
  double LoudDuty = 0.7;      // the share of the loud window that holds the same loud tone
  double LoudFreqHz = 30;     // the same loud tone: within half a bin plus this
  double LoudDb = -30;        // a loud candidate reaches this after the level stage's gain
  double LoudPhprDb = 15;     // a young loud candidate stands this far over twice and half its
                              // frequency
  int LoudWindowMs = 500;     // the loud duty window
  int OldLoudMs = 1500;       // loud at one frequency this long: tested without further questions
  double EmergeDb = 10;       // emergence: above the tone's lowest point in the history
  double StepDb = 12;         // emergence: no rise of more than this within 10 frames
  double TestDb = -12;        // depth of the test cut
  double KeepDb = -12;        // depth of a cut kept after a proof
  double CutQ = 16;           // Q of every cut
  double LoudDuckDb = -6;     // the whole voice during a loud test
  int EvalMs = 160;           // a test is judged this long after its loop delay
  int OnsetMs = 80;           // the fall begins by the loop delay + this
  int CoincideMs = 40;        // the rest of the sound moving this close to the onset spoils a proof
  int EvidenceNeeded = 2;     // half-proofs at one frequency that prove a howl
  int EvidenceMs = 15000;     // a half-proof is forgotten after this
  int EvidenceGapMs = 2000;   // half-proofs closer together count once
  int SourceHoldMs = 3000;    // a refused tone's bins wait this long
  int GainLookBackMs = 2500;  // a loud test's howl gain: the largest gain of this look-back
  double EarlyDb = 3;         // a fall before the cut can have acted: "fell early"
  double AbruptDb = 8;        // a drop within two trace points: "abrupt"
  double ConfirmDb = 8;       // a grow proof's fall, and the shrink of the line's lead
  double WeakDb = 4.5;        // a grow test's fall below this: "fell a little"
  double NoEffectDb = 3;      // a fall below this: not feedback
  double RestDb = 6;          // the rest of the sound stays within this of its start
  double FluxDb = 5;          // and its shape changes by at most this (mean dB)
  double EvidenceHz = 200;    // half-proofs this close count as one frequency
  double LoudConfirmDb = 6;   // a loud test's fall that proves a howl
  double CeilStepDb = 6;      // a proof: the howl's gain less this, at most twice this down
  bool OnsetFromPeak = true;  // the onset is sought after the trace's highest point before the cut
                              // acts
  int SmoothFrames = 1;       // the trace is averaged over this many points (2 for a long loop)
  bool EarlyAtEffect = false;  // "fell early" on the mean of the last three points before the
                               // cut acts (a long loop always)
  int LongLoopMs = 200;        // a loop delay at or above this is long (0 = never)
};

constexpr GuardTuning DefaultGuardTuning() {
  return GuardTuning{};
}

// How the guard's tests ended, by index into GuardCounts::Endings.
enum GuardEnding {
  kEndProven = 0,
  kEndProvenTwice,
  kEndNotFeedback,
  kEndVoiceStopped,
  kEndFellEarly,
  kEndWrongMoment,
  kEndAbrupt,
  kEndFellALittle,
  kEndRestMoved,
  kEndLoudFellALittle,
  kGuardEndings
};
inline constexpr std::array<std::string_view, kGuardEndings> kGuardEndingNames = {
    "proven",       "proven twice", "not feedback",  "voice stopped", "fell early",
    "wrong moment", "abrupt",       "fell a little", "rest moved",    "loud fell a little"};

struct GuardCounts {
  int Tests = 0;
  int Confirms = 0;
  int Refusals = 0;
  int Unknowns = 0;
  int LoudTests = 0;
  double LastConfirmHz = 0;
  double LastDropDb = 0;
  double LastTestGain = 0;
  double LastTestHz = 0;
  int64_t LastConfirmAt = 0;
  std::array<int, kGuardEndings> Endings{};

  // "tests 3: proven 1, not feedback 2": the endings that happened, in index order; empty when
  // no test has ended.
  std::string EndingsLine() const;
};

// The start ceiling of a new singer, dB in -6..0: lower the more devices play the voice aloud
// (a laptop counts 3.2 phones; negative counts as 0).
double StartCeilingDb(int phones, int laptops);
// The karaoke side's log line for it: "🎤 the voice starts at -1.0 dB: 5 phone(s) and ...".
std::string StartCeilingNote(int phones, int laptops, double db);

class FeedbackGuard {
 public:
  static constexpr int kFftSize = 512;
  static constexpr int kBins = kFftSize / 2 + 1;
  static constexpr int kHistory = 64;  // spectra held
  static constexpr int kGainFrames = 300;
  static constexpr int kTracePoints = 60;
  static constexpr int kEvidenceSlots = 8;

  // A guard at rate over the capture chain's own cuts and level stage, which it tests with and
  // which must outlive it.
  FeedbackGuard(int rate, NotchBank& bank, Level& level);
  FeedbackGuard(const FeedbackGuard&) = delete;
  FeedbackGuard& operator=(const FeedbackGuard&) = delete;

  // The guard's log lines (a proof, a loud tone refused).
  std::function<void(const std::string&)> OnLine;

  // One 10 ms frame of n samples as captured, before any gain: whether it carries voice, its
  // mono time, the level stage's gain now and the gate's noise floor (RMS).
  // audio thread (the capture chain's, under the sender's lock): no allocation but a test's line.
  void Analyze(const int16_t* samples, int n, bool voiced, int64_t now, double gain,
               double floorRms);

  // The loop delay a new test expects its fall after; the chain keeps it at most 400 ms.
  void SetLoopDelayMs(int ms) { loopDelayMs = ms; }
  int LoopDelayMs() const { return loopDelayMs; }
  // What the chain multiplies a voiced frame by while below 1: the duck of a loud test.
  double Duck() const { return duck; }
  bool Testing() const { return testing; }
  // The loop delay the running (or last) test started with.
  int TestDelayMs() const { return testDelayMs; }
  const GuardCounts& Counts() const { return c; }

  // The newest spectrum: the power of each bin, and the same in dB.
  const std::vector<double>& Power() const { return pw; }
  const double* SpectrumDb() const { return histRow(0); }

 private:
  // The spectrum `back` frames before the newest (0 = the newest), and its line frequencies.
  double* histRow(int back) { return &hist[slot(back) * kBins]; }
  const double* histRow(int back) const { return &hist[slot(back) * kBins]; }
  const double* fRow(int back) const { return &fHist[slot(back) * kBins]; }
  int slot(int back) const { return ((head - back) % kHistory + kHistory) % kHistory; }

  // Analyze's steps.
  void findLoudBin(double total);
  void followLoudTone(int64_t now);
  void findLines();
  void stepDuck();
  void maybeStart(bool voiced, int64_t now, double gainDb, double floorDb);

  // Candidates.
  int loudCandidate(int64_t now, double gainDb, double floorDb) const;
  int growCandidate(int64_t now, double floorDb) const;
  bool emerged(int bin) const;
  bool harmonicFree(int bin) const;
  bool holdsFrequency(int bin, int w) const;
  bool growsSteadily(int bin, int w) const;
  bool keptCutNear(double hz, double bins) const;

  // Levels of bin b over the newest m spectra.
  double lineLevel(int b, int m) const;
  double regionLevel(int b, int m) const;
  double restLevel(int b, int m) const;
  void restShape(int b, int m, std::vector<double>& shape) const;
  double shapeFlux(const std::vector<double>& s0, const std::vector<double>& s1) const;

  // A test: start, one frame of it, the verdicts and the endings (guard_tests.cpp).
  void startTest(int bin, bool loud, int64_t now);
  void followTest(bool voiced, int64_t now);
  void judge(int64_t now);
  int halfProof(double hz, int64_t now);
  void clearHalfProofs(double hz);
  void endTest(GuardEnding ending, double drop, int64_t now);
  void holdBins(int bin, int64_t until);

  const GuardTuning T = DefaultGuardTuning();
  int rate;
  NotchBank& bank;
  Level& level;
  Fft fft;

  std::vector<double> win, hann, re, im;
  std::vector<double> pw;
  std::vector<double> hist;   // kHistory x kBins, dB
  std::vector<double> fHist;  // kHistory x kBins, a line's interpolated Hz or 0
  std::vector<double> histTotal;
  std::vector<char> histSent;
  std::vector<int> loudBin;
  std::vector<double> gainRing;
  int gainHead = -1;
  int gainFilled = 0;

  double loudSinceHz = -1;
  int64_t loudSince = -1;
  int64_t loudLastAt = -1;
  int head = -1;
  int filled = 0;

  std::vector<int> track, trackPrev;
  std::vector<int64_t> sourceUntil;
  int kLo = 0;
  int kHi = 0;
  int shapeLo = 0;

  int loopDelayMs = 60;
  int64_t firstAt = -1;

  bool testing = false;
  bool testLoud = false;
  int testBin = -1;
  int testSlot = -1;
  int64_t testAt = 0;
  int64_t lastTestAt = -1000000;
  double testPeak = 0;
  double testB0 = 0;
  double testGain = 0;
  double testHz = 0;
  int testDelayMs = 60;
  int64_t onsetAt = 0;

  double duck = 1;
  double duckTarget = 1;

  std::vector<double> shape0, shapeNow;

  std::array<double, kTracePoints> tLine{}, tRest{}, tFlux{}, tY{};
  std::array<int64_t, kTracePoints> tTime{};
  int tN = 0;

  std::array<double, kEvidenceSlots> evHz{};
  std::array<int64_t, kEvidenceSlots> evAt{};
  std::array<int, kEvidenceSlots> evN{};

  // Room for the emergence test's levels, so a frame allocates nothing.
  mutable std::array<double, kHistory> scratchLevel{}, scratchMean{};

  GuardCounts c;
};

namespace detail {
// The frequency of the spectral line at bin k of a dB spectrum, between its bins by a parabola
// through k - 1, k and k + 1 (at most half a bin either way).
double interp(const double* db, int k, int rate);
}  // namespace detail

}  // namespace palimbrosa::voice

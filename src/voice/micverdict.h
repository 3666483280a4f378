// The judge of the one-tap mic check: is the microphone heard, and is the voice loud enough for
// the ceiling it would get in this room? It learns the room through a voice gate of its own,
// follows the voice's level and the clipped frames, and judges a take (a window of the check's
// frames) or the running sound. Levels are RMS in 16-bit sample units, times ms.
//
// Threads: any; every method takes the judge's own lock, so the page's meter may be read from
// one task while another feeds frames.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "voice/gate.h"

namespace palimbrosa::voice {

// Verdicts, shared with the page.
enum MicVerdictKind : int {
  kMicWaiting = 0,
  kMicNoSound = 1,
  kMicTooQuiet = 2,  // too quiet for the room's ceiling
  kMicGood = 3,
  kMicTooLoud = 4,  // clipping
};

// "waiting", "no sound", "too quiet for the room", "good", "too loud (clipping)"; "" otherwise.
std::string_view MicVerdictWords(int verdict);

// The meter position (0..1 on a -60..0 dBFS scale) from which a voice counts as good under a
// ceiling of ceilDb; about 0.617 (a voice from about -23 dBFS) for 0 dB.
double GoodFrom(double ceilDb);

// The meter position (0..1 on a -60..0 dBFS scale) of a sound of RMS rms; 0 at 1 or below.
double MicMeter(double rms);

// Whether a voice of RMS rms is too quiet for a ceiling of ceilDb: the gain the level stage would
// need beats the ceiling by more than 7 dB.
bool MicTooQuiet(double rms, double ceilDb);

class MicVerdict {
 public:
  // One 10 ms frame (160 samples at 16 kHz) stamped at.
  void Frame(std::span<const int16_t> samples, int64_t at);
  // Opens the take window at at; the frames from at on are the take.
  void BeginTake(int64_t at);
  // The take's verdict (1..4) under a ceiling of ceilDb; closes the take.
  int TakeVerdict(double ceilDb);
  // The last judged take in a few words for the log.
  std::string TakeSummary() const;
  // The running verdict (0..4) at at.
  int Verdict(int64_t at, double ceilDb) const;
  // The sound now on a -60..0 dBFS scale, 0..1.
  double Meter() const;
  // The gain the level stage would need to bring the voice to its target, dB; NaN before a
  // voiced frame.
  double NeedDb() const;
  // The voice's level in dBFS; NaN before a voiced frame.
  double VoiceDbfs() const;
  int VoicedFrames() const;
  int Frames() const;
  double Peak() const;

 private:
  static constexpr int64_t kNoClip = std::numeric_limits<int64_t>::min();

  // Clipped frames of the ring stamped within the second up to at and not before from.
  int clipsWithinLocked(int64_t at, int64_t from) const;

  mutable std::mutex mu;
  Gate gate;
  double level = -1;  // smoothed RMS of voiced frames
  double now = 0;     // smoothed RMS of all frames
  int64_t startedAt = -1;
  int64_t lastSignalAt = -1;
  int64_t lastVoiceAt = -1;
  std::array<int64_t, 3> clipAt = {kNoClip, kNoClip, kNoClip};
  int clipIdx = 0;
  int voicedFrames = 0;
  int frames = 0;
  double peak = 0;
  int64_t takeFrom = -1;
  bool takeSignal = false;
  int takeClipMax = 0;
  double takeSumSq = 0;
  int takeVoiced = 0;
  double lastTakeDbfs = std::numeric_limits<double>::quiet_NaN();
  int lastTakeVoiced = 0;
  int lastTakeClips = 0;
};

}  // namespace palimbrosa::voice

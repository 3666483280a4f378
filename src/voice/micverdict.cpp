/*
 * Each frame updates smoothed levels, the gate and a small ring of clip times, and between
 * BeginTake and TakeVerdict it also gathers figures for that window alone. Verdict judges the
 * running state, while TakeVerdict closes the window, stores its figures for TakeSummary and
 * judges them. Both test for no sound first, then clipping, then loudness through MicTooQuiet.
 * MicVerdict's public methods lock one non-recursive mutex, so code holding it must call only
 * helpers that do not lock.
 */
#include "voice/micverdict.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "jrt/voicemath.h"

namespace palimbrosa::voice {

namespace {
constexpr double kMicTarget = 5200;  // the level stage's target RMS, about -16 dBFS
constexpr double kMicFullScale = 32768;
constexpr double kMicSignalRms = 60;  // quieter than this is no sound at all
constexpr int kMicClipAt = 32000;     // a sample this large clips
constexpr int kMicClipsTooLoud = 3;   // clipped frames within a second that make "too loud"
constexpr int64_t kMicClipWindowMs = 1000;
constexpr int64_t kMicSilentMs = 3000;               // this long without a signal is no sound
const double kMicGoodMargin = std::pow(10.0, 0.35);  // +7 dB
const double kMicTakeMargin = std::pow(10.0, 0.2);   // +4 dB over the gate's floor

double micDbfs(double rms) {
  return 20 * jrt::jlog10(rms / kMicFullScale);
}
}  // namespace

bool MicTooQuiet(double rms, double ceilDb) {
  // With a ceiling of 0 dB this is true below an RMS of about 2323, since 5200 / 2323 is about
  // 2.24; a ceiling of 6 dB roughly halves that limit.
  return kMicTarget / rms > std::pow(10.0, ceilDb / 20) * kMicGoodMargin;
}

double MicMeter(double rms) {
  return rms <= 1 ? 0 : std::clamp((micDbfs(rms) + 60) / 60, 0.0, 1.0);
}

std::string_view MicVerdictWords(int verdict) {
  switch (verdict) {
    case kMicWaiting:
      return "waiting";
    case kMicNoSound:
      return "no sound";
    case kMicTooQuiet:
      return "too quiet for the room";
    case kMicGood:
      return "good";
    case kMicTooLoud:
      return "too loud (clipping)";
    default:
      return "";
  }
}

double GoodFrom(double ceilDb) {
  return std::clamp((micDbfs(kMicTarget) - ceilDb - 7 + 60) / 60, 0.0, 1.0);
}

void MicVerdict::Frame(std::span<const int16_t> samples, int64_t at) {
  std::lock_guard lock(mu);
  if (frames == 0) startedAt = at;
  frames++;
  double rms = BlockRms(samples);
  now = now <= 0 ? rms : now + 0.3 * (rms - now);
  if (rms > kMicSignalRms) lastSignalAt = at;

  bool clipped = false;
  for (int16_t x : samples) {
    int mag = std::abs(int{x});
    peak = std::max(peak, double(mag));
    if (mag >= kMicClipAt) clipped = true;
  }
  if (clipped) {
    // A frame takes one entry however many of its samples clip. The ring holds three times, so a
    // count can just reach kMicClipsTooLoud; raising that limit needs a larger ring.
    clipAt[static_cast<size_t>(clipIdx)] = at;
    clipIdx = (clipIdx + 1) % static_cast<int>(clipAt.size());
  }

  bool voiced = gate.Judge(samples, at);
  if (voiced) {
    voicedFrames++;
    lastVoiceAt = at;
    level = level < 0 ? rms : level + 0.1 * (rms - level);
  }

  if (takeFrom < 0 || at < takeFrom) return;
  if (rms > kMicSignalRms) takeSignal = true;
  // This frame's clip is already in the ring and counts too. The maximum is kept because later
  // clips overwrite older ones before the take is judged.
  if (clipped) takeClipMax = std::max(takeClipMax, clipsWithinLocked(at, takeFrom));
  if (voiced && rms >= kMicSignalRms && rms >= gate.FloorRms() * kMicTakeMargin) {
    takeSumSq += rms * rms;
    takeVoiced++;
  }
}

int MicVerdict::clipsWithinLocked(int64_t at, int64_t from) const {
  int n = 0;
  for (int64_t t : clipAt) {
    // kNoClip must be ruled out first: it passes t >= from when from is kNoClip too, and at - t
    // would then overflow.
    if (t != kNoClip && t >= from && at - t <= kMicClipWindowMs) n++;
  }
  return n;
}

void MicVerdict::BeginTake(int64_t at) {
  std::lock_guard lock(mu);
  takeFrom = at;
  takeSignal = false;
  takeClipMax = 0;
  takeSumSq = 0;
  takeVoiced = 0;
}

int MicVerdict::TakeVerdict(double ceilDb) {
  std::lock_guard lock(mu);
  // This averages power, not amplitude: voiced frames of 3000 and 4000 give about 3536.
  double voice = takeVoiced > 0 ? std::sqrt(takeSumSq / takeVoiced) : -1;
  takeFrom = -1;
  lastTakeDbfs = voice > 0 ? micDbfs(voice) : std::numeric_limits<double>::quiet_NaN();
  lastTakeVoiced = takeVoiced;
  lastTakeClips = takeClipMax;
  if (!takeSignal) return kMicNoSound;
  if (takeClipMax >= kMicClipsTooLoud) return kMicTooLoud;
  // voice is -1 when there was sound but no frame counted as voice, and that is judged too quiet.
  if (voice <= 0 || MicTooQuiet(voice, ceilDb)) return kMicTooQuiet;
  return kMicGood;
}

std::string MicVerdict::TakeSummary() const {
  std::lock_guard lock(mu);
  if (lastTakeVoiced == 0 && std::isnan(lastTakeDbfs) && lastTakeClips == 0)
    return "take: no voiced frame";
  std::string voice =
      std::isnan(lastTakeDbfs) ? "none" : jrt::jfmt(1, false, lastTakeDbfs) + " dBFS";
  return "take: voice " + voice + " over " + std::to_string(lastTakeVoiced) +
         " voiced frames, most clipped frames in a second " + std::to_string(lastTakeClips);
}

int MicVerdict::Verdict(int64_t at, double ceilDb) const {
  std::lock_guard lock(mu);
  if (frames == 0) return kMicWaiting;
  // Until a first signal the three seconds run from the first frame: silence from 1000 on becomes
  // no sound at 4000.
  if (at - (lastSignalAt >= 0 ? lastSignalAt : startedAt) >= kMicSilentMs) return kMicNoSound;
  if (clipsWithinLocked(at, kNoClip) >= kMicClipsTooLoud) return kMicTooLoud;
  if (level <= 0) return kMicWaiting;
  return MicTooQuiet(level, ceilDb) ? kMicTooQuiet : kMicGood;
}

double MicVerdict::Meter() const {
  std::lock_guard lock(mu);
  return MicMeter(now);
}

double MicVerdict::NeedDb() const {
  std::lock_guard lock(mu);
  if (level <= 0) return std::numeric_limits<double>::quiet_NaN();
  // The result is negative for a voice above the target: a level of 2600 gives about +6 dB, 10400
  // about -6 dB.
  return 20 * jrt::jlog10(kMicTarget / level);
}

double MicVerdict::VoiceDbfs() const {
  std::lock_guard lock(mu);
  if (level <= 0) return std::numeric_limits<double>::quiet_NaN();
  return micDbfs(level);
}

int MicVerdict::VoicedFrames() const {
  std::lock_guard lock(mu);
  return voicedFrames;
}

int MicVerdict::Frames() const {
  std::lock_guard lock(mu);
  return frames;
}

double MicVerdict::Peak() const {
  std::lock_guard lock(mu);
  return peak;
}

}  // namespace palimbrosa::voice

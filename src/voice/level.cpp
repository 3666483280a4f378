/*
 * Brings each voiced frame toward a target loudness and limits every sample it writes. Process
 * measures the frame's RMS, smooths it, steers the gain within the ceiling and then hands over to
 * Apply, which can also run alone with the gain as it stands. The trim and the ceiling set the
 * bounds that the next Process works within.
 */
#include "voice/level.h"

#include <algorithm>
#include <cmath>

#include "jrt/numbers.h"
#include "jrt/voicemath.h"

namespace palimbrosa::voice {

namespace {
constexpr double kLimitKnee = 22000;
constexpr double kLimitKneeRoom = 10000;  // what the knee may add: the output stays under 32000
constexpr double kLevelTargetRms = 5200;
constexpr double kMeterFullRms = 7800;

double rmsOfFrame(const int16_t* samples, int n) {
  if (n < 1) return 0;
  double sum = 0;
  for (int i = 0; i < n; ++i)
    sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / n);
}
}  // namespace

int16_t Limit(double x) {
  double m = std::abs(x);
  // The curve is continuous at the knee: 32000 becomes 22000 + 10000 x tanh(1), about 29616.
  if (m > kLimitKnee)
    x = std::copysign(kLimitKnee + kLimitKneeRoom * jrt::jtanh((m - kLimitKnee) / kLimitKneeRoom),
                      x);
  // RoundD reads NaN as 0, so no gain can make a sample of nothing.
  return static_cast<int16_t>(jrt::RoundD(std::clamp(x, -32768.0, 32767.0)));
}

float screenLevel(const int16_t* samples, int n, bool voiced, float previous) {
  if (!voiced) return previous * 0.8f;
  return static_cast<float>(0.4 * std::min(1.0, rmsOfFrame(samples, n) / kMeterFullRms) +
                            0.6 * previous);
}

void Level::Reset() {
  gain = 1;
  level = -1;
  lastAt = -1;
  ceiling = kTopCeiling;
  frozen = false;
  limited = false;
  farUnder = false;
}

void Level::SetTrim(double db) {
  db = std::isnan(db) ? 0 : std::clamp(db, -12.0, 6.0);
  target = kLevelTargetRms * std::pow(10.0, db / 20);
  minGain = 0.5 * std::pow(10.0, std::min(0.0, db) / 20);
}

void Level::SetCeiling(double x) {
  // A trim of -12 dB puts minGain near 0.126, below 0.25, and the ceiling may then go that low
  // too.
  double lowest = std::min(minGain, 0.25);
  ceiling = std::isnan(x) || x < lowest ? lowest : std::min(x, kTopCeiling);
  if (gain > ceiling) gain = ceiling;
}

void Level::Process(int16_t* samples, int n, int64_t now) {
  double rms = rmsOfFrame(samples, n);
  level = level < 0 ? rms : level + 0.1 * (rms - level);
  int64_t dt = lastAt < 0 ? 10 : std::clamp<int64_t>(now - lastAt, 0, 100);
  lastAt = now;
  if (level > 1) {
    double wanted = target / level;
    // Both flags are updated even while the gain is frozen.
    limited = wanted > 1.12 * ceiling;
    farUnder = wanted > std::pow(10.0, 0.35) * ceiling;
    double aim = std::min(std::max(wanted, minGain), ceiling);
    if (!frozen) {
      if (aim > gain) {
        // For a 10 ms frame this is 0.12 dB, a factor of about 1.014; dt is capped at 100 ms, so a
        // long pause allows 1.2 dB at most.
        gain = std::min(aim, gain * std::pow(10.0, 12.0 * dt / 1000 / 20));
      } else if (aim < gain) {
        gain = std::max(aim, gain * std::pow(10.0, -60.0 * dt / 1000 / 20));
      }
    }
  }
  Apply(samples, n);
}

void Level::Apply(int16_t* samples, int n) const {
  for (int i = 0; i < n; ++i)
    samples[i] = Limit(gain * samples[i]);
}

}  // namespace palimbrosa::voice

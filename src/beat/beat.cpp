/*
 * Turns stamped chunks of mono samples into a running beat estimate. Push ties the stamps to a
 * sample count, fills gaps with silence and feeds the onset detector, whose frames addFrame stores
 * in two rings, one of onset strength and one of power. When enough frames have come, analyse
 * cleans a copy of the strengths and hands it to the tempo state, and publish writes the outcome
 * to est_, which EstimateAt copies out. Push, Reset and EstimateAt take the mutex; the private
 * methods take no lock themselves.
 */
#include "beat/beat.h"

#include <algorithm>
#include <cmath>

namespace palimbrosa::beat {

namespace {

int checkedRate(int rate) {
  return rate >= 8000 && rate <= 384000 ? rate : 48000;
}

// About eight seconds of frames: 48000 Hz has a hop of 480 and 800 frames, while 11025 Hz has a
// hop of 110 and 802.
int ringLength(int rate) {
  const int hop = rate / 100;
  return static_cast<int>(std::round(static_cast<double>(rate) / hop * 8));
}

// total is a sum of n mean squares: 100 frames adding up to 0.001 average 1e-5, which is -50 dB.
double toDb(int n, double total) {
  if (n <= 0 || total <= 0) return -120;
  const double db = 10 * std::log10(total / n);
  return db < -120 ? -120 : db;
}

// A frame is silent below -50 dBFS, compared as the ring stores it.
bool silentPower(float meanSquare) {
  return meanSquare < 1e-5f;
}

}  // namespace

// Members initialise in the order of their declaration, and the later ones are computed from
// rate_, hop_ and fps_, so that order must stay.
Tracker::Tracker(int sampleRate)
    : rate_(checkedRate(sampleRate)),
      hop_(rate_ / 100),
      fps_(static_cast<double>(rate_) / hop_),
      msPerSample_(1000.0 / rate_),
      on_(rate_, hop_),
      env_(ringLength(rate_)),
      pow_(ringLength(rate_)),
      tempo_(ringLength(rate_), fps_) {
  resetLocked();
}

std::shared_ptr<Tracker> NewTracker(int sampleRate) {
  return std::make_shared<Tracker>(sampleRate);
}

void Tracker::Reset() {
  std::lock_guard lock(mu_);
  resetLocked();
}

void Tracker::resetLocked() {
  on_.Reset();
  std::fill(env_.begin(), env_.end(), 0.0f);
  std::fill(pow_.begin(), pow_.end(), 0.0f);
  head_ = filled_ = since_ = 0;
  frames_ = vs_ = lastEnd_ = 0;
  due_ = clockSet_ = false;
  base_ = 0;
  tempo_.Clear();
  est_ = Estimate{};
}

Estimate Tracker::EstimateAt(int64_t now) const {
  std::lock_guard lock(mu_);
  Estimate e = est_;
  if (clockSet_ && now - lastEnd_ > 1000) e.OK = false;
  return e;
}

void Tracker::Push(const float* samples, size_t n, int64_t at) {
  std::lock_guard lock(mu_);
  const double p = msPerSample_;
  // The stamp belongs to the last sample, so the first lies n - 1 samples earlier. For an empty
  // chunk this gives one sample after at, and the gap below then covers everything up to at.
  const double first = static_cast<double>(at) - (static_cast<double>(n) - 1) * p;
  if (clockSet_) {
    // base_ is the clock time of sample 0 and vs_ the samples counted so far, so gap is how far
    // the chunk starts from where the stream should go on. Between -150 and 100 ms it counts as
    // jitter and is left to the slow pull below.
    const double gap = first - (base_ + static_cast<double>(vs_) * p);
    if (gap > 100) {
      fillSilence(static_cast<int64_t>(std::trunc(gap / p)));
      base_ = first - static_cast<double>(vs_) * p;
    } else if (gap < -150) {
      // A clock that jumped back only moves the mapping; no samples are taken out.
      base_ = first - static_cast<double>(vs_) * p;
    }
  } else {
    if (n == 0) return;
    clockSet_ = true;
    base_ = first - static_cast<double>(vs_) * p;
  }
  lastEnd_ = std::max(lastEnd_, at);
  if (n > 0) {
    on_.Feed(samples, n, [this](detail::Frame f) { addFrame(f.strength, f.meanSquare); });
    vs_ += static_cast<int64_t>(n);
    // Pulled gently toward this chunk, so jitter in the stamps averages out.
    base_ += 0.05 * ((static_cast<double>(at) - static_cast<double>(vs_ - 1) * p) - base_);
  }
  // Frames only mark an analysis as due. It runs here, once per Push, after base_ and vs_ have
  // taken in the whole chunk.
  if (due_) {
    due_ = false;
    analyse();
  }
}

void Tracker::addFrame(double strength, double meanSquare) {
  env_[head_] = static_cast<float>(strength);
  pow_[head_] = static_cast<float>(meanSquare);
  const int len = static_cast<int>(env_.size());
  head_ = (head_ + 1) % len;
  filled_ = std::min(filled_ + 1, len);
  frames_++;
  if (++since_ == tempo_.analyseEvery) {
    since_ = 0;
    due_ = true;
  }
}

void Tracker::finishFrameIntoSink() {
  const detail::Frame f = on_.Finish();
  addFrame(f.strength, f.meanSquare);
}

// Advances the stream by k silent samples, keeping vs_ equal to frames_ * hop_ + inFrame. With a
// hop of 480, 100 samples in the frame and k = 1000, 380 end that frame, 480 make a whole one and
// 140 start the next.
void Tracker::fillSilence(int64_t k) {
  if (k <= 0) return;
  int64_t rest = k;
  if (on_.inFrame > 0) {
    const int lacks = hop_ - on_.inFrame;
    if (k < lacks) {
      on_.inFrame += static_cast<int>(k);
      vs_ += k;
      return;
    }
    rest = k - lacks;
    finishFrameIntoSink();
  }
  const int64_t whole = rest / hop_;
  // However long the gap, the detector's history and the analysis schedule need no more than
  // one ring and the moving average's length.
  const int64_t produced = std::min<int64_t>(static_cast<int64_t>(env_.size()) + 16, whole);
  for (int64_t i = 0; i < produced; i++) {
    on_.energy.fill(0);
    on_.sq = 0;
    finishFrameIntoSink();
  }
  // Frames that were not produced still count, or beat times worked out from frames_ would fall
  // behind the sample clock.
  frames_ += whole - produced;
  on_.inFrame = static_cast<int>(rest % hop_);
  for (detail::Biquad& b : on_.filt)
    b.z1 = b.z2 = 0;
  vs_ += k;
}

void Tracker::analyse() {
  detail::TempoState& t = tempo_;
  const int len = static_cast<int>(env_.size());
  const int count = filled_;
  // With 800 slots, a full ring and head_ at 5 start at slot 5; with only 5 frames filled the
  // start is slot 0.
  const int oldest = (head_ - count + len) % len;
  const auto at = [&](int k) { return (oldest + k) % len; };

  double shortSum = 0, longSum = 0;
  const int shortN = std::min(count, static_cast<int>(fps_));
  for (int k = count - 1; k >= 0; k--) {
    longSum += pow_[at(k)];
    if (k >= count - shortN) shortSum += pow_[at(k)];
  }
  const double shortDb = toDb(shortN, shortSum), longDb = toDb(count, longSum);
  // Set before the early returns, so the level is known before there is any tempo.
  est_.LevelDb = shortDb;
  if (count < t.firstFrames) return;
  if (longDb < -50 && count == len) {
    t.Clear();
    publish(false);
    return;
  }
  const bool silent = shortDb < -50 || longDb < -50;
  for (int k = 0; k < count; k++)
    t.x[k] = env_[at(k)];

  // Short pauses inside the music stay in the correlation; long ones leave it, and the first
  // attack after one is no beat.
  int n = 0, j = 0, runStart = -1;
  // k goes one past the end so that a silent run reaching the newest frame is closed too. n counts
  // loud frames and short pauses, j loud frames only.
  for (int k = 0; k <= count; k++) {
    if (k < count && silentPower(pow_[at(k)])) {
      if (runStart < 0) runStart = k;
      continue;
    }
    if (runStart >= 0) {
      const int r = k - runStart;
      const bool shortPause = r <= t.lagMax;
      for (int i = runStart; i < k; i++)
        t.counted[i] = shortPause ? 1 : 0;
      if (shortPause) {
        n += r;
      } else {
        for (int i = k; i < k + 3 && i < count; i++)
          t.x[i] = 0;
      }
      runStart = -1;
    }
    if (k < count) {
      t.counted[k] = 1;
      n++;
      j++;
    }
  }
  // A held tempo is followed on half the material needed to find a first one. Too little halves
  // the confidence instead of dropping the tempo at once.
  if (j == 0 || n < t.firstFrames / 2 || (!t.have && n < t.firstFrames)) {
    t.conf *= 0.5;
    publish(silent);
    return;
  }
  if (count >= 3) {
    // In place, from a sliding copy of the five values before smoothing.
    double w[5];
    for (int d = -2; d <= 2; d++)
      w[d + 2] = t.x[std::clamp(d, 0, count - 1)];
    // Weights 1, 4, 6, 4, 1 over 16. The window moves on after each write, so the next value to
    // fetch is k + 3, which has not been overwritten yet.
    for (int k = 0; k < count; k++) {
      t.x[k] = (w[0] + 4 * w[1] + 6 * w[2] + 4 * w[3] + w[4]) / 16;
      for (int d = 0; d < 4; d++)
        w[d] = w[d + 1];
      w[4] = t.x[std::min(k + 3, count - 1)];
    }
  }
  double sum = 0;
  for (int k = 0; k < count; k++)
    if (!silentPower(pow_[at(k)])) sum += t.x[k];
  // The mean is over loud frames alone, and j is not 0 after the check above. Silent frames become
  // 0, the new mean, and so add nothing to the correlation.
  const double mean = sum / j;
  for (int k = 0; k < count; k++)
    t.x[k] = silentPower(pow_[at(k)]) ? 0 : t.x[k] - mean;

  if (!t.Autocorrelate(count, n)) {
    t.conf *= 0.5;
    publish(silent);
    return;
  }
  const auto [lag, s] = t.BestLag();
  t.Follow(lag, s, detail::Confidence(t.Clarity(lag)));
  if (t.have) {
    // Moves halfway to the clarity at the held period: 0.4 against 0.8 gives 0.6.
    t.conf += 0.5 * (detail::Confidence(t.Clarity(t.period)) - t.conf);
    t.Phase(static_cast<double>(frames_ - 1));
  } else {
    t.conf *= 0.5;
  }
  publish(silent);
}

// Tempo and beat time are filled in even when OK is false. A confidence of 0.25 can keep OK but
// not gain it.
void Tracker::publish(bool silent) {
  detail::TempoState& t = tempo_;
  if (!t.have || silent)
    t.ok = false;
  else if (t.ok)
    t.ok = t.conf >= 0.2 && t.lost < 2;  // harder to gain than to keep
  else
    t.ok = t.conf >= 0.35 && t.phaseSet && t.steady >= 2;
  est_.OK = t.ok;
  est_.Conf = t.conf;
  // A period of 50 frames of 10 ms is 500 ms, or 120 BPM.
  est_.PeriodMs = t.have ? hop_ * msPerSample_ * t.period : 0;
  est_.BPM = t.have ? 60000 / est_.PeriodMs : 0;
  est_.BeatAtMs = 0;
  if (t.have && t.phaseSet) {
    // Steps by whole periods to the last beat not after the newest frame: beatAt 980, period 50
    // and frames_ 1100 give k = 2 and frame 1080.
    const double k = std::floor((static_cast<double>(frames_) - 1 - t.beatAt) / t.period);
    const double frame = k * t.period + t.beatAt;
    // The beat is placed at the middle of its frame, then moved onto the stamps' clock by base_.
    est_.BeatAtMs =
        static_cast<int64_t>(std::round((frame * hop_ + (hop_ - 1) / 2.0) * msPerSample_ + base_));
  }
}

}  // namespace palimbrosa::beat

#include "clock/sync.h"

#include <algorithm>
#include <cstdlib>

namespace palimbrosa::clock {
namespace {

// a - b, or nullopt-like false when it does not fit: a pong may carry any number at all.
bool diff(int64_t a, int64_t b, int64_t* out) {
  return !__builtin_sub_overflow(a, b, out);
}

// Largest minus smallest, saturated: values from a hostile pong must not overflow.
int64_t spread(const int64_t* first, const int64_t* last) {
  const auto [lo, hi] = std::minmax_element(first, last);
  int64_t d = 0;
  return diff(*hi, *lo, &d) ? d : std::numeric_limits<int64_t>::max();
}

constexpr int kFastPings = 8;
constexpr int64_t kFastPingMs = 150;
constexpr int64_t kSlowLinkPingMs = 400;
constexpr int64_t kPingMs = 1000;
constexpr int64_t kSlowRttMs = 120;
constexpr int64_t kSlowJitterMs = 25;

}  // namespace

int64_t PingGapMs(int sent, const Sync& sync) {
  if (sent < kFastPings) return kFastPingMs;
  if (sync.LastRttMs() > kSlowRttMs || sync.JitterMs() > kSlowJitterMs) return kSlowLinkPingMs;
  return kPingMs;
}

void Sync::AddSample(int64_t t0, int64_t th, int64_t now) {
  int64_t rtt = 0;
  if (!diff(now, t0, &rtt) || rtt < 0 || rtt > kMaxRttMs) return;
  // t0 lies within 2 s of now here, so the sum cannot overflow for any real clock reading.
  int64_t offset = 0;
  if (!diff(th, (t0 + now) / 2, &offset)) return;

  std::lock_guard lock(mu_);
  if (locked_) {
    // Locked means three samples were taken, so the reference is known and at most 2002.
    const int64_t gate = std::max(kGateFloorMs, 3 * bestRtt_);
    if (rtt > gate && !heldBackLocked(offset, rtt)) return;
  }

  gateStreak_ = 0;
  // The reference creeps up unless beaten, so that a path that slowed for good is not held
  // back for ever on the strength of one lucky exchange long ago.
  bestRtt_ = rtt < bestRtt_ ? rtt : bestRtt_ + 2;

  samples_.push_back(Sample{offset, rtt, now});
  if (samples_.size() > kMaxSamples) samples_.erase(samples_.begin());
  while (!samples_.empty() && now - samples_.front().At > kMaxAgeMs)
    samples_.erase(samples_.begin());
  lastRttMs_ = rtt;

  const int64_t est = estimateLocked();
  if (!locked_) {
    offsetMs_ = est;
    if (samples_.size() >= 3) locked_ = true;
    return;
  }
  int64_t d = 0;
  if (diff(est, offsetMs_, &d) && std::llabs(d) <= kJumpMs) {
    jumpStreak_ = 0;
    const int64_t step = jitterMs_ > kNoisyJitterMs ? kSlewNoisyMs : kSlewMs;
    offsetMs_ += std::clamp(d, -step, step);
    return;
  }
  // A host that restarted has a new clock; one far estimate is more likely a fluke.
  if (++jumpStreak_ >= kJumpRun) {
    offsetMs_ = est;
    jumpStreak_ = 0;
  }
}

bool Sync::heldBackLocked(int64_t offset, int64_t rtt) {
  if (gateStreak_ < kGateRun) gateOffsets_[static_cast<size_t>(gateStreak_)] = offset;
  ++gateStreak_;
  lastRttMs_ = rtt;
  if (gateStreak_ < kGateRun) return false;
  if (spread(gateOffsets_.data(), gateOffsets_.data() + kGateRun) > kGateAgreeMs) {
    // Merely erratic: keep holding back, and look again once the newer half is refilled.
    gateStreak_ = kGateRecheckFrom;
    return false;
  }
  // The slower path has become the normal one.
  bestRtt_ = rtt;
  return true;
}

int64_t Sync::estimateLocked() {
  std::vector<Sample> fastest = samples_;
  std::stable_sort(fastest.begin(), fastest.end(),
                   [](const Sample& a, const Sample& b) { return a.Rtt < b.Rtt; });
  const size_t k = std::min(kFastest, fastest.size());
  std::array<int64_t, kFastest> offsets{};
  for (size_t i = 0; i < k; ++i)
    offsets[i] = fastest[i].Offset;
  std::sort(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(k));
  jitterMs_ = spread(offsets.data(), offsets.data() + k);
  return offsets[k / 2];
}

int64_t Sync::OffsetMs() const {
  std::lock_guard lock(mu_);
  return offsetMs_;
}

int64_t Sync::LastRttMs() const {
  std::lock_guard lock(mu_);
  return lastRttMs_;
}

int64_t Sync::BestRttMs() const {
  std::lock_guard lock(mu_);
  if (samples_.empty()) return -1;
  return std::min_element(samples_.begin(), samples_.end(),
                          [](const Sample& a, const Sample& b) { return a.Rtt < b.Rtt; })
      ->Rtt;
}

int64_t Sync::JitterMs() const {
  std::lock_guard lock(mu_);
  return jitterMs_;
}

bool Sync::IsReady() const {
  std::lock_guard lock(mu_);
  return samples_.size() > 2;
}

int Sync::SampleCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(samples_.size());
}

int Sync::Quality() const {
  std::lock_guard lock(mu_);
  if (!locked_) return samples_.size() >= 3 ? 1 : 2;
  if (gateStreak_ > 3) return 2;
  if (jitterMs_ <= kNoisyJitterMs && (bestRtt_ == kUnknown || bestRtt_ <= 300)) return 0;
  return 1;
}

void Sync::Reset() {
  std::lock_guard lock(mu_);
  samples_.clear();
  offsetMs_ = 0;
  lastRttMs_ = -1;
  jitterMs_ = 0;
  locked_ = false;
  bestRtt_ = kUnknown;
  gateStreak_ = 0;
  jumpStreak_ = 0;
  gateOffsets_.fill(0);
}

}  // namespace palimbrosa::clock

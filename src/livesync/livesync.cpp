/*
 * Finds by how many milliseconds each device's envelope lags the reference's, by sliding one along
 * the other and reading the peak of their correlation. Solve orders the devices and calls measure,
 * which takes the median over three overlapping windows or falls back to the whole length. Either
 * way measureOne builds a curve with lagCurve and readCurve picks the peak. The windows, curve and
 * readings are members reused from call to call, so the list Solve returns holds only until the
 * solver's next Solve.
 */
#include "livesync/livesync.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "livesync/envelope.h"
#include "livesync/jsem.h"

namespace palimbrosa::livesync {
namespace {

constexpr size_t kMinBins = 100;
constexpr double kMinScore = 0.35;
constexpr int64_t kMaxAdjMs = 500;
constexpr int kWindows = 3;

}  // namespace

// A bin is 5 ms, so 600 ms gives 120 bins.
int LagBins(int maxLagMs) {
  // Java's int arithmetic wraps where C++'s would be undefined.
  return static_cast<int32_t>(static_cast<uint32_t>(maxLagMs) * 200u) / 1000;
}

namespace detail {

// Writes n values of src from start into out with mean 0 and unit energy, so that the dot product
// of two such windows is their correlation, -1..1. out grows but never shrinks: entries past n may
// be left from an earlier call. False means the range does not fit or the stretch is too flat to
// scale.
bool norm(std::vector<float>& out, std::span<const float> src, int64_t start, int64_t n) {
  if (start < 0 || n < 0 || start > static_cast<int64_t>(src.size()) - n) return false;
  const auto from = static_cast<size_t>(start);
  const auto count = static_cast<size_t>(n);
  if (out.size() < count) out.resize(count);
  double sum = 0;
  for (size_t j = 0; j < count; ++j)
    sum += static_cast<double>(src[from + j]);
  const double mean = sum / static_cast<double>(n);
  double energy = 0;
  for (size_t j = 0; j < count; ++j) {
    const double d = static_cast<double>(src[from + j]) - mean;
    out[j] = static_cast<float>(d);
    energy += d * d;
  }
  if (energy < 1e-6) return false;
  const double scale = 1 / std::sqrt(energy);
  for (size_t j = 0; j < count; ++j)
    out[j] = static_cast<float>(static_cast<double>(out[j]) * scale);
  return true;
}

// Lag in ms of curve index i, where e is lag 0 and lower indexes are positive lags: e - 10 gives
// 50. A parabola through the peak and its neighbours refines it below one bin: 0.8, 1.0, 0.9 moves
// the position by about 0.17 towards the 0.9. End bins lack a neighbour and stay whole.
double msAt(std::span<const double> y, int64_t i, int64_t e) {
  auto pos = static_cast<double>(i);
  if (i > 0 && i < static_cast<int64_t>(y.size()) - 1) {
    const auto k = static_cast<size_t>(i);
    const double d = (y[k - 1] - 2 * y[k]) + y[k + 1];
    if (d != 0) {
      const double delta = 0.5 * (y[k - 1] - y[k + 1]) / d;
      if (delta > -1 && delta < 1) pos += delta;
    }
  }
  return ((-(pos - static_cast<double>(e))) * 1000) / 200;
}

RoundSolver::Measured readCurve(std::span<const double> curve, bool strict, int maxLagMs) {
  if (curve.empty()) return {false, false, 0, 0, 0};
  size_t b = 0;
  for (size_t i = 1; i < curve.size(); ++i) {
    if (curve[i] > curve[b]) b = i;
  }
  const double peak = curve[b];
  // Still ok, but a score of 0 or less falls under kMinScore, so Solve does not use it.
  if (peak <= 0) return {false, true, 0, peak, -1};
  const int64_t e = LagBins(maxLagMs);
  const auto at = static_cast<int64_t>(b);
  if (std::abs(at - e) > 3 || !strict || peak > 0.97) {
    return {false, true, msAt(curve, at, e), peak, -1};
  }
  // A main peak within 15 ms of lag 0 may be the room's echo of the reference itself; a clearly
  // one-sided side peak is then the device's own sound.
  const auto len = static_cast<int64_t>(curve.size());
  int64_t side = -1;
  double widest = 0;
  // Starts 35 ms out and compares each shift with its mirror across lag 0. With a main peak of 0.8
  // a side must exceed 0.44 and beat its mirror by more than 0.05; the most one-sided pair wins.
  for (int64_t k = 7; k <= e; ++k) {
    if (e + k >= len || e - k < 0) continue;
    const double later = curve[static_cast<size_t>(e + k)];
    const double earlier = curve[static_cast<size_t>(e - k)];
    const double hi = std::max(later, earlier);
    const double gap = hi - std::min(later, earlier);
    if (hi > 0.55 * peak && gap > 0.05 && (side < 0 || gap > widest)) {
      widest = gap;
      side = later > earlier ? e + k : e - k;
    }
  }
  if (side >= 0) return {true, true, msAt(curve, side, e), curve[static_cast<size_t>(side)], -1};
  return {false, true, msAt(curve, at, e), peak, -1};
}

}  // namespace detail

const std::vector<double>* RoundSolver::lagCurve(std::span<const float> ref,
                                                 std::span<const float> dev, int maxLagMs) {
  const int64_t e = LagBins(maxLagMs);
  // Leaves e bins free at both ends so that every shift stays inside the data: 1000 bins with e =
  // 120 compare 760.
  const int64_t count = static_cast<int64_t>(std::min(ref.size(), dev.size())) - 2 * e;
  if (count < static_cast<int64_t>(kMinBins) || e <= 0) return nullptr;
  if (!detail::norm(devWindow_, dev, e, count)) return nullptr;
  const auto n = static_cast<size_t>(count);
  curve_.resize(static_cast<size_t>(2 * e + 1));
  // The device window stays put while the reference window starts at i, so i = e is lag 0 and a
  // match at a lower i means the device is late.
  for (size_t i = 0; i < curve_.size(); ++i) {
    if (!detail::norm(refWindow_, ref, static_cast<int64_t>(i), count)) {
      // Below any real correlation, so a flat stretch of the reference cannot take the peak from a
      // measured shift.
      curve_[i] = -2;
      continue;
    }
    double sum = 0;
    for (size_t j = 0; j < n; ++j)
      sum += static_cast<double>(refWindow_[j] * devWindow_[j]);
    curve_[i] = sum;
  }
  return &curve_;
}

RoundSolver::Measured RoundSolver::measureOne(std::span<const float> ref,
                                              std::span<const float> dev, bool strict,
                                              int maxLagMs) {
  const std::vector<double>* curve = lagCurve(ref, dev, maxLagMs);
  if (curve == nullptr) return {false, false, 0, 0, 0};
  return detail::readCurve(*curve, strict, maxLagMs);
}

RoundSolver::Measured RoundSolver::measure(std::span<const float> ref, std::span<const float> dev,
                                           bool strict, int maxLagMs) {
  const auto len = static_cast<int64_t>(std::min(ref.size(), dev.size()));
  const int64_t w = d2l(0.6 * static_cast<double>(len));
  // Windows span 60% of the length and need over 200 bins left after the margins. 1000 bins give
  // windows of 600 starting at 0, 200 and 400.
  if (w - 2 * static_cast<int64_t>(LagBins(maxLagMs)) > 200) {
    std::array<double, kWindows> lags{};
    double best = 0;
    size_t got = 0;
    for (int k = 0; k < kWindows; ++k) {
      const auto off = static_cast<size_t>(d2l(static_cast<double>(len - w) * k * 0.5));
      const auto width = static_cast<size_t>(w);
      const Measured m =
          measureOne(ref.subspan(off, width), dev.subspan(off, width), strict, maxLagMs);
      if (!m.ok) continue;
      lags[got++] = m.lagMs;
      best = std::max(best, m.score);
    }
    if (got >= 2) {
      const std::span<double> kept(lags.data(), got);
      sortDoubles(kept);
      // With two lags this takes the larger. The score is the best of all the windows, not that of
      // the median one, and the last value is the span from smallest to largest lag.
      return {false, true, kept[got / 2], best, kept[got - 1] - kept[0]};
    }
  }
  return measureOne(ref, dev, strict, maxLagMs);
}

const std::vector<Reading>& RoundSolver::Solve(const Envelopes& envs, std::string_view refId,
                                               bool strict, int maxLagMs, int64_t deadbandMs) {
  const auto refIt = envs.find(refId);
  if (refIt == envs.end() || refIt->second.size() < kMinBins) {
    readings_.clear();
    return readings_;
  }
  const std::span<const float> ref = refIt->second;
  order_.clear();
  for (const auto& entry : envs)
    order_.push_back(&entry);
  std::sort(order_.begin(), order_.end(),
            [](const auto* a, const auto* b) { return idLess(a->first, b->first); });
  // Kept readings are overwritten field by field, so their id texts keep their room.
  readings_.resize(order_.size());
  for (size_t i = 0; i < order_.size(); ++i) {
    const auto& [id, env] = *order_[i];
    Reading& r = readings_[i];
    r.ID.assign(id);
    // Set to unusable first, because the reused entry holds an earlier result and the early exits
    // below leave these values standing.
    r.LagMs = 0;
    r.Score = 0;
    r.AdjMs = kNone;
    r.Usable = false;
    r.Liveliness = -1;
    r.Flatness = -1;
    r.SpreadMs = -1;
    // Compares addresses, so only the reference's own map entry matches; it needs no measuring.
    if (&env == &refIt->second) {
      r.Score = 1;
      r.AdjMs = 0;
      r.Usable = true;
      continue;
    }
    if (env.size() < kMinBins) continue;
    const Measured m = measure(ref, env, strict, maxLagMs);
    if (!m.ok || m.score < kMinScore) {
      r.LagMs = m.lagMs;
      r.Score = m.score;
      continue;
    }
    r.LagMs = m.lagMs;
    r.Score = m.score;
    r.Liveliness = Liveliness(env);
    r.Flatness = Flatness(env);
    r.SpreadMs = m.spreadMs;
    const int64_t f = jround(m.lagMs);
    // With a deadband of 40, a lag of 39 needs no move and 40 is moved in full. Beyond 500 either
    // way the reading keeps kNone and stays unusable, though its lag and score are still reported.
    if (f > -deadbandMs && f < deadbandMs) {
      r.AdjMs = 0;
      r.Usable = true;
    } else if (f >= -kMaxAdjMs && f <= kMaxAdjMs) {
      r.AdjMs = f;
      r.Usable = true;
    }
  }
  return readings_;
}

std::vector<Reading> SolveDeadband(const Envelopes& envs, std::string_view refId, bool strict,
                                   int maxLagMs, int64_t deadbandMs) {
  RoundSolver solver;
  return solver.Solve(envs, refId, strict, maxLagMs, deadbandMs);
}

int64_t Combine(std::span<const int64_t> lags, int64_t deadbandMs) {
  if (lags.empty()) return 0;
  std::vector<int64_t> sorted(lags.begin(), lags.end());
  std::sort(sorted.begin(), sorted.end());
  // The upper middle of an even count: 10, 60, 90, 100 gives 90. A median inside the deadband or
  // beyond 500 returns 0, as an empty list does.
  const int64_t mid = sorted[sorted.size() / 2];
  const bool inside = mid > -deadbandMs && mid < deadbandMs;
  return !inside && mid >= -kMaxAdjMs && mid <= kMaxAdjMs ? mid : 0;
}

bool TooScattered(std::span<const int64_t> lags) {
  if (lags.size() < 3) return false;
  const auto [lo, hi] = std::minmax_element(lags.begin(), lags.end());
  // Subtracting as unsigned keeps the distance right even where int64 would overflow. Lags 0, 100,
  // 251 are too scattered; 0, 100, 250 are not.
  return static_cast<uint64_t>(*hi) - static_cast<uint64_t>(*lo) > 250;
}

}  // namespace palimbrosa::livesync

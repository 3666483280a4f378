/*
 * Finds the room's median t0, weighted or plain, and answers how far each device stands from it.
 * Sorting touches an index list or a copy, not the caller's list. Both routes end in one
 * subtraction over that list, so entry i of the result belongs to device i.
 */
#include "engine/playerclock.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace palimbrosa::engine {
namespace {

constexpr int64_t kMaxSpreadMs = 1920;

double weightOf(const std::vector<int64_t>& spreads, size_t i) {
  int64_t s = kDefaultSpreadMs;
  if (i < spreads.size() && spreads[i] >= 0 && spreads[i] < kMaxSpreadMs) s = spreads[i];
  const double d = static_cast<double>(s);
  // The added 120² keeps the divisor above zero and limits the pull: spread 0 weighs 1/14400, a
  // missing one 1/28800, half as much.
  return 1.0 / (d * d + static_cast<double>(kDefaultSpreadMs * kDefaultSpreadMs));
}

std::vector<int64_t> minus(const std::vector<int64_t>& t0s, int64_t median) {
  std::vector<int64_t> out;
  out.reserve(t0s.size());
  for (int64_t t : t0s) out.push_back(t - median);
  return out;
}

}  // namespace

std::vector<int64_t> CorrectionsWeighted(const std::vector<int64_t>& t0s,
                                         const std::vector<int64_t>& spreads) {
  const size_t n = t0s.size();
  if (n == 0) return {};
  if (n == 1) return {0};
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return t0s[a] < t0s[b]; });
  std::vector<double> mid(n);
  double total = 0;
  for (size_t j = 0; j < n; ++j) {
    const double w = weightOf(spreads, order[j]);
    // For t0s {100, 200} with spreads {0, 120} the weights stand 2 to 1: midpoints 1 and 2.5, half
    // 1.5, so the median lies a third of the way, at 133.
    mid[j] = w * 0.5 + total;
    total += w;
  }
  const double half = total * 0.5;
  int64_t median = 0;
  if (half <= mid[0]) {
    median = t0s[order[0]];
  } else if (half >= mid[n - 1]) {
    median = t0s[order[n - 1]];
  } else {
    // half is below mid[n - 1] here, so the search ends inside the list.
    size_t j = 1;
    while (mid[j] < half) ++j;
    const double gap = mid[j] - mid[j - 1];
    const double frac = gap > 0 ? (half - mid[j - 1]) / gap : 0;
    const int64_t lo = t0s[order[j - 1]];
    const int64_t hi = t0s[order[j]];
    median = lo + static_cast<int64_t>(std::trunc(0.5 + frac * static_cast<double>(hi - lo)));
  }
  return minus(t0s, median);
}

std::vector<int64_t> CorrectionsFrom(const std::vector<int64_t>& t0s) {
  if (t0s.empty()) return {};
  std::vector<int64_t> sorted = t0s;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  // {10, 13} gives 11, and so the corrections {-1, 2}.
  const int64_t median =
      n % 2 == 1 ? sorted[n / 2] : sorted[n / 2 - 1] + (sorted[n / 2] - sorted[n / 2 - 1]) / 2;
  return minus(t0s, median);
}

}  // namespace palimbrosa::engine

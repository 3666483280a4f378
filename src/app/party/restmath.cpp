/*
 * Turns the counts of sounding and resting devices into a loss in dB and weighs it against a table
 * of volume levels to choose 0, 1 or 2 steps; a NaN need gives 0 steps.
 */
#include "app/party/restmath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace palimbrosa::app {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

double restNeedDb(int total, int playing) {
  if (total <= 0 || playing <= 0 || total < playing) return kNaN;
  return 10.0 * std::log10(static_cast<double>(total) / static_cast<double>(playing));
}

restTable restVolumeTable(int v) {
  v = std::max(v, 0);
  restTable t;
  // Rounds the way to 100 up to whole steps: v = 94 gives 10 / 5 = 2 (99, then 100), v = 95 gives
  // 9 / 5 = 1.
  t.n = v >= 100 ? 0 : (104 - v) / 5;
  t.db.reserve(static_cast<size_t>(t.n) + 1);
  // At v = 0 the first entry is minus infinity, which restGainDb answers with NaN.
  for (int i = 0; i <= t.n; i++)
    t.db.push_back(20.0 * std::log10(std::min(v + 5 * i, 100) / 100.0));
  return t;
}

double restGainDb(const restTable* table, int from, int to) {
  if (!table) return (to - from) * 3.0;
  if (from < 0 || to >= static_cast<int>(table->db.size())) return kNaN;
  const double a = table->db[static_cast<size_t>(from)];
  const double b = table->db[static_cast<size_t>(to)];
  if (!std::isfinite(a) || !std::isfinite(b)) return kNaN;
  return b - a;
}

int restSteps(const restTable* table, int from, int last, double need) {
  if (std::isnan(need) || need < 0.5 || from < 0 || last <= from) return 0;
  if (!table) return need >= 1.5 ? 1 : 0;
  need = std::min(need, 3.0);
  int result = 0;
  for (int i = 1; i <= 2 && from + i <= last; i++) {
    const double g = restGainDb(table, from, from + i);
    if (std::isnan(g)) return result;
    if (g <= 0) continue;  // already at 100
    if (g > 3.25 || g > need + 2.5) return result;
    // With v = 50 and a need of 1.25 dB, one step gains 0.83, at least 0.75, so 1 wins.
    if (g >= need - 0.5) return i;
    result = i;
  }
  return result;
}

}  // namespace palimbrosa::app

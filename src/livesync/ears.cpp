#include "livesync/ears.h"

#include <algorithm>

namespace palimbrosa::livesync {

namespace {

// An ear not heard within this long of a device's latest window does not compare with it.
constexpr int64_t kEarCompareMs = 60000;
constexpr int kEarLeastWins = 3;
constexpr double kFaintShare = 0.5;

struct summary {
  int n = 0;
  double m = 0;
  int64_t last = 0;
};

}  // namespace

std::pair<int, double> EarMedian(const std::vector<EarWin>& wins, int64_t now) {
  std::vector<double> live;
  for (const EarWin& w : wins)
    if (now - w.At <= kEarWinLifeMs) live.push_back(w.Live);
  if (live.empty()) return {0, 0};
  std::sort(live.begin(), live.end());
  const size_t mid = live.size() / 2;
  const double m = live.size() % 2 == 1 ? live[mid] : (live[mid - 1] + live[mid]) / 2;
  return {static_cast<int>(live.size()), m};
}

EarVerdicts EarJudge(const EarBook& ears, int64_t now) {
  std::map<std::string, summary, std::less<>> sum;
  for (const auto& [id, wins] : ears) {
    summary s;
    std::tie(s.n, s.m) = EarMedian(wins, now);
    for (const EarWin& w : wins)
      if (now - w.At <= kEarWinLifeMs) s.last = std::max(s.last, w.At);
    sum[id] = s;
  }
  EarVerdicts out;
  for (const auto& [id, d] : sum) {
    const std::string* best = nullptr;
    double bestM = 0;
    // The map runs in byte order of the ids, so a strictly higher median is needed to pass an
    // earlier one: between equals the smaller id stays.
    for (const auto& [other, e] : sum) {
      if (other == id || e.n < kEarLeastWins) continue;
      if (d.n > 0 && e.last < d.last - kEarCompareMs) continue;
      if (!best || e.m > bestM) {
        best = &other;
        bestM = e.m;
      }
    }
    EarVerdict v;
    v.Median = d.m;
    v.N = d.n;
    if (best) {
      v.Best = bestM;
      v.BestID = *best;
    }
    v.Faint = d.n > 2 && best && d.m < kFaintShare * bestM;
    out[id] = v;
  }
  return out;
}

void EarKeep(std::vector<EarWin>& wins, EarWin w) {
  wins.push_back(w);
  if (wins.size() > kEarWinsKept)
    wins.erase(wins.begin(), wins.end() - static_cast<std::ptrdiff_t>(kEarWinsKept));
}

}  // namespace palimbrosa::livesync

// What the benchmarks of whole programs in network namespaces share: the lab of
// tests/party_e2e, and the percentiles they report.
#pragma once

#include <algorithm>
#include <vector>

#include "party_e2e/lab.h"

namespace palimbrosa::e2e {

// The value at the share p (0 to 1) of the sorted values; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace palimbrosa::e2e

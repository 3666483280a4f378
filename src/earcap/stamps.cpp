/*
 * Turns each report's date for a fragment into an offset for byte 0, then dates the fragment from
 * the median or held offset.
 */
#include "earcap/stamps.h"

#include <algorithm>
#include <cmath>

namespace palimbrosa::earcap::detail {

double stampLine::at(int64_t index) const {
  return offset_ + static_cast<double>(index) * 1e7 / static_cast<double>(bps_);
}

namespace {

// Needs a non-empty v; an even count yields the upper middle value, so {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace

int64_t stampLine::stamp(int64_t index, int64_t bytes, int64_t raw, uint64_t report) {
  const double offset = static_cast<double>(raw) - static_cast<double>(index) * 1e7 / bps_;
  if (!started_) {
    started_ = true;
    offsets_.assign(1, offset);
    offset_ = offset;
    lastReport_ = report;
  } else if (report != lastReport_) {
    // Fragments sharing a report add one offset, not one each.
    lastReport_ = report;
    if (!holding_) {
      offsets_.push_back(offset);
      offset_ = median(offsets_);
    } else if (std::abs(offset - offset_) > kJump) {
      strays_.push_back(offset);
      if (strays_.size() >= kStrays) {
        offset_ = median(strays_);
        strays_.clear();
      }
    } else {
      strays_.clear();
    }
  }
  const double first = at(index);
  // Checked after dating, so the fragment that crosses t0q_ can still move the line by its own
  // report.
  if (!holding_ && first + static_cast<double>(bytes) * 1e7 / bps_ > static_cast<double>(t0q_))
    holding_ = true;
  return std::llround(first);
}

}  // namespace palimbrosa::earcap::detail

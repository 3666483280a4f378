/*
 * Gathers reactions into timed windows and converts their counts to and from JSON. The first
 * accepted Add opens a window, Due and WaitMs tell the caller when it is ripe, and Take empties
 * it; no timer runs here, so the caller must poll and take. One mutex guards the box's state.
 */
#include "wire/react_box.h"

#include <algorithm>

#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::wire {
namespace {
// The most of one kind a single "react" line carries.
constexpr int32_t kMaxCount = 192;
}  // namespace

bool ReactOk(int32_t kind) {
  return kind >= 0 && kind < kReactKinds;
}

bool ReactBox::Add(std::string_view memberId, std::string_view name, int32_t kind, int64_t now) {
  if (!ReactOk(kind) || memberId.empty()) return false;
  std::lock_guard lock(mu_);
  if (!open_) {
    open_ = true;
    windowStart_ = now;
  }
  auto it = share_.find(memberId);
  if (it == share_.end()) it = share_.emplace(std::string(memberId), 0).first;
  // A refused tap leaves the counts and lastBy_ as they were.
  if (it->second >= kPerMember) return false;
  ++it->second;
  ++counts_[kind];
  ++total_;
  lastBy_ = Text(name, 24);
  return true;
}

bool ReactBox::Due(int64_t now) {
  std::lock_guard lock(mu_);
  return open_ && total_ > 0 && now - windowStart_ >= kWindowMs;
}

int64_t ReactBox::WaitMs(int64_t now) {
  std::lock_guard lock(mu_);
  if (!open_ || total_ == 0) return -1;
  // A window opened at 1000 gives 180 at 1120, and 0 from 1300 on.
  return std::max<int64_t>(kWindowMs - (now - windowStart_), 0);
}

std::optional<ReactCounts> ReactBox::Take() {
  std::lock_guard lock(mu_);
  open_ = false;
  // Forgetting the shares gives each member three taps again in the next window.
  share_.clear();
  if (total_ == 0) return std::nullopt;
  ReactCounts taken = counts_;
  counts_ = {};
  total_ = 0;
  return taken;
}

std::string ReactBox::LastBy() {
  std::lock_guard lock(mu_);
  return lastBy_;
}

Object ReactToJSON(std::span<const int32_t> counts, std::string_view by) {
  List c;
  for (size_t i = 0; i < kReactKinds; ++i) {
    c.emplace_back(i < counts.size() ? std::clamp(counts[i], 0, kMaxCount) : 0);
  }
  return Object{{"type", "react"}, {"c", std::move(c)}, {"by", Text(by, 24)}};
}

std::optional<ReactCounts> ReactParse(const Object* o) {
  const List* c = OptArray(o, "c");
  if (c == nullptr) return std::nullopt;
  ReactCounts counts{};
  int64_t sum = 0;
  for (size_t i = 0; i < kReactKinds && i < c->size(); ++i) {
    counts[i] = std::clamp(ArrInt(*c, static_cast<int64_t>(i), 0), 0, kMaxCount);
    // Sums the clamped values, so negative counts add nothing and a list holding only those gives
    // nullopt.
    sum += counts[i];
  }
  if (sum == 0) return std::nullopt;
  return counts;
}

}  // namespace palimbrosa::wire

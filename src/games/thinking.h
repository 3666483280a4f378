// The bound on one bot decision: the clock its searches read, the flag that stops them when the
// table no longer wants the answer, and a cap on the nodes they may visit.
//
// Searches compare the clock with their deadline every few hundred nodes. In the program the
// clock is steady_clock; a test hands in a clock that moves a fixed step per read, so a search
// visits the same nodes on a fast machine and a slow one. The stop flag is read at the same
// moments as the clock, so a void decision returns within one such stride.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace palimbrosa::games {

// Nanoseconds on a monotonic scale that only differences are read on.
class ThinkClock {
 public:
  virtual ~ThinkClock() = default;
  virtual int64_t NowNs() = 0;
};

class SteadyThinkClock final : public ThinkClock {
 public:
  int64_t NowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// Every read moves the time on by step: a search's course depends on its nodes alone.
class CountingThinkClock final : public ThinkClock {
 public:
  explicit CountingThinkClock(int64_t stepNs, int64_t startNs = 0) : now_(startNs), step_(stepNs) {}
  int64_t NowNs() override { return now_ += step_; }

 private:
  int64_t now_;
  int64_t step_;
};

// Raised by the games task when the decision's table closes, changes under it or the hub stops;
// read by the thinking task. Shared, so a decision outliving its table still has a flag to read.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag NewStopFlag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// A backstop, not a pace: no real core searches this many nodes per millisecond, so it only cuts
// a search whose clock has stopped moving.
inline constexpr int64_t kNodesPerBudgetMs = 20000;

struct Thinking {
  ThinkClock* clock = nullptr;  // steady_clock when null
  StopFlag stop;                // never raised when null

  int64_t NowNs() const {
    if (clock != nullptr) return clock->NowNs();
    static SteadyThinkClock steady;
    return steady.NowNs();
  }
  bool Stopped() const { return stop && stop->load(std::memory_order_relaxed); }
  // Nodes a search with this budget may visit before it gives up as if its deadline had passed.
  static int64_t NodeCap(int64_t budgetMs) {
    return (budgetMs < 1 ? 1 : budgetMs) * kNodesPerBudgetMs;
  }
};

}  // namespace palimbrosa::games

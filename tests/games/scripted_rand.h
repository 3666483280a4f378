// A Rand that answers NextIntN from a script, round and round (an answer at or past the bound
// wraps around it), and records the bounds it was asked for.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "games/rand.h"

namespace palimbrosa::games::testing {

class ScriptedRand final : public Rand {
 public:
  explicit ScriptedRand(std::vector<int32_t> answers) : answers_(std::move(answers)) {}

  int32_t NextIntN(int32_t n) override {
    bounds.push_back(n);
    const int32_t answer = answers_[next_++ % answers_.size()];
    return n > 0 ? answer % n : 0;
  }
  bool NextBoolean() override { return false; }
  double NextDouble() override { return 0; }
  int64_t NextLong() override { return 0; }

  std::vector<int32_t> bounds;

 private:
  std::vector<int32_t> answers_;
  size_t next_ = 0;
};

}  // namespace palimbrosa::games::testing

// A round's correction of this PC's tune and the hand hold. Right after the deck leaves the
// hosting PC with the party found together around it, that PC's place holds: a round run by the
// new deck holder moves it only once three of its corrections in a row agree. The hold lives in
// the anchor's record (anchorRun::hand) under App::mu; the listening rounds' own record says
// whether their last solve found the party together.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace palimbrosa::app {

// Agreeing round corrections needed before a held place moves.
inline constexpr size_t kHandHoldAgree = 3;
// Corrections agree when within this many ms of their run's median, with the median's sign.
inline constexpr int64_t kHandHoldNearMs = 45;
// A hold older than this is dropped at the next correction.
inline constexpr int64_t kHandHoldLifeMs = 600000;
// A round's correction past this many ms is no measurement.
inline constexpr int64_t kCalAdjReachMs = 500;
// The rounds found the party together when their last residual was at most this.
inline constexpr int64_t kTogetherResidualMs = 40;

struct handHold {
  bool on = false;
  int64_t since = 0;         // now() when armed
  std::string to;            // the name of the member the deck went to
  std::vector<int64_t> run;  // the agreeing corrections heard since
};

// What the listening rounds tell the rest of the app, under its own lock, never taken while
// App::mu is held. The rounds write it; the hand hold reads it when the deck leaves this PC.
struct liveRun {
  std::mutex mu;
  bool settled = false;  // the last solve found every device in place
  int64_t lastResidual = std::numeric_limits<int64_t>::min();  // the last solve's worst |ms|
};

// The middle of the sorted list; the mean of the two middle ones (truncated) for an even count;
// 0 for none.
int64_t medianOf(std::vector<int64_t> list);

}  // namespace palimbrosa::app

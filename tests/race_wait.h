// How long a race test waits for what it needs: a reply, a welcome, a state, a thread's end.
// Under the thread checker on a busy two-core machine a host still working off a flood answers
// many seconds late, and a race test is not a test of speed: it fails on a race, a wrong final
// state, or a deadlock. A wait this long only runs out when nothing will ever come, and its
// failure then says so.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace palimbrosa::racing {

inline constexpr std::chrono::seconds kDeadlockAfter{120};

// The failure text of a wait that ran out: what never came, named as the deadlock it is.
inline std::string Deadlock(std::string_view what,
                            std::chrono::milliseconds after = kDeadlockAfter) {
  const auto ms = after.count();
  const std::string took =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "deadlock: " + std::string(what) + " did not come in " + took;
}

}  // namespace palimbrosa::racing

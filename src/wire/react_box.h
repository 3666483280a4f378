// The reaction window: members' emoji taps gathered for 300 ms so that the host broadcasts one
// "react" line per window instead of one per tap, with at most three taps per member in each.
// Times are the caller's monotonic milliseconds (read from its mono::Clock). Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wire/value.h"

namespace palimbrosa::wire {

inline constexpr int kReactKinds = 5;
using ReactCounts = std::array<int32_t, kReactKinds>;

// Kinds 0 to 4.
bool ReactOk(int32_t kind);

class ReactBox {
 public:
  static constexpr int64_t kWindowMs = 300;
  static constexpr int32_t kPerMember = 3;

  // True when the reaction was counted; opens a window when none is open.
  bool Add(std::string_view memberId, std::string_view name, int32_t kind, int64_t now);
  // The open window holds reactions and is at least 300 ms old.
  bool Due(int64_t now);
  // Milliseconds until the open window is 300 ms old (0 when it is); -1 when no window is open
  // or it is empty.
  int64_t WaitMs(int64_t now);
  // The window's counts, leaving a closed, empty box; nullopt when it held no reaction.
  std::optional<ReactCounts> Take();
  // The name of the latest reactor; kept across windows.
  std::string LastBy();

 private:
  std::mutex mu_;
  ReactCounts counts_{};
  std::map<std::string, int32_t, std::less<>> share_;
  bool open_ = false;
  int64_t windowStart_ = 0;
  std::string lastBy_;
  int32_t total_ = 0;
};

// The "react" line: five counts bounded to 0..192 (0 beyond the given ones) and the name.
Object ReactToJSON(std::span<const int32_t> counts, std::string_view by);
// The five counts of a received "react" line; nullopt when there is no list or they add to 0.
std::optional<ReactCounts> ReactParse(const Object* o);

}  // namespace palimbrosa::wire

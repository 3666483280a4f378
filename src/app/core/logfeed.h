// The page's share of the log. At most 25 lines go to the page in any window of just over a
// second; the count of lines held back, and of those lost before the queue, is told in front of
// the first line of the next window. Every line stays in the log file regardless.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace palimbrosa::app {

class LogWindow {
 public:
  static constexpr int kPerWindow = 25;

  // The text to send for a line that arrives at t, or nullopt when it is held back. takeLost
  // gives, and resets, the count of lines lost before they reached the queue.
  std::optional<std::string> pass(const std::string& line, int64_t t,
                                  const std::function<int64_t()>& takeLost);

 private:
  int64_t windowAt_ = 0;
  int count_ = 0;
  int64_t dropped_ = 0;
};

}  // namespace palimbrosa::app

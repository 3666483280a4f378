/*
 * Passes lines to the page until the window's quota is spent, then only counts them until a later
 * line opens a new window.
 */
#include "app/core/logfeed.h"

namespace palimbrosa::app {

std::optional<std::string> LogWindow::pass(const std::string& line, int64_t t,
                                           const std::function<int64_t()>& takeLost) {
  std::string out = line;
  if (t - windowAt_ > 1000) {
    // takeLost resets its count, so it is called only when a window opens.
    int64_t n = takeLost() + dropped_;
    if (n > 0) {
      out = "… " + std::to_string(n) + " lines not shown (they are in the log file)\n" + line;
    }
    windowAt_ = t;
    count_ = 0;
    dropped_ = 0;
  }
  if (++count_ > kPerWindow) {
    dropped_++;
    return std::nullopt;
  }
  return out;
}

}  // namespace palimbrosa::app

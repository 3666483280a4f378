// The rate windows that bound what a flood of datagrams can cost a reader: a window of 1000 ms
// begins with the first event more than 1000 ms after the current one began, and its counters
// restart at zero then. Each kind of event has its own counter and the same budget per window.
// Not thread-safe: one reader owns it, or its owner's lock guards it.
#pragma once

#include <array>
#include <cstdint>

namespace palimbrosa::discovery {

inline constexpr int64_t kRateWindowMs = 1000;
// The mDNS responses a browse or a host watch decodes per window: far above what a LAN's own
// devices send, and it holds a flood's decoding to a small share of one core.
inline constexpr int kMdnsResponsesPerWindow = 100;

template <int Kinds = 1>
class rateWindow {
 public:
  explicit rateWindow(int perWindow) : budget_(perWindow) {}
  // Counts one event of kind k at now (ms); false when it is over the window's budget.
  bool take(int k, int64_t now) {
    if (!open_ || now - began_ > kRateWindowMs) {
      open_ = true;
      began_ = now;
      counts_.fill(0);
    }
    return ++counts_[static_cast<size_t>(k)] <= budget_;
  }

 private:
  int budget_;
  int64_t began_ = 0;
  bool open_ = false;
  std::array<int, Kinds> counts_{};
};

}  // namespace palimbrosa::discovery

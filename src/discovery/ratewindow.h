// The rate windows that bound what a flood of datagrams can cost a reader: a window of 1000 ms
// begins with the first event more than 1000 ms after the current one began, and its counters
// restart at zero then. Each kind of event has its own counter and the same budget per window.
// Not thread-safe: one reader owns it, or its owner's lock guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "discovery/agedmap.h"
#include "discovery/ip.h"

namespace palimbrosa::discovery {

inline constexpr int64_t kRateWindowMs = 1000;
// The mDNS responses a browse or a host watch decodes per window from one sender: far above
// what a LAN device sends, and it holds a flood's decoding to a small share of one core.
inline constexpr int kMdnsResponsesPerWindow = 100;
// The senders whose windows a reader keeps at once: more than a LAN holds devices that answer.
inline constexpr size_t kRateSenders = 256;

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

// A window of its own for each sender, so that a device flooding a reader spends only its own
// budget and the others' datagrams still come through. The book keeps kRateSenders senders; a
// new one takes the place of the one booked longest ago, whose next datagram then opens a fresh
// window: forgetting a sender only ever forgives it.
class senderWindows {
 public:
  explicit senderWindows(int perWindow) : perWindow_(perWindow) {}
  // Counts one datagram from sender at now (ms); false when it is over that sender's budget.
  bool take(const IPv4& sender, int64_t now) {
    rateWindow<1>* w = windows_.find(sender);
    if (!w) {
      windows_.put(sender, rateWindow<1>(perWindow_));
      w = windows_.find(sender);
    }
    return w->take(0, now);
  }
  size_t senders() const { return windows_.size(); }

 private:
  int perWindow_;
  agedMap<rateWindow<1>, IPv4> windows_{kRateSenders};
};

}  // namespace palimbrosa::discovery

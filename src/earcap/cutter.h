// Cuts one window of mono samples out of captured packets by their capture times: each packet's
// frames go into a grid of sample slots anchored on the device's own sample grid, so that later
// packets of the same stream fall on whole slots. Pure: no device, no system call; one thread.
//
// Positions are fixed point: one sample period is kUnit. A time T on the 100-ns scale lies at
// (T - t0q) * rate; the window covers positions [0, W), W = ms * rate * 10,000.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace palimbrosa::earcap::detail {

inline constexpr int64_t kUnit = 10'000'000;

inline constexpr uint32_t kDiscontinuity = 0x1;
inline constexpr uint32_t kSilent = 0x2;
inline constexpr uint32_t kTimestampError = 0x4;

// One drained capture fragment. samples: its frames as mono; empty for a hole or a silent
// packet.
struct packet {
  int64_t qpc = 0;  // the first frame's capture time, 100-ns units on the monotonic clock
  uint32_t flags = 0;
  int frames = 0;
  std::span<const int16_t> samples;
};

class cutter {
 public:
  // t0q: the window's start on the monotonic clock in 100-ns units; latency: the stream's
  // latency in 100-ns units.
  cutter(int64_t t0q, int rate, int64_t W, int64_t latency);

  // Positions and places one drained batch, in order; now: the 100-ns clock right after it was
  // drained.
  void add(int64_t now, std::span<const packet> packets);
  void place(const packet& p, int64_t position, bool estimated);
  void anchor(int64_t position);

  // The stream's latency changes while it runs; the newest reading is used for estimates.
  void setLatency(int64_t latency) { latency_ = latency; }

  bool anchored() const { return anchored_; }
  int64_t phase() const { return phase_; }
  const std::vector<int16_t>& slots() const { return slots_; }
  std::vector<int16_t> takeSlots() { return std::move(slots_); }
  int64_t size() const { return n_; }
  int64_t filled() const { return filled_; }
  int64_t estimatedCount() const;
  int64_t overlap() const { return overlap_; }
  int64_t silent() const { return silent_; }
  int64_t glitches() const { return glitches_; }
  int64_t packets() const { return packets_; }
  bool seen() const { return seen_; }
  int64_t firstPosition() const { return first_; }
  int64_t reach() const { return reach_; }
  int64_t W() const { return W_; }

 private:
  static bool bit(const std::vector<uint64_t>& bits, int64_t k) { return bits[k >> 6] >> (k & 63) & 1; }
  static void set(std::vector<uint64_t>& bits, int64_t k) { bits[k >> 6] |= uint64_t{1} << (k & 63); }
  static void clear(std::vector<uint64_t>& bits, int64_t k) {
    bits[k >> 6] &= ~(uint64_t{1} << (k & 63));
  }

  int64_t t0q_;
  int64_t rate_;
  int64_t W_;
  int64_t latency_;
  bool anchored_ = false;
  int64_t phase_ = 0;
  int64_t n_ = 0;
  std::vector<int16_t> slots_;
  std::vector<uint64_t> filledBits_, estimatedBits_;
  int64_t filled_ = 0, overlap_ = 0, silent_ = 0, glitches_ = 0, packets_ = 0;
  bool seen_ = false;
  int64_t first_ = 0, reach_ = 0;
};

}  // namespace palimbrosa::earcap::detail

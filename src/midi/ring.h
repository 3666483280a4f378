// The lock-free ring between one MIDI input's callback and the pump that reads it.
//
// Threads: Put only on the input's callback thread (the one producer); Take only on the pump's
// task (the one consumer); Len and Dropped on any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace palimbrosa::midi {

// An entry: the message's time in the high 32 bits (ms since its input opened) and the short
// message in the low 24 (status in bits 0-7, first data byte in 8-15, second in 16-23).
constexpr uint64_t MakeEntry(uint32_t ms, uint32_t msg) {
  return (uint64_t{ms} << 32) | (msg & 0xFFFFFFu);
}
constexpr uint32_t EntryMs(uint64_t e) {
  return uint32_t(e >> 32);
}
constexpr uint8_t EntryStatus(uint64_t e) {
  return uint8_t(e);
}
constexpr uint8_t EntryData1(uint64_t e) {
  return uint8_t(e >> 8);
}
constexpr uint8_t EntryData2(uint64_t e) {
  return uint8_t(e >> 16);
}

// A channel message (note, control, program, pressure, pitch bend): the only kind kept.
constexpr bool IsChannelStatus(int status) {
  return status >= 0x80 && status <= 0xEF;
}
// Program change and channel pressure carry one data byte.
constexpr bool OneDataByte(int status) {
  return status >= 0xC0 && status <= 0xDF;
}

class Ring {
 public:
  static constexpr uint64_t kSize = 1024;

  // Callback thread: no lock, no allocation. A full ring counts the entry as dropped.
  void Put(uint64_t entry) noexcept {
    const uint64_t h = head_.load(std::memory_order_relaxed);
    if (h - tail_.load(std::memory_order_acquire) >= kSize) {
      drops_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The entry is in place before the pump can see the head that covers it.
    slots_[h % kSize] = entry;
    head_.store(h + 1, std::memory_order_release);
  }

  // Pump task: the oldest entry, or false when none waits.
  bool Take(uint64_t& entry) noexcept {
    const uint64_t t = tail_.load(std::memory_order_relaxed);
    if (t == head_.load(std::memory_order_acquire)) return false;
    entry = slots_[t % kSize];
    tail_.store(t + 1, std::memory_order_release);
    return true;
  }

  uint64_t Len() const noexcept {
    const uint64_t t = tail_.load(std::memory_order_acquire);
    return head_.load(std::memory_order_acquire) - t;
  }
  uint64_t Dropped() const noexcept { return drops_.load(std::memory_order_relaxed); }

 private:
  std::array<uint64_t, kSize> slots_{};
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
  std::atomic<uint64_t> drops_{0};
};

}  // namespace palimbrosa::midi

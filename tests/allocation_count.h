// The allocation count of a test binary that replaces operator new with tests/counting_new.h.
// Only one file of a binary includes counting_new.h (a second would define operator new twice);
// the binary's other files read the same count through this header.
#pragma once

#include <atomic>

namespace palimbrosa::testing {
inline std::atomic<long> allocationCount{0};
inline long AllocationCount() {
  return allocationCount.load(std::memory_order_relaxed);
}
}  // namespace palimbrosa::testing

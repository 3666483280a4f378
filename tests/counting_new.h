// Counts every allocation of the binary that includes this header (in one file only): the
// global operator new and delete are replaced, and the count is AllocationCount() (the binary's
// other files read it through allocation_count.h). For tests and benchmarks that show a hot path
// allocates nothing.
#pragma once

#include <cstdlib>
#include <new>

#include "allocation_count.h"

// libstdc++'s array and nothrow forms call this one, so it sees every allocation; under
// AddressSanitizer, which has forms of its own, the nothrow one is replaced too (a stable sort's
// buffer comes from it). Kept out of line: inlined, g++ 12 takes the free below for a mismatched
// delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
  palimbrosa::testing::allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  palimbrosa::testing::allocationCount.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

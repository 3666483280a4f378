// The text routines on the party line's hot path must not allocate for ASCII or for texts
// already short enough. Every allocation of this test binary is counted to show it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "jrt/text.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace palimbrosa::jrt {
namespace {

TEST(NoAllocation, LenTrimCompareAndShortTruncate) {
  const std::string line(300, 'x');
  const std::string padded = "  \t" + line + "\n";
  const std::string other = line + "y";
  const std::string name = "Kitchen";
  const std::string longer = "Living room speaker";
  long before = allocations.load();
  int len = Len(line);
  std::string_view trimmed = Trim(padded);
  int order = Compare(line, other);
  std::string same = Truncate(name, 10);  // nothing cut: the small-string buffer holds it
  std::string cut = Truncate(longer, 11);
  long after = allocations.load();
  EXPECT_EQ(after - before, 0);
  EXPECT_EQ(len, 300);
  EXPECT_EQ(trimmed.size(), 300u);
  EXPECT_LT(order, 0);
  EXPECT_EQ(same, name);
  EXPECT_EQ(cut, "Living room");
}

}  // namespace
}  // namespace palimbrosa::jrt

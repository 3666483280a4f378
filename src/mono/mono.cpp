/*
 * Turns CLOCK_MONOTONIC into offset milliseconds since one start reading, taken during static
 * initialization, and into 100-nanosecond units counted from that clock's own zero.
 */
#include "mono/mono.h"

#include <time.h>

namespace palimbrosa::mono {
namespace {

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

const int64_t startNs = monotonicNs();

}  // namespace

int64_t NowMs() { return (monotonicNs() - startNs) / 1'000'000 + kOffsetMs; }
int64_t NowQPC100ns() { return monotonicNs() / 100; }
int64_t Base100ns() { return startNs / 100; }

}  // namespace palimbrosa::mono

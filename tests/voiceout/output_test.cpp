// The output's own bookkeeping that needs no device: the clock its audio thread's wake-ups are
// stamped on, which the watch reads to tell a stuck driver.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

#include "voiceout/output.h"

namespace palimbrosa::voiceout {
namespace output_test {

int64_t clockNs(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A step of the wall clock (a time sync, a resume) must neither fake a stuck driver nor hide
// one: the wake-ups are stamped on the monotonic clock, which no step moves.
TEST(VoiceOutWatch, WakeUpsAreStampedOnTheMonotonicClockNotTheWallClock) {
  const int64_t wake = Output::WakeClockNs();
  EXPECT_LT(std::abs(wake - clockNs(CLOCK_MONOTONIC)), 1'000'000'000);
  EXPECT_GT(std::abs(wake - clockNs(CLOCK_REALTIME)), int64_t{3600} * 1'000'000'000)
      << "the wall clock is decades away from the monotonic one";
  EXPECT_FALSE(Output::DriverStuck(wake, Output::WakeClockNs()));
  EXPECT_TRUE(Output::DriverStuck(wake, wake + 3'000'000'000));
  EXPECT_FALSE(Output::DriverStuck(0, wake)) << "no wake-up yet";
}

}  // namespace output_test
}  // namespace palimbrosa::voiceout

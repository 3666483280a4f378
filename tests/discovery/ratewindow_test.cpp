// Each sender's own rate window: what a flood from one device on the LAN costs a reader.
#include <gtest/gtest.h>

#include "discovery/ratewindow.h"

namespace palimbrosa::discovery {
namespace ratewindow_test {

IPv4 sender(int i) {
  return {10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xFF)};
}

// How many of n datagrams from one sender, all at now, pass.
int passed(senderWindows& w, const IPv4& from, int n, int64_t now) {
  int ok = 0;
  for (int i = 0; i < n; i++)
    ok += w.take(from, now) ? 1 : 0;
  return ok;
}

TEST(SenderWindows, AFloodSpendsOnlyItsOwnSendersBudget) {
  senderWindows w(kMdnsResponsesPerWindow);
  const IPv4 flood = sender(1), host = sender(2);
  EXPECT_EQ(passed(w, flood, 1000, 5000), kMdnsResponsesPerWindow);
  EXPECT_EQ(passed(w, host, 3, 5400), 3) << "the host's answers in the flood's window";
  EXPECT_EQ(passed(w, flood, 1, 6000), 0) << "the flood's window lasts 1000 ms";
  EXPECT_EQ(passed(w, flood, 1, 6001), 1) << "and then restarts";
}

TEST(SenderWindows, TheBookKeepsItsSendersAndForgetsTheOldestWithAFreshWindow) {
  senderWindows w(kMdnsResponsesPerWindow);
  EXPECT_EQ(passed(w, sender(0), 1000, 0), kMdnsResponsesPerWindow);
  for (int i = 1; i < static_cast<int>(kRateSenders); i++)
    w.take(sender(i), 0);
  EXPECT_EQ(passed(w, sender(0), 1, 0), 0) << "still booked, its window spent";
  w.take(sender(static_cast<int>(kRateSenders)), 0);
  EXPECT_EQ(w.senders(), kRateSenders);
  EXPECT_EQ(passed(w, sender(0), 1, 0), 1) << "forgotten for the newcomer, so forgiven";
}

}  // namespace ratewindow_test
}  // namespace palimbrosa::discovery

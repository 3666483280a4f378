#include "nearby/list.h"

#include <gtest/gtest.h>

#include "discovery/scanner.h"

namespace palimbrosa::nearby {
namespace list_test {

std::vector<std::string> ips(const List& l) {
  std::vector<std::string> out;
  for (const Row& r : l.Rows()) out.push_back(r.IP);
  return out;
}

TEST(NearbyList, SeenVerdictsInOrder) {
  List l;
  l.PartyEnded("10.0.0.3", 1000, 1000);
  (void)l.DoorClosed("10.0.0.4", 42901, 1000);
  struct Step {
    const char* ip;
    int port;
    int64_t now;
    int want;
  } steps[] = {
      {"", 42901, 1000, kNoIp},
      {"10.0.0.1", 42901, 1000, kNew},
      {"10.0.0.1", 42901, 1500, kRefreshed},
      {"10.0.0.3", 42901, 5999, kHeldEnded},
      {"10.0.0.4", 42901, 5999, kHeldRefused},
      {"10.0.0.4", 42905, 5999, kNew},  // the refusal holds that port only
      {"10.0.0.3", 42901, 6000, kNew},  // both holds last 5000 ms
      {"10.0.0.1", 42901, 500, kRefreshed},
  };
  for (const Step& s : steps)
    EXPECT_EQ(l.Seen(s.ip, "n", s.port, "mDNS", s.now), s.want) << s.ip << " at " << s.now;
  EXPECT_EQ(ips(l), (std::vector<std::string>{"10.0.0.1", "10.0.0.4", "10.0.0.3"}));
  EXPECT_EQ(l.Find("10.0.0.1")->Since, 1000);
  EXPECT_EQ(l.Find("10.0.0.1")->SeenAt, 500);
}

TEST(NearbyList, GenericNameNeverReplacesAName) {
  List l;
  l.Seen("10.0.0.1", kGenericName, 42901, "a", 0);
  EXPECT_EQ(l.Find("10.0.0.1")->Name, kGenericName);
  l.Seen("10.0.0.1", "Kitchen", 42901, "b", 1);
  l.Seen("10.0.0.1", kGenericName, 42902, "c", 2);
  const Row* r = l.Find("10.0.0.1");
  EXPECT_EQ(r->Name, "Kitchen");
  EXPECT_EQ(r->Port, 42902);
  EXPECT_EQ(r->How, "c");
}

TEST(NearbyList, DoorClosedKeepsARowFoundAfterTheKnock) {
  List l;
  l.Seen("10.0.0.1", "Kitchen", 42901, "mDNS", 100);
  // Found again after the knock began: the row stays, the address is still held.
  EXPECT_FALSE(l.DoorClosed("10.0.0.1", 42901, 50).second);
  EXPECT_EQ(l.Size(), 1);
  EXPECT_TRUE(l.ClosedRecently("10.0.0.1", 42901, 5049));
  // Another port than the row's: booked, nothing removed.
  EXPECT_FALSE(l.DoorClosed("10.0.0.1", 42905, 200).second);
  auto [gone, removed] = l.DoorClosed("10.0.0.1", 42901, 100);
  ASSERT_TRUE(removed);
  EXPECT_EQ(gone.Name, "Kitchen");
  EXPECT_EQ(l.Size(), 0);
  EXPECT_EQ(l.Seen("10.0.0.1", "Kitchen", 42901, "mDNS", 5099), kHeldRefused);
  EXPECT_EQ(l.Seen("10.0.0.1", "Kitchen", 42901, "mDNS", 5100), kNew);
  EXPECT_FALSE(l.ClosedRecently("10.0.0.1", 42901, 5100));
  EXPECT_FALSE(l.DoorClosed("", 42901, 1).second);
}

TEST(NearbyList, RefusedDoorsAreForgottenOnceTheirHoldIsOver) {
  List l;
  for (int i = 1; i <= 200; i++)
    l.DoorClosed("10.0.1." + std::to_string(i), 42901, i < 200 ? 1000 : 3000);
  l.DropSilent(5999, 19000);
  EXPECT_EQ(l.Refusals(), 200u) << "every hold still runs";
  l.DropSilent(6000, 19000);
  EXPECT_EQ(l.Refusals(), 1u);
  EXPECT_TRUE(l.ClosedRecently("10.0.1.200", 42901, 7999));
  l.DropSilent(8000, 19000);
  EXPECT_EQ(l.Refusals(), 0u);
}

TEST(NearbyList, EndedPartyAndClear) {
  List l;
  l.Seen("10.0.0.1", "Kitchen", 42901, "mDNS", 0);
  l.Seen("10.0.0.2", "Hall", 42901, "mDNS", 0);
  // Handed over too late: nothing happens.
  l.PartyEnded("10.0.0.1", 0, 5000);
  EXPECT_EQ(l.Size(), 2);
  l.PartyEnded("10.0.0.1", 1000, 2000);
  EXPECT_EQ(ips(l), std::vector<std::string>{"10.0.0.2"});
  l.Clear();
  EXPECT_EQ(l.Size(), 0);
  EXPECT_EQ(l.Seen("10.0.0.1", "Kitchen", 42901, "mDNS", 3000), kHeldEnded);
}

TEST(NearbyList, SilentRowsGoInOrder) {
  List l;
  l.Seen("10.0.0.1", "a", 1, "", 0);
  l.Seen("10.0.0.2", "b", 1, "", 5000);
  l.Seen("10.0.0.3", "c", 1, "", 0);
  std::vector<Row> gone = l.DropSilent(19001, 19000);
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].IP, "10.0.0.1");
  EXPECT_EQ(gone[1].IP, "10.0.0.3");
  EXPECT_EQ(ips(l), std::vector<std::string>{"10.0.0.2"});
  EXPECT_TRUE(l.DropSilent(24000, 19000).empty());
}

// 64 decoys announced on mDNS fill the list: a party that answers a hello still gets a row, and
// the decoys make room for each other oldest found first, never for a confirmed party.
TEST(NearbyList, AFullListMakesRoomFromTheUnconfirmedRowFoundLongestAgo) {
  const std::string hello = discovery::kByHello, sweep = discovery::kBySweep, mdns = "mDNS";
  List l;
  for (int i = 0; i < kMaxRows; i++)
    l.Seen("192.168.7." + std::to_string(i), "Decoy", 42901, mdns, 1000 + i);
  ASSERT_EQ(l.Size(), kMaxRows);
  // The first decoy is found again: the second is now the one found longest ago.
  l.Seen("192.168.7.0", "Decoy", 42901, mdns, 2000);
  struct Step {
    const char* ip;
    const std::string& how;
    int want;
    const char* gone;  // the row that made room, if any
  } steps[] = {
      {"10.0.0.1", hello, kNew, "192.168.7.1"},
      {"10.0.0.2", sweep, kNew, "192.168.7.2"},
      {"10.0.0.3", mdns, kNew, "192.168.7.3"},
      // A confirmed row found again on mDNS stays confirmed.
      {"10.0.0.1", mdns, kRefreshed, nullptr},
      // Found by mDNS first, then answering a hello: confirmed from then on.
      {"10.0.0.3", hello, kRefreshed, nullptr},
  };
  int64_t now = 3000;
  for (const Step& s : steps) {
    EXPECT_EQ(l.Seen(s.ip, "Party", 42901, s.how, now++), s.want) << s.ip << " " << s.how;
    EXPECT_EQ(l.Size(), kMaxRows) << s.ip;
    EXPECT_TRUE(l.Find(s.ip)) << s.ip;
    if (s.gone) {
      EXPECT_FALSE(l.Find(s.gone)) << s.ip << " should push out " << s.gone;
    }
  }
  EXPECT_EQ(ips(l).back(), "10.0.0.3") << "new rows are listed last";
  // A decoy whose door opens at its listed port is a party after all; another port proves
  // nothing.
  l.DoorOpen("192.168.7.4", 42905);
  EXPECT_FALSE(l.Find("192.168.7.4")->Confirmed);
  l.DoorOpen("192.168.7.4", 42901);
  EXPECT_TRUE(l.Find("192.168.7.4")->Confirmed);

  // The 60 unconfirmed decoys left make room for 60 more parties; then the list holds confirmed
  // rows only, and no find, confirmed or not, pushes one out.
  for (int i = 0; i < kMaxRows - 4; i++)
    EXPECT_EQ(l.Seen("10.1.0." + std::to_string(i), "Party", 42901, hello, now++), kNew) << i;
  for (const Row& r : l.Rows())
    EXPECT_TRUE(r.Confirmed) << r.IP;
  EXPECT_EQ(l.Seen("192.168.7.9", "Decoy", 42901, mdns, now), kFull);
  EXPECT_EQ(l.Seen("10.2.0.1", "Party", 42901, hello, now), kFull);
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "192.168.7.4"})
    EXPECT_TRUE(l.Find(ip)) << ip;
  EXPECT_EQ(l.Size(), kMaxRows);
}

}  // namespace list_test
}  // namespace palimbrosa::nearby

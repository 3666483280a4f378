// The neighbour reads against the kernel's own table in a namespace of the test's own, where
// `ip neigh replace` sets the entries and `ip -j neigh` confirms what the kernel holds.
#include "netprobe/neighbor.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "../discovery/netns.h"

namespace palimbrosa::netprobe {
namespace neighbor_test {

using discovery::testing::NetNs;

// The first tests build records by hand and pin down the exact words made from them, with no
// kernel involved. The others write entries into the kernel's table from outside the namespace and
// read them back inside ns.enter. They cover two kinds of lookup: NeighborOf follows the route to
// one interface and returns its entry, while NeighborTableOf goes through the table and returns
// the matching rows of every interface. In both, a read that failed is kept apart from a read that
// found nothing.
Neighbor entry(int state, std::string mac, bool router, bool unreachable, uint32_t ms) {
  Neighbor n;
  n.Read = n.Found = true;
  n.State = state;
  n.MAC = std::move(mac);
  n.Router = router;
  n.Unreachable = unreachable;
  n.ReachabilityMs = ms;
  return n;
}

// The row count is given apart from the matching rows, since the table also holds other addresses:
// 37 rows with none that match is a valid case.
NeighborTable table(bool read, int rows, std::vector<NeighborRow> rowsFor, std::string err) {
  NeighborTable t;
  t.Read = read;
  t.Rows = rows;
  t.For = std::move(rowsFor);
  t.Err = std::move(err);
  return t;
}

TEST(NeighborWords, StatesAndDescriptions) {
  // Numbers without a name, below the range as well as above it, are printed as they are.
  const std::pair<int, const char*> names[] = {
      {0, "FAILED"}, {1, "INCOMPLETE"}, {2, "PROBE"},     {3, "DELAY"},  {4, "STALE"},
      {5, "REACHABLE"}, {6, "PERMANENT"}, {9, "state 9"}, {-1, "state -1"}};
  for (auto [n, want] : names) EXPECT_EQ(StateName(n), want) << n;

  // The Unreachable flag changes two things in the text: it adds IsUnreachable and turns
  // LastReachable into LastUnreachable.
  Neighbor failed = entry(kNudIncomplete, "", false, true, 300);
  EXPECT_EQ(failed.Describe(), "INCOMPLETE, no link-layer address, IsUnreachable, LastUnreachable 300 ms");
  Neighbor router = entry(kNudStale, "0A-1B", true, false, 5);
  EXPECT_EQ(router.Describe(), "STALE, 0A-1B, IsRouter, LastReachable 5 ms");
  // With Read false only the error is told; the remaining fields mean nothing then.
  Neighbor unread;
  unread.Err = "boom";
  EXPECT_EQ(unread.Describe(), "not readable (boom)");
  // Read without Found is an answer in itself: the table was readable and had no such entry.
  Neighbor absent;
  absent.Read = true;
  EXPECT_EQ(absent.Describe(), "no entry (ENOENT: this PC holds no address for it)");

  NeighborTable none = table(true, 37, {}, "");
  EXPECT_EQ(none.Describe("192.168.1.20"),
            "the neighbour table (RTM_GETNEIGH, 37 rows): no row for 192.168.1.20 — this PC "
            "holds no address for it on any interface");
  // Three rows in all, two of them for the address; each is introduced by its interface index and
  // worded by Neighbor's own Describe.
  NeighborTable two = table(true, 3, {{2, router}, {7, failed}}, "");
  EXPECT_EQ(two.Describe("10.0.0.1"),
            "the neighbour table (RTM_GETNEIGH, 3 rows): 2 for 10.0.0.1 — if 2 " +
                router.Describe() + " · if 7 " + failed.Describe());
  EXPECT_EQ(table(false, 0, {}, "x").Describe("1.2.3.4"),
            "the neighbour table (RTM_GETNEIGH) not readable (x)");
}

TEST(NeighborWords, OnlyIPv4IsRead) {
  // An IPv6 address, a name, an empty string and an octet above 255 must all be refused with the
  // same words by both lookups.
  for (const char* bad : {"fe80::1", "host", "", "10.0.0.256"}) {
    EXPECT_EQ(NeighborOf(bad).Describe(), "not readable (not an IPv4 address)") << bad;
    EXPECT_EQ(NeighborTableOf(bad).Err, "not an IPv4 address") << bad;
  }
}

class NeighborNs : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NAMESPACE(ns);
    ASSERT_EQ(ns.addLink("eth0", {"10.42.0.2/24"}, true), "");
    ASSERT_EQ(ns.addLink("eth1", {"10.77.0.2/24"}, true), "");
    // With the far ends down the links have no carrier, and the kernel drops their entries.
    ASSERT_EQ(ns.in({"link", "set", "o0", "up"}), "");
    ASSERT_EQ(ns.in({"link", "set", "o1", "up"}), "");
  }
  // ip neigh replace <ip> lladdr <mac> dev <dev> nud <state>, then the kernel's own view.
  void put(const std::string& ip, const std::string& mac, const std::string& dev,
           const std::string& nud) {
    std::vector<std::string> args{"neigh", "replace", ip};
    // An incomplete entry has no link-layer address yet, so an empty mac leaves the lladdr
    // argument out.
    if (!mac.empty()) args.insert(args.end(), {"lladdr", mac});
    args.insert(args.end(), {"dev", dev, "nud", nud});
    ASSERT_EQ(ns.in(args), "");
  }
  std::string kernelSays(const std::string& ip) {
    discovery::testing::Child c({"ip", "-n", ns.name(), "-j", "neigh", "show", ip});
    c.closeInput();
    return c.readAll();
  }
  NetNs ns;
};

TEST_F(NeighborNs, EntryOnTheRoutesInterface) {
  put("10.42.0.9", "0a:1b:2c:3d:4e:5f", "eth0", "reachable");
  put("10.42.0.10", "00:00:00:00:00:07", "eth0", "stale");
  put("10.42.0.11", "00:00:00:00:00:08", "eth0", "permanent");
  // Checks first that the kernel took the entry as intended, so a failure further down points at
  // the reading code and not at the set-up.
  const std::string kernel = kernelSays("10.42.0.9");
  ASSERT_NE(kernel.find("\"lladdr\":\"0a:1b:2c:3d:4e:5f\""), std::string::npos) << kernel;
  ASSERT_NE(kernel.find("REACHABLE"), std::string::npos) << kernel;

  ns.enter([] {
    for (const char* ip : {"10.42.0.9", "::ffff:10.42.0.9"}) {
      Neighbor n = NeighborOf(ip);
      EXPECT_TRUE(n.reachable()) << ip;
      // The kernel's tool writes the address in lower case with colons, Describe in upper case
      // with dashes. The age depends on timing, so any number passes.
      EXPECT_TRUE(std::regex_match(n.Describe(),
                                   std::regex("REACHABLE, 0A-1B-2C-3D-4E-5F, LastReachable \\d+ ms")))
          << n.Describe();
    }
    EXPECT_EQ(NeighborOf("10.42.0.10").State, kNudStale);
    // A stale entry still has its address but no longer counts as reachable; a permanent one does.
    EXPECT_FALSE(NeighborOf("10.42.0.10").reachable());
    EXPECT_TRUE(NeighborOf("10.42.0.11").reachable());
    EXPECT_EQ(NeighborOf("10.42.0.11").State, kNudPermanent);

    // Loopback resolves nothing: every address on it is as good as a permanent entry.
    EXPECT_EQ(NeighborOf("127.0.0.1").Describe(), "PERMANENT, no link-layer address, LastReachable 0 ms");
    // An address on the link that was never entered: the read succeeds and finds nothing.
    Neighbor none = NeighborOf("10.42.0.99");
    EXPECT_TRUE(none.Read);
    EXPECT_FALSE(none.Found);
    // No default route in the namespace: nothing leads to another network.
    Neighbor lost = NeighborOf("192.0.2.50");
    // Without a route there is no interface to look on, so this counts as a failed read and not as
    // a missing entry.
    EXPECT_FALSE(lost.Read);
    // rfind from position 0 tests the beginning only, which leaves the kernel's error text after
    // it open.
    EXPECT_EQ(lost.Err.rfind("no route to it (RTM_GETROUTE: ", 0), 0u) << lost.Err;
  });
}

TEST_F(NeighborNs, TableRowsOnEveryInterface) {
  put("10.42.0.9", "0a:1b:2c:3d:4e:5f", "eth0", "reachable");
  // The same address also sits on the other interface, where the route does not lead.
  put("10.42.0.9", "", "eth1", "incomplete");
  // A row for another address: it must raise Rows to 3 but stay out of For.
  put("10.77.0.5", "00:00:00:00:00:05", "eth1", "stale");
  ns.enter([] {
    NeighborTable t = NeighborTableOf("10.42.0.9");
    ASSERT_TRUE(t.Read) << t.Err;
    EXPECT_EQ(t.Rows, 3);
    ASSERT_EQ(t.For.size(), 2u);
    // Compared as a set, because the order in which the kernel lists the two interfaces is not
    // fixed.
    std::set<int> states{t.For[0].Entry.State, t.For[1].Entry.State};
    EXPECT_EQ(states, (std::set<int>{kNudIncomplete, kNudReachable}));
    EXPECT_NE(t.For[0].IfIndex, t.For[1].IfIndex);
    // Stops before the interface number, which the test does not know in advance.
    EXPECT_NE(t.Describe("10.42.0.9").find(": 2 for 10.42.0.9 — if "), std::string::npos)
        << t.Describe("10.42.0.9");
    NeighborTable none = NeighborTableOf("10.42.0.200");
    EXPECT_TRUE(none.Read);
    EXPECT_TRUE(none.For.empty());
    // The total is reported even when no row matches.
    EXPECT_EQ(none.Rows, 3);
  });
}

}  // namespace neighbor_test
}  // namespace palimbrosa::netprobe

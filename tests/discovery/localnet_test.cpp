// Which of this PC's networks discovery takes for the LAN, and its questions about peers'
// addresses: on real interfaces inside network namespaces the test makes (veth pairs named as the
// case needs), and on given lists for what the kernel cannot hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/localnet.h"
#include "netns.h"

namespace palimbrosa::discovery {
namespace localnet_test {

using testing::NetNs;

// Checks how the LAN is chosen and how addresses are matched to it, by comparing plain text.
// Inside turns a list of these links into real interfaces in a namespace and runs a check there,
// while Entry builds interface lists by hand for the overloads that take one. Chosen flattens a
// net into one line, so a single comparison covers address, mask, broadcast, gateway and
// interface. WirelessIs replaces the global isWireless while a test runs, so tests that use it
// must not run at the same time.
struct Link {
  std::string name;
  std::vector<std::string> cidrs;
  // False leaves the link down but with its addresses, which some questions still count and others
  // ignore.
  bool up = true;
};

// Makes the links in a namespace of their own and runs check on a thread inside it.
void Inside(const std::vector<Link>& links, const std::function<void()>& check) {
  // A new namespace for each call, so one case's interfaces cannot influence the next. A failed
  // ASSERT returns from here before check has run.
  NetNs ns;
  REQUIRE_NAMESPACE(ns);
  for (const Link& l : links)
    ASSERT_EQ(ns.addLink(l.name, l.cidrs, l.up), "");
  ns.enter(check);
}

// A mask as the net keeps it: dotted, or a 16-byte one by its last 4 bytes.
std::string MaskText(const IPBytes& m) {
  if (m.size() != 16) return IPText(m);
  return "16 bytes ending " + IPText(IPBytes(m.end() - 4, m.end()));
}

// The chosen net in one line: own address, mask, broadcast, gateway, interface.
std::string Chosen(const std::optional<Net>& n) {
  if (!n) return "none";
  return IPText(n->OwnIP) + " mask " + MaskText(n->Mask) + " bcast " + IPText(n->Broadcast) +
         " gw " + IPText(n->Gateway) + " on " + n->Iface.Name;
}

// Puts a wireless verdict in place for the test's length.
class WirelessIs {
 public:
  // The old function is saved before the body replaces it, and the destructor puts it back even
  // when an ASSERT ends the test early.
  explicit WirelessIs(std::function<bool(const std::string&)> fn) : saved_(isWireless) {
    isWireless = std::move(fn);
  }
  ~WirelessIs() { isWireless = saved_; }

 private:
  std::function<bool(const std::string&)> saved_;
};

TEST(LocalNetNamespaces, TheLanIsTheBestScoringAddress) {
  struct Case {
    const char* what;
    std::vector<Link> links;
    std::string want;
  } cases[] = {
      {"Wi-Fi beats wired",
       {{"eth0", {"192.168.1.20/24"}}, {"wlan0", {"192.168.1.21/24"}}},
       "192.168.1.21 mask 255.255.255.0 bcast 192.168.1.255 gw 192.168.1.1 on wlan0"},
      {"two alike: the first",
       {{"wlan0", {"192.168.1.21/24"}}, {"wlan1", {"192.168.1.22/24"}}},
       "192.168.1.21 mask 255.255.255.0 bcast 192.168.1.255 gw 192.168.1.1 on wlan0"},
      {"a virtual switch's private address",
       {{"vEthernet0", {"172.20.0.9/20"}}},
       "172.20.0.9 mask 255.255.240.0 bcast 172.20.15.255 gw 172.20.0.1 on vEthernet0"},
      {"a virtual switch's public address", {{"vEthernet0", {"203.0.113.5/24"}}}, "none"},
      {"only link-local",
       {{"eth0", {"169.254.3.4/16"}}},
       "169.254.3.4 mask 255.255.0.0 bcast 169.254.255.255 gw 169.254.3.1 on eth0"},
      {"a /0 mask",
       {{"eth0", {"10.9.8.7/0"}}},
       "10.9.8.7 mask 255.255.255.0 bcast 10.9.8.255 gw 10.9.8.1 on eth0"},
      {"a down interface",
       {{"eth0", {"192.168.9.9/24"}, false}, {"eth1", {"10.0.0.5/8"}}},
       "10.0.0.5 mask 255.0.0.0 bcast 10.255.255.255 gw 10.0.0.1 on eth1"},
      {"a host's virtual bridge",
       {{"virbr0", {"192.168.122.1/24"}}, {"enp3s0", {"192.168.1.5/24"}}},
       "192.168.1.5 mask 255.255.255.0 bcast 192.168.1.255 gw 192.168.1.1 on enp3s0"},
      {"a container's veth stays",
       {{"veth0", {"192.168.1.5/24"}}, {"eth1", {"192.168.1.6/24"}}},
       "192.168.1.5 mask 255.255.255.0 bcast 192.168.1.255 gw 192.168.1.1 on veth0"},
      {"a name the kernel does not call wireless",
       {{"enp3s0", {"192.168.1.5/24"}}, {"wlp2s0", {"192.168.1.6/24"}}},
       "192.168.1.5 mask 255.255.255.0 bcast 192.168.1.255 gw 192.168.1.1 on enp3s0"},
      {"nothing but loopback", {}, "none"},
  };
  // Inside a namespace /sys still shows the machine's own interfaces; no name here is wireless.
  WirelessIs none([](const std::string&) { return false; });
  // With the verdict false for all names, wlan0 still wins by its name, whereas wlp2s0 gets no
  // advantage and the first link is taken.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inside(c.links, [&] { EXPECT_EQ(Chosen(LocalNet()), c.want); });
  }
}

TEST(LocalNetNamespaces, AnAdapterTheKernelMarksWirelessScoresAsWlan) {
  // The links are the same as in the table's enp3s0 and wlp2s0 case, where enp3s0 won; the verdict
  // alone changes the result.
  WirelessIs fed([](const std::string& name) { return name == "wlp2s0"; });
  Inside({{"enp3s0", {"192.168.1.5/24"}}, {"wlp2s0", {"192.168.1.6/24"}}}, [] {
    std::optional<Net> n = LocalNet();
    EXPECT_EQ(Chosen(n), "192.168.1.6 mask 255.255.255.0 bcast 192.168.1.255 gw 192.168.1.1 on "
                         "wlp2s0");
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->Iface.Wireless);
    EXPECT_TRUE(n->Iface.Up);
    EXPECT_FALSE(n->Iface.Loopback);
    // Loopback takes index 1 in a new namespace, so a real link has a higher one.
    EXPECT_GT(n->Iface.Index, 1);
  });
}

TEST(LocalNetNamespaces, PeersAndOwnAddresses) {
  Inside({{"eth0", {"10.1.2.50/16"}}}, [] {
    EXPECT_EQ(Chosen(NetOf("10.1.2.3")),
              "10.1.2.50 mask 255.255.0.0 bcast 10.1.255.255 gw 10.1.2.1 on eth0");
    EXPECT_EQ(Chosen(NetOf("10.1.99.3")),
              "10.1.2.50 mask 255.255.0.0 bcast 10.1.255.255 gw 10.1.2.1 on eth0");
    EXPECT_EQ(Chosen(NetOf("10.2.0.1")), "none");
    EXPECT_EQ(Chosen(NetOf("10.1.2.03")), "none");
  });
  for (const char* cidr : {"10.1.2.50/32", "10.1.2.50/7"}) {
    SCOPED_TRACE(cidr);
    Inside({{"eth0", {cidr}}}, [] {
      EXPECT_EQ(Chosen(NetOf("10.1.2.3")),
                "10.1.2.50 mask 255.255.255.0 bcast 10.1.2.255 gw 10.1.2.1 on eth0");
      EXPECT_EQ(Chosen(NetOf("10.1.9.3")), "none");
      EXPECT_TRUE(OnSubnetOf("10.1.2.3"));
      EXPECT_FALSE(OnSubnetOf("10.1.9.3"));
    });
  }
  Inside({{"eth0", {"192.168.1.20/24", "10.0.0.1/31", "10.0.0.5/32"}},
          {"eth1", {"192.168.9.9/24"}, false}},
         [] {
           // Holds the network and broadcast address of each subnet, the down eth1 and loopback
           // included, besides the two fixed addresses. The /31 and /32 add nothing, as they have
           // no such pair to set aside.
           EXPECT_EQ(localNotHosts(),
                     (hostSet{"0.0.0.0", "255.255.255.255", "127.0.0.0", "127.255.255.255",
                              "192.168.1.0", "192.168.1.255", "192.168.9.0", "192.168.9.255"}));
           EXPECT_TRUE(ownIPv4("192.168.9.9")) << "a down interface's address is still ours";
           EXPECT_TRUE(ownIPv4("10.0.0.5"));
           EXPECT_FALSE(ownIPv4("10.0.0.6"));
           EXPECT_FALSE(ownIPv4("::1"));
           // An empty address asks whether there is a usable LAN at all: true here, false below
           // where the sole address is link-local.
           EXPECT_TRUE(OnSubnetOf(""));
           EXPECT_TRUE(OnSubnetOf("192.168.1.77"));
           EXPECT_FALSE(OnSubnetOf("192.168.9.1")) << "only up interfaces count";
           EXPECT_TRUE(OnSubnetOf("127.0.0.1"));
           EXPECT_FALSE(OnSubnetOf("fe80::1"));
           EXPECT_FALSE(OnSubnetOf("192.168.1"));
         });
  // LocalNet accepts a link-local address as a last resort, but NetOf and OnSubnetOf do not match
  // peers on it.
  Inside({{"eth0", {"169.254.3.4/16"}}}, [] {
    EXPECT_FALSE(OnSubnetOf(""));
    EXPECT_FALSE(OnSubnetOf("169.254.3.9"));
    EXPECT_EQ(Chosen(NetOf("169.254.3.9")), "none");
  });
}

IfaceEntry Entry(const std::string& name, std::vector<IfaceAddr> addrs) {
  Interface i;
  i.Name = name;
  // LocalNet passes over interfaces that are down, so a list entry has to be up to be considered.
  i.Up = true;
  return IfaceEntry{i, std::move(addrs)};
}

// Gives the 16-byte form ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the address from byte
// 12 on.
IPBytes Mapped(const IPv4& ip) {
  IPBytes b(16, 0);
  b[10] = b[11] = 0xff;
  std::copy(ip.begin(), ip.end(), b.begin() + 12);
  return b;
}

// Only the last four bytes vary; the twelve before them are 0xff, as in an IPv4 mask widened to
// IPv6 length.
IPBytes Mask16(const IPv4& last) {
  IPBytes m(16, 0xff);
  std::copy(last.begin(), last.end(), m.begin() + 12);
  return m;
}

TEST(LocalNetLists, MasksAndNamesTheKernelCannotHold) {
  const IPBytes ip{192, 168, 1, 20};
  struct Case {
    const char* what;
    IfaceList list;
    std::string want;
  } cases[] = {
      {"a non-contiguous mask", {Entry("eth0", {{ip, {255, 0, 255, 0}}})},
       "192.168.1.20 mask 255.255.255.0 bcast 192.168.1.255 gw 192.168.1.1 on eth0"},
      {"an unusual 16-byte mask", {Entry("eth0", {{ip, Mask16({255, 255, 0, 255})}})},
       "192.168.1.20 mask 255.255.255.0 bcast 192.168.1.255 gw 192.168.1.1 on eth0"},
      {"a 16-byte mask kept", {Entry("eth0", {{ip, Mask16({255, 255, 0, 0})}})},
       "192.168.1.20 mask 16 bytes ending 255.255.0.0 bcast 192.168.255.255 gw 192.168.1.1 on "
       "eth0"},
      {"a 3-byte mask", {Entry("eth0", {{ip, {255, 255, 0}}})},
       "192.168.1.20 mask 255.255.255.0 bcast 192.168.1.255 gw 192.168.1.1 on eth0"},
      {"an IPv4-mapped address", {Entry("Wi-Fi", {{Mapped({10, 0, 0, 9}), {255, 0, 0, 0}}})},
       "10.0.0.9 mask 255.0.0.0 bcast 10.255.255.255 gw 10.0.0.1 on Wi-Fi"},
      {"IPv6 only", {Entry("eth0", {{IPBytes(16, 0xfe), IPBytes(16, 0xff)}})}, "none"},
      {"adapters' names",
       {Entry("Ethernet", {{{192, 168, 1, 2}, {255, 255, 255, 0}}}),
        Entry("Wireless LAN", {{{192, 168, 1, 3}, {255, 255, 255, 0}}}),
        Entry("Tailscale", {{{100, 64, 0, 1}, {255, 192, 0, 0}}})},
       "192.168.1.3 mask 255.255.255.0 bcast 192.168.1.255 gw 192.168.1.1 on Wireless LAN"},
      {"a public address on a VPN", {Entry("ZeroTier One", {{{100, 64, 0, 1}, {255, 192, 0, 0}}})},
       "none"},
      {"a public address on a plain adapter", {Entry("eth0", {{{8, 8, 8, 8}, {255, 255, 255, 0}}})},
       "8.8.8.8 mask 255.255.255.0 bcast 8.8.8.255 gw 8.8.8.1 on eth0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Chosen(LocalNet(c.list)), c.want) << c.what;
  std::optional<Net> mapped = LocalNet(IfaceList{Entry("eth0", {{Mapped({10, 0, 0, 9}), {}}})});
  ASSERT_TRUE(mapped);
  // The mapped address is stored in its 4-byte form.
  EXPECT_EQ(mapped->OwnIP.size(), 4u);

  EXPECT_EQ(localNotHosts(IfaceList{Entry("eth0", {{ip, {255, 0, 255, 0}}})}),
            (hostSet{"0.0.0.0", "255.255.255.255", "192.0.1.0", "192.255.1.255"}));
  // Without a net there is no LAN to ask about, yet loopback addresses still count as reachable.
  EXPECT_FALSE(OnSubnetOf("", std::nullopt));
  EXPECT_TRUE(OnSubnetOf("127.1.2.3", std::nullopt));
}

TEST(LocalNetLists, SubnetTests) {
  const IPBytes a{10, 1, 2, 50}, b{10, 1, 9, 3};
  EXPECT_TRUE(sameNet(a, b, {255, 255, 0, 0}));
  // A mapped address and a 16-byte mask compare with a plain 4-byte address as if all were IPv4.
  EXPECT_TRUE(sameNet(Mapped({10, 1, 2, 50}), b, Mask16({255, 255, 0, 0})));
  EXPECT_FALSE(sameNet(a, b, {255, 255, 255, 0}));
  EXPECT_FALSE(sameNet(a, b, {254, 0, 0, 0})) << "fewer than 8 one-bits";
  EXPECT_FALSE(sameNet(a, b, {255, 0, 255, 0})) << "not a run of ones";
  EXPECT_FALSE(sameNet(a, b, {255, 255, 0})) << "3 bytes";

  // Contains works from the own address and the mask, so broadcast, gateway and interface stay
  // empty.
  Net n{{192, 168, 1, 20}, {255, 255, 255, 0}, {}, {}, {}};
  EXPECT_TRUE(n.Contains({192, 168, 1, 99}));
  EXPECT_TRUE(n.Contains(Mapped({192, 168, 1, 99})));
  EXPECT_FALSE(n.Contains({192, 168, 2, 99}));
  EXPECT_FALSE(n.Contains({}));
  // Sixteen bytes without the ::ffff: prefix are not an IPv4 address.
  EXPECT_FALSE(n.Contains(IPBytes(16, 1)));
  n.Mask = Mask16({255, 255, 0, 0});
  EXPECT_TRUE(n.Contains({192, 168, 2, 99}));
  n.Mask = {0, 0, 0, 0};
  // Contains takes a /0 mask literally and so matches any IPv4 address, whereas sameNet demands at
  // least 8 one-bits.
  EXPECT_TRUE(n.Contains({8, 8, 8, 8})) << "no shortest prefix here";
  n.Mask = {255, 255, 0};
  // This address was inside under the 4-byte mask above; a mask of the wrong length matches
  // nothing.
  EXPECT_FALSE(n.Contains({192, 168, 1, 99}));
}

TEST(LocalNetLists, LanAddresses) {
  struct Case {
    const char* ip;
    bool lan, withLoopback;
  } cases[] = {
      {"192.168.1.2", true, true},     {"10.0.0.1", true, true},
      {"172.31.0.1", true, true},      {"172.32.0.1", false, false},
      {"127.0.0.1", false, true},      {"127.0.0.01", false, false},
      {"169.254.3.4", false, false},   {"192.168.01.2", false, false},
      {"8.8.8.8", false, false},       {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lanIp(c.ip, false), c.lan) << c.ip;
    EXPECT_EQ(lanIp(c.ip, true), c.withLoopback) << c.ip;
  }
}

}  // namespace localnet_test
}  // namespace palimbrosa::discovery

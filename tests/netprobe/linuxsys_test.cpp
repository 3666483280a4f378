// The probe over the Linux system, against the kernel of a namespace of the test's own (veth
// pairs, a default route, frames sent into the far end), nl80211 answers built with libmnl, and
// a NetworkManager of the test's own on a private bus.
#include "netprobe/linuxsys.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if_packet.h>
#include <linux/nl80211.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "../discovery/netns.h"
#include "netprobe/neighbor.h"

// The tests reach the Linux system from three sides: the kernel's own interfaces and routes, a
// D-Bus service played by the test, and netlink messages built by hand and given straight to the
// parsers. The fixture builds the links from outside, then the probe reads inside ns.enter, since
// a socket belongs to the network namespace of the thread that opens it. Interface names are
// looked up there too. Values that must be compared after the namespace is left are carried out by
// reference.
extern char** environ;

namespace palimbrosa::netprobe {
namespace linuxsys_test {

using discovery::testing::NetNs;
using std::chrono::milliseconds;

// The default clock is made anew on each call, and so is the probe, so neither a cached cost nor
// an earlier counter reading passes from one call to the next.
std::shared_ptr<Probe> realProbe(
    std::shared_ptr<const mono::Clock> clock = std::make_shared<mono::Real>()) {
  return std::make_shared<Probe>(linuxSystem(), std::move(clock));
}

// rx_bytes of the interface as `ip -j -s link` tells it.
uint64_t rxBytes(const NetNs& ns, const std::string& dev) {
  discovery::testing::Child c({"ip", "-n", ns.name(), "-j", "-s", "link", "show", dev});
  c.closeInput();
  const std::string out = c.readAll();
  std::smatch m;
  // A failed match gives the largest value. If both readings fail, their difference is 0, which
  // the caller's check for 1000000 bytes rejects.
  if (!std::regex_search(out, m, std::regex("\"rx\":\\{\"bytes\":(\\d+)"))) return ~uint64_t{0};
  return std::stoull(m[1]);
}

// Spreads i over the last two bytes, so addresses stay distinct up to 65535: 4999 is 0x1387 and
// gives 02:00:00:00:13:87. The leading 02 marks a locally administered unicast address.
std::string mac(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
  return b;
}

class LinkNs : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NAMESPACE(ns);
    // Must come before the links are added, because new interfaces take their setting from
    // default. With IPv6 on, the kernel would send frames of its own over the pair and upset the
    // exact byte count of the receive test.
    ASSERT_EQ(discovery::testing::Run(ns.exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                                               "net.ipv6.conf.default.disable_ipv6=1"})),
              "");
    ASSERT_EQ(ns.addLink("eth0", {"10.42.0.2/24"}, true), "");
    // A veth end has carrier only while its peer is up too.
    ASSERT_EQ(ns.in({"link", "set", "o0", "up"}), "");
    // Comes after the address, since the kernel accepts a gateway only if it can already reach it.
    // The empty key, Gateway and OwnData all depend on this route.
    ASSERT_EQ(ns.in({"route", "add", "default", "via", "10.42.0.1"}), "");
  }
  NetNs ns;
};

TEST_F(LinkNs, VethIsTenGigabitEthernetWithItsGateway) {
  ns.enter([] {
    auto p = realProbe();
    // The plain address, its IPv4-mapped form and the empty key, which stands for the default
    // route's adapter, must all lead to eth0.
    for (const char* key : {"10.42.0.2", "::ffff:10.42.0.2", ""}) {
      const Link l = p->Read(key);
      EXPECT_EQ(l.Transport, kTransportEthernet) << key;
      EXPECT_EQ(l.LinkMbps, 10000) << key;
      EXPECT_EQ(l.Gateway, "10.42.0.1") << key;
      EXPECT_EQ(l.OwnData, 0) << key;
      EXPECT_EQ(l.Sharing, 0) << key;
      EXPECT_EQ(l.Rssi, kUnknownInt) << key;
      EXPECT_EQ(l.FreqMhz, kUnknownInt) << key;
    }
    // No adapter holds this address, so there is no transport, but OwnData is still known because
    // it follows the default route.
    const Link nobody = p->Read("10.42.0.77");
    EXPECT_EQ(nobody.Transport, 0);
    EXPECT_EQ(nobody.OwnData, 0);
    // No cfg80211 here: the Wi-Fi query answers nothing, and at once.
    const auto t0 = std::chrono::steady_clock::now();
    // Asks the system directly, without the probe's deadline in between, so the 200 ms bound
    // measures the query itself.
    const wlanAnswer w = linuxSystem()->wlan("eth0");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(200));
    EXPECT_FALSE(w.hasRssi);
    EXPECT_FALSE(w.hasQuality);
    EXPECT_EQ(w.rxRate100k, 0u);
  });
}

TEST_F(LinkNs, HolderWithCarrierWinsOverADownFarEnd) {
  // eth1 holds the same address, but its far end is down (no carrier); eth2 has carrier.
  ASSERT_EQ(ns.addLink("eth1", {"10.50.0.2/24"}, true), "");
  ASSERT_EQ(ns.addLink("eth2", {"10.50.0.2/24"}, true), "");
  ASSERT_EQ(ns.in({"link", "set", "o2", "up"}), "");
  // The metric lets this route stand beside the fixture's default route, which has the same
  // destination; a second one of equal metric would be refused. The lower metric still wins, so
  // the kernel goes on preferring eth0, and the expected gateway has to be found through the
  // adapter that holds the key.
  ASSERT_EQ(ns.in({"route", "add", "default", "via", "10.50.0.1", "dev", "eth2", "metric", "50"}),
            "");
  ns.enter([] {
    const Link l = realProbe()->Read("10.50.0.2");
    EXPECT_EQ(l.Transport, kTransportEthernet);
    EXPECT_EQ(l.Gateway, "10.50.0.1");  // only eth2 has a gateway
  });
}

TEST_F(LinkNs, ReceiveRateFromTheKernelsCounter) {
  // Set by hand so that exactly 1000 ms pass for the probe, however long the sending takes.
  auto clock = std::make_shared<mono::Manual>();
  uint64_t before = 0, after = 0;
  ns.enter([&] {
    auto p = realProbe(clock);
    EXPECT_EQ(p->Read("10.42.0.2").RxKbps, kUnknownInt);
    // Read right after the probe's own first reading. The expected rate is exact only if nothing
    // arrives on eth0 between the two.
    before = rxBytes(ns, "eth0");
    // 1000 frames of 1000 bytes into the far end arrive on eth0.
    const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    // What leaves through o0 is received by its peer eth0. The name has to be looked up inside the
    // namespace, where o0 lives.
    to.sll_ifindex = static_cast<int>(if_nametoindex("o0"));
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xff, 6);
    // The 1000 bytes include the 14 of the Ethernet header: six of destination, six of source,
    // which stay 0x5a, and two of type.
    std::vector<unsigned char> frame(1000, 0x5a);
    std::memset(frame.data(), 0xff, 6);
    frame[12] = 0x88;  // a local experimental ethertype: nobody answers it
    frame[13] = 0xb5;
    for (int i = 0; i < 1000; ++i)
      ASSERT_EQ(
          sendto(s, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
          1000);
    close(s);
    after = rxBytes(ns, "eth0");
    clock->Advance(1000);
    // 1000000 bytes * 8 / 1000 ms = 8000 kbit/s.
    EXPECT_EQ(p->Read("10.42.0.2").RxKbps, static_cast<int64_t>((after - before) * 8 / 1000));
  });
  // An ASSERT that fails in the lambda leaves only the lambda. The counts checked out here then
  // fail to differ by 1000000 as well.
  EXPECT_EQ(after - before, 1000000u);
}

TEST_F(LinkNs, ManyNeighboursAndAFailedOne) {
  std::string batch;
  for (int i = 0; i < 5000; ++i)
    batch += "neigh add 10.42." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250) +
             " lladdr " + mac(i) + " dev eth0 nud permanent\n";
  // The fixture's /24 covers 10.42.0.x only; the /16 puts the batch's addresses on the link as
  // well.
  ASSERT_EQ(ns.in({"addr", "add", "10.42.0.3/16", "dev", "eth0"}), "");
  const std::string file = "/tmp/netprobe-neigh-" + std::to_string(getpid());
  {
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(batch.c_str(), f);
    fclose(f);
  }
  // One ip process adds all 5000 entries, instead of one process for each.
  ASSERT_EQ(ns.in({"-batch", file}), "");
  std::remove(file.c_str());
  ASSERT_EQ(ns.in({"neigh", "add", "10.42.0.200", "dev", "eth0", "nud", "failed"}), "");
  // The table's order as the kernel dumps it: the 4096th row is searched, the 4097th is not.
  discovery::testing::Child c({"ip", "-n", ns.name(), "-4", "neigh", "show"});
  c.closeInput();
  std::vector<std::string> order;
  while (auto line = c.readLine())
    order.push_back(line->substr(0, line->find(' ')));
  // Has to stop the test here, as order[4096] is read below.
  ASSERT_GE(order.size(), 5000u);
  ns.enter([&] {
    const NeighborTable seen = NeighborTableOf(order[4095]);
    ASSERT_TRUE(seen.Read) << seen.Err;
    // Rows counts the whole table, including the rows beyond the last one searched.
    EXPECT_EQ(seen.Rows, static_cast<int>(order.size()));
    EXPECT_EQ(seen.For.size(), 1u) << order[4095];
    EXPECT_TRUE(NeighborTableOf(order[4096]).For.empty()) << order[4096];
    // The single lookup finds its entry whatever the size of the table. The time varies from run
    // to run, so only its form is checked.
    EXPECT_TRUE(std::regex_match(NeighborOf("10.42.0.200").Describe(),
                                 std::regex("FAILED, no link-layer address, IsUnreachable, "
                                            "LastUnreachable \\d+ ms")))
        << NeighborOf("10.42.0.200").Describe();
  });
}

// A NetworkManager of the test's own on a private bus that DBUS_SYSTEM_BUS_ADDRESS names: it
// answers Properties.Get of "Metered" with `metered`, or holds every call unanswered.
class fakeNetworkManager {
 public:
  // The test's thread sets metered and silent while the serving thread reads them; calls goes the
  // other way.
  std::atomic<uint32_t> metered{0};
  std::atomic<bool> silent{false};
  std::atomic<int> calls{0};

  // The order matters: the daemon has to listen before the connection is made, and the connection
  // is set up completely before the serving thread takes it over. A failed bus step shows in ok(),
  // which the test checks first.
  fakeNetworkManager() {
    char tmpl[] = "/tmp/palimbrosa-nm-XXXXXX";
    dir_ = mkdtemp(tmpl);
    address_ = "unix:path=" + dir_ + "/bus";
    // With --nofork the daemon stays the very process that was spawned, so the destructor's kill
    // and waitpid reach it.
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=" + address_};
    // Holds pointers into the strings of args, which must neither change nor go away before the
    // spawn. The null pointer marks the end of the list.
    std::vector<char*> av;
    for (auto& a : args)
      av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, av.data(), environ);
    // Waits up to 500 * 10 ms, 5 s, for the daemon to create its socket.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ + "/bus"); ++i)
      usleep(10000);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address_.c_str());
    // Makes the connection greet the bus daemon on start; without that it is no member of the bus
    // and cannot own a name.
    sd_bus_set_bus_client(bus_, 1);
    // The object is added before the name is requested, so whoever sees the name finds the object
    // already answering.
    ok_ = sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object(bus_, nullptr, "/org/freedesktop/NetworkManager", &onCall, this) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.NetworkManager", 0) >= 0;
    serving_ = std::thread([this] {
      while (!stop_) {
        // Waits only when there was nothing to process, and at most 20000 µs, so stop_ is noticed
        // within about 20 ms.
        if (sd_bus_process(bus_, nullptr) == 0) sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~fakeNetworkManager() {
    stop_ = true;
    // An sd-bus connection must not be used by two threads at once, so held_ and bus_ are touched
    // only after the join.
    serving_.join();
    for (sd_bus_message* m : held_)
      sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus_);
    kill(daemon_, SIGTERM);
    waitpid(daemon_, nullptr, 0);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }

 private:
  static int onCall(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* f = static_cast<fakeNetworkManager*>(self);
    // Returning 0 leaves the message to sd-bus, which answers what nobody handles with an error of
    // its own.
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) return 0;
    const char *iface = nullptr, *prop = nullptr;
    if (sd_bus_message_read(m, "ss", &iface, &prop) < 0 || std::string(prop) != "Metered") return 0;
    ++f->calls;
    if (f->silent) {
      // sd-bus drops its reference once the callback returns, so the message needs one of its own
      // to be kept. Returning 1 without a reply leaves the caller waiting until its own timeout.
      f->held_.push_back(sd_bus_message_ref(m));
      return 1;
    }
    return sd_bus_reply_method_return(m, "v", "u", f->metered.load());
  }

  std::string dir_, address_;
  pid_t daemon_ = -1;
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread serving_;
  std::vector<sd_bus_message*> held_;  // touched by the serving thread only, then by the end
};

TEST_F(LinkNs, MeteredFromNetworkManager) {
  // Built outside the namespace but reachable from inside: a Unix socket with a path is found
  // through the file system, not through the network namespace.
  fakeNetworkManager nm;
  ASSERT_TRUE(nm.ok());
  ns.enter([&] {
    // Answers 1 and 3 count as metered, 2 and 4 as not, and 0 as unknown. A new probe for each
    // pair keeps the cost cache from repeating the previous answer.
    for (auto [answer, want] : {std::pair{1u, 1}, {3u, 1}, {4u, 0}, {2u, 0}, {0u, -1}}) {
      nm.metered = answer;
      EXPECT_EQ(realProbe()->Read("10.42.0.2").Metered, want) << answer;
    }
    nm.silent = true;
    const int before = nm.calls;
    auto p = realProbe();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p->Read("10.42.0.2").Metered, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(900));
    EXPECT_EQ(p->Read("10.42.0.2").Metered, -1);
    EXPECT_EQ(nm.calls, before + 1);  // the first query still runs: no second one
    // The bus call gives up after 2 s; then the next read asks again.
    nm.silent = false;
    nm.metered = 1;
    // The held call gets no reply even though silent is off again, so only its timeout ends it.
    std::this_thread::sleep_for(milliseconds(2200));
    // The same probe as before: the unanswered query must not have left its -1 in the cache.
    EXPECT_EQ(p->Read("10.42.0.2").Metered, 1);
    EXPECT_EQ(nm.calls, before + 2);
  });
}

// nl80211 answers as the kernel builds them.
TEST(Nl80211Answers, InterfaceAndStation) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  // Every call starts again at the front of buf, so a new message overwrites the one before it,
  // and earlier nlh pointers then refer to the new one.
  auto header = [&](uint8_t cmd) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = 0x1c;
    auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    g->cmd = cmd;
    return nlh;
  };
  struct Case {
    uint32_t iftype;
    bool hotspot;
  } modes[] = {{NL80211_IFTYPE_STATION, false},
               {NL80211_IFTYPE_AP, true},
               {NL80211_IFTYPE_P2P_GO, true},
               {NL80211_IFTYPE_P2P_CLIENT, false}};
  for (const Case& c : modes) {
    nlmsghdr* nlh = header(NL80211_CMD_NEW_INTERFACE);
    mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, 7);
    mnl_attr_put_strz(nlh, NL80211_ATTR_IFNAME, "wlan0");
    mnl_attr_put_u32(nlh, NL80211_ATTR_IFTYPE, c.iftype);
    mnl_attr_put_u32(nlh, NL80211_ATTR_WIPHY_FREQ, 5180);
    detail::wlanIface w;
    ASSERT_TRUE(detail::wlanIfaceFrom(nlh, w));
    EXPECT_EQ(w.index, 7u);
    EXPECT_EQ(w.freqMhz, 5180u);
    EXPECT_EQ(w.hotspot(), c.hotspot) << c.iftype;
  }
  // A message with no attributes names no interface, so the parser must refuse it.
  nlmsghdr* bare = header(NL80211_CMD_NEW_INTERFACE);
  detail::wlanIface none;
  EXPECT_FALSE(detail::wlanIfaceFrom(bare, none));

  nlmsghdr* nlh = header(NL80211_CMD_NEW_STATION);
  mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, 7);
  nlattr* info = mnl_attr_nest_start(nlh, NL80211_ATTR_STA_INFO);
  // The signal travels as an unsigned byte: -61 is sent as 195 and has to be read back as signed.
  mnl_attr_put_u8(nlh, NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(-61));
  nlattr* rate = mnl_attr_nest_start(nlh, NL80211_STA_INFO_RX_BITRATE);
  mnl_attr_put_u16(nlh, NL80211_RATE_INFO_BITRATE, 6500);
  // Both widths are present with different values, and the 32-bit one must win: 8667 stands for
  // 866.7 Mbit/s.
  mnl_attr_put_u32(nlh, NL80211_RATE_INFO_BITRATE32, 8667);
  // The inner nest is closed first, because closing sets its length up to the current end of the
  // message.
  mnl_attr_nest_end(nlh, rate);
  mnl_attr_nest_end(nlh, info);
  wlanAnswer a;
  detail::stationInto(nlh, a);
  EXPECT_TRUE(a.hasRssi);
  EXPECT_EQ(a.rssi, -61);
  EXPECT_EQ(a.rxRate100k, 8667u);

  // A truncated station record gives nothing rather than a read past its end.
  nlh = header(NL80211_CMD_NEW_STATION);
  info = mnl_attr_nest_start(nlh, NL80211_ATTR_STA_INFO);
  mnl_attr_put_u8(nlh, NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(-61));
  mnl_attr_nest_end(nlh, info);
  // Set after the nest is closed, which would overwrite it. The attribute now claims 40 bytes,
  // while the message ends 6 bytes after its start: its 4-byte header and 2 bytes more. The signal
  // is still in buf, so a parser that ignored the lengths would find it.
  info->nla_len = 40;
  nlh->nlmsg_len = static_cast<uint32_t>(reinterpret_cast<char*>(info) - buf) + 6;
  wlanAnswer cut;
  detail::stationInto(nlh, cut);
  EXPECT_FALSE(cut.hasRssi);
}

}  // namespace linuxsys_test
}  // namespace palimbrosa::netprobe

// The link probe's logic over a fake system: which adapter it reads, the figures it keeps and the
// ones it leaves unknown, the cost cache and the deadline of the slow queries.
#include "netprobe/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace palimbrosa::netprobe {
namespace link_test {

using std::chrono::milliseconds;

// Each test fills a fake system with adapters, counters and answers, lets a Probe read it, and
// compares the returned Link with figures worked out by hand. The probe and the test share the
// fake and a clock that moves only when told, so a test can change either between two reads and
// see what the next Read makes of it. The call counters show whether the probe asked again or did
// without. The held Wi-Fi query is timed on the real steady clock instead, because its deadline
// passes in real time.
class fakeSys final : public system {
 public:
  std::vector<adapter> list;
  std::string failure;
  uint32_t routeIdx = 0;  // 0: no default route
  // Keyed by luid, not by index; an adapter without an entry has no counters at all. The word
  // struct is needed because the method counters hides the type of that name inside the class.
  std::map<uint64_t, struct counters> ctr;
  std::function<wlanAnswer()> wifi = [] { return wlanAnswer{}; };
  std::function<bool(uint32_t&)> costQuery = [](uint32_t&) { return false; };
  // Atomic because a slow query can still be running on another thread when the test looks at the
  // count.
  std::atomic<int> wlanCalls{0}, costCalls{0};

  // The list is returned even when err is set, so a test can check that the error outweighs
  // adapters that look usable.
  std::vector<adapter> adapters(std::string& err) override {
    err = failure;
    return list;
  }
  bool cost(uint32_t& bits) override {
    ++costCalls;
    return costQuery(bits);
  }
  bool counters(uint64_t luid, struct counters& out) override {
    auto it = ctr.find(luid);
    if (it == ctr.end()) return false;
    out = it->second;
    return true;
  }
  bool route(uint32_t& index) override {
    index = routeIdx;
    return routeIdx != 0;
  }
  // Counts before it calls wifi, so a query that is still held already shows in wlanCalls.
  wlanAnswer wlan(const std::string&) override {
    ++wlanCalls;
    return wifi();
  }
};

// Index and luid get the same number, so one number serves for routeIdx and for the key of ctr.
// The hotspot flag is left for the caller to set.
adapter ad(uint32_t index, uint32_t type, bool up, std::vector<std::string> addrs,
           std::vector<std::string> gws = {}) {
  adapter a;
  a.index = index;
  a.luid = index;
  a.name = "if" + std::to_string(index);
  a.ifType = type;
  a.up = up;
  a.addrs = std::move(addrs);
  a.gateways = std::move(gws);
  return a;
}

// The probe must stay the last member: members are initialised in the order they are declared, and
// it takes sys and clock. A new rig also means no cached cost and no earlier counter reading.
struct rig {
  std::shared_ptr<fakeSys> sys = std::make_shared<fakeSys>();
  std::shared_ptr<mono::Manual> clock = std::make_shared<mono::Manual>();
  Probe probe{sys, clock};
};

TEST(LinkPick, AdapterSharingAndOwnData) {
  // The expected gateway is the second one listed, so taking the first entry blindly would fail.
  const adapter wifiDown = ad(2, kTypeWifi, false, {"192.168.1.5"}, {"8.8.8.8", "192.168.1.1"});
  const adapter ethUp = ad(3, kTypeEthernet, true, {"::ffff:192.168.1.5", "10.0.0.9"});
  adapter hotspot = ad(4, kTypeWifi, true, {"10.42.0.1"});
  hotspot.hotspot = true;
  adapter hotspotDown = hotspot;
  hotspotDown.up = false;
  const adapter mobile = ad(5, kTypeMobile, true, {"100.64.0.7"});
  const adapter loop = ad(1, kTypeLoopback, true, {"127.0.0.1"});
  struct Case {
    const char* what;
    std::vector<adapter> list;
    uint32_t route;
    std::string key;
    int64_t transport, sharing, ownData;
    std::string gateway;
  } cases[] = {
      {"the second holder is up", {wifiDown, ethUp}, 3, "192.168.1.5", 3, 0, 0, ""},
      {"only a down holder", {wifiDown, mobile}, 5, "192.168.1.5", 1, 0, 1, "192.168.1.1"},
      {"nobody holds the key", {ethUp, mobile}, 3, "192.168.9.9", 0, 0, 0, ""},
      {"not an address", {ethUp}, 3, "host", 0, 0, 0, ""},
      {"empty key: the route's", {loop, ethUp, mobile}, 5, "", 2, 0, 1, ""},
      {"empty key, no route", {ethUp}, 0, "", 0, 0, -1, ""},
      {"route to no adapter", {ethUp}, 9, "10.0.0.9", 3, 0, -1, ""},
      {"an up hotspot", {ethUp, hotspot}, 3, "10.0.0.9", 3, 1, 0, ""},
      {"a hotspot that is down", {ethUp, hotspotDown}, 3, "10.0.0.9", 3, 0, 0, ""},
      {"a loopback", {loop}, 1, "127.0.0.1", 0, 0, 0, ""},
  };
  // Transport and Gateway come from the adapter that holds the key, and OwnData from the one the
  // route names: with the key on the Wi-Fi that is down and route 5 on the mobile adapter,
  // Transport is 1 and OwnData is 1. OwnData is -1 when no adapter matches the route.
  for (const Case& c : cases) {
    rig r;
    r.sys->list = c.list;
    r.sys->routeIdx = c.route;
    const Link l = r.probe.Read(c.key);
    EXPECT_EQ(l.Transport, c.transport) << c.what;
    EXPECT_EQ(l.Sharing, c.sharing) << c.what;
    EXPECT_EQ(l.OwnData, c.ownData) << c.what;
    EXPECT_EQ(l.Gateway, c.gateway) << c.what;
  }
  rig failing;
  failing.sys->list = {ethUp};
  failing.sys->failure = "netprobe: the adapter table: gone";
  const Link none = failing.probe.Read("10.0.0.9");
  EXPECT_EQ(none.Sharing, -1);
  EXPECT_EQ(none.Transport, 0);
}

// Several rows leave just one clue to decide on, such as a driver name beside an empty kind. The
// wwan and tun rows share the number 65534, so there the kind makes the difference.
TEST(LinkPick, TypeTable) {
  struct Case {
    bool wifi;
    const char* kind;
    uint32_t arphrd;
    const char* driver;
    uint32_t type;
  } cases[] = {
      {true, "", 1, "", kTypeWifi},
      {false, "wwan", 65534, "", kTypeMobile},
      {false, "rmnet", 519, "", kTypeMobile},
      {false, "", 519, "", kTypeMobile},
      {false, "", 1, "qmi_wwan", kTypeMobile},
      {false, "", 1, "cdc_mbim", kTypeMobile},
      {false, "", 1, "huawei_cdc_ncm", kTypeMobile},
      {false, "veth", 1, "", kTypeEthernet},
      {false, "", 1, "e1000e", kTypeEthernet},
      {false, "", 772, "", kTypeLoopback},
      {false, "tun", 65534, "", kTypeOther},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ifTypeOf(c.wifi, c.kind, c.arphrd, c.driver), c.type) << c.kind << c.driver;
}

TEST(LinkFigures, SpeedAndRate) {
  rig r;
  r.sys->list = {ad(3, kTypeEthernet, true, {"10.0.0.9"})};
  // The speed is cut to whole Mbit/s and kept from 1 to 100000: 999999 bit/s would give 0 and
  // 100001000000 would give 100001, so both are unknown.
  struct Case {
    uint64_t bps;
    int64_t mbps;
  } speeds[] = {{54000000, 54},   {999999, kUnknownInt},     {~uint64_t{0}, kUnknownInt},
                {0, kUnknownInt}, {100000000000ull, 100000}, {100001000000ull, kUnknownInt}};
  for (const Case& c : speeds) {
    r.sys->ctr[3] = {c.bps, 0};
    EXPECT_EQ(r.probe.Read("10.0.0.9").LinkMbps, c.mbps) << c.bps;
  }

  rig q;
  q.sys->list = {ad(3, kTypeEthernet, true, {"10.0.0.9"}),
                 ad(4, kTypeEthernet, true, {"10.1.0.9"})};
  q.sys->ctr[4] = {1000000000, 0};
  // Sets adapter 3's octet count, moves the clock by so many milliseconds, then reads. The calls
  // below form one sequence, each measured against what the earlier ones left behind, so their
  // order matters.
  auto at = [&](uint64_t octets, int64_t advance, const char* key = "10.0.0.9") {
    q.sys->ctr[3] = {1000000000, octets};
    q.clock->Advance(advance);
    return q.probe.Read(key).RxKbps;
  };
  EXPECT_EQ(at(5000000, 0), kUnknownInt);  // no earlier reading
  // 1000000 octets more in 1000 ms: 1000000 * 8 / 1000 = 8000 kbit/s.
  EXPECT_EQ(at(6000000, 1000), 8000);
  EXPECT_EQ(at(5000000, 1000), kUnknownInt);  // the counter went back
  // The count grew by 1000000, but the earlier reading is 61 s old, too old to give a rate.
  EXPECT_EQ(at(6000000, 61000), kUnknownInt);
  EXPECT_EQ(at(6000000, 1000, "10.1.0.9"), kUnknownInt);  // another interface's base
  EXPECT_EQ(at(7000000, 1000), kUnknownInt);
  EXPECT_EQ(at(7000000, 0), kUnknownInt);                   // no time between
  // 20000000000 * 8 / 1000 would be 160000000 kbit/s.
  EXPECT_EQ(at(7000000 + 20000000000ull, 1000), 10000000);  // capped
}

TEST(LinkFigures, WifiBandSignalAndRate) {
  // Channels 1, 13 and 149 exist in two bands, so the number alone settles nothing: 149 is 5745
  // MHz in the 5 GHz band and 6695 MHz in the 6 GHz band. Channel 37 exists only at 6 GHz: 5950 +
  // 5 * 37 = 6135.
  struct Chan {
    uint32_t channel;
    int64_t mhz;
  } chans[] = {{6, 2437},  {36, 5180},        {37, 6135},  {1, kUnknownInt}, {149, kUnknownInt},
               {14, 2484}, {13, kUnknownInt}, {144, 5720}, {233, 7115}};
  for (const Chan& c : chans)
    EXPECT_EQ(channelMhz(c.channel), c.mhz) << c.channel;

  // A link frequency and a channel are both present, yet phyType 9 makes the frequency unknown.
  wlanAnswer phy9;
  phy9.hasQuality = true;
  phy9.phyType = 9;
  phy9.links = {{5180, -50}};
  phy9.hasChannel = true;
  phy9.channel = 36;
  EXPECT_EQ(freqOf(phy9), kUnknownInt);
  wlanAnswer khz;
  khz.hasQuality = true;
  // The strongest link with a frequency wins. The one at -10 has none and is skipped, so -40 beats
  // -80, and its 5180000 kHz is brought down to 5180 MHz.
  khz.links = {{2437, -80}, {5180000, -40}, {0, -10}};
  EXPECT_EQ(freqOf(khz), 5180);
  wlanAnswer onlyChannel;
  onlyChannel.hasChannel = true;
  onlyChannel.channel = 6;
  EXPECT_EQ(freqOf(onlyChannel), 2437);

  rig r;
  r.sys->list = {ad(2, kTypeWifi, true, {"192.168.1.5"})};
  // A signal counts from -126 to -1; 0 and -127 lie just outside and read as unknown, as does a
  // value whose hasRssi is false.
  struct Sig {
    int32_t rssi;
    bool has;
    int64_t want;
  } sigs[] = {{-70, true, -70},   {0, true, kUnknownInt}, {-127, true, kUnknownInt},
              {-126, true, -126}, {-1, true, -1},         {-60, false, kUnknownInt}};
  for (const Sig& s : sigs) {
    r.sys->wifi = [s] {
      wlanAnswer a;
      a.rssi = s.rssi;
      a.hasRssi = s.has;
      a.hasQuality = true;
      a.links = {{5180, s.rssi}};
      // In units of 100 kbit/s: 540 is 54 Mbit/s.
      a.rxRate100k = 540;
      return a;
    };
    const Link l = r.probe.Read("192.168.1.5");
    EXPECT_EQ(l.Rssi, s.want) << s.rssi;
    EXPECT_EQ(l.FreqMhz, 5180);
    EXPECT_EQ(l.LinkMbps, 54);  // the counters say nothing: the Wi-Fi's receive rate
  }
  // Once the counters report a speed it takes precedence over the Wi-Fi rate, which still stands
  // at 54.
  r.sys->ctr[2] = {300000000, 0};
  EXPECT_EQ(r.probe.Read("192.168.1.5").LinkMbps, 300);
}

TEST(LinkSlowQueries, CostBitsAndCache) {
  // Bits 2 and 4 mean metered even beside bit 1, as 5 = 4 + 1 shows. Bit 1 alone means unmetered,
  // and 0 or 8 tells nothing. In the last case the query writes 4 but fails, so the bits must be
  // ignored.
  struct Case {
    uint32_t bits;
    bool ok;
    int64_t metered;
  } cases[] = {{5, true, 1},  {1, true, 0},  {2, true, 1},  {4, true, 1},
               {0, true, -1}, {8, true, -1}, {4, false, -1}};
  for (const Case& c : cases) {
    rig r;
    r.sys->list = {ad(3, kTypeEthernet, true, {"10.0.0.9"}, {"10.0.0.1"})};
    // The cost is asked only for the adapter the default route uses; without this each case would
    // read -1.
    r.sys->routeIdx = 3;
    r.sys->costQuery = [c](uint32_t& bits) {
      bits = c.bits;
      return c.ok;
    };
    EXPECT_EQ(r.probe.Read("10.0.0.9").Metered, c.metered) << c.bits;
  }

  rig r;
  r.sys->list = {ad(3, kTypeEthernet, true, {"10.0.0.9"}, {"10.0.0.1"}),
                 ad(4, kTypeEthernet, true, {"10.1.0.9"})};
  r.sys->routeIdx = 3;
  r.sys->costQuery = [](uint32_t& bits) {
    bits = 1;
    return true;
  };
  EXPECT_EQ(r.probe.Read("").Metered, 0);
  EXPECT_EQ(r.sys->costCalls, 1);
  r.clock->Advance(20000);
  EXPECT_EQ(r.probe.Read("10.0.0.9").Metered, 0);
  EXPECT_EQ(r.sys->costCalls, 1);                   // cached
  EXPECT_EQ(r.probe.Read("10.1.0.9").Metered, -1);  // not the route's adapter: not asked
  EXPECT_EQ(r.sys->costCalls, 1);
  // 20000 + 11000 = 31000 ms since the first query: the answer that still served at 20000 is no
  // longer used.
  r.clock->Advance(11000);
  EXPECT_EQ(r.probe.Read("10.0.0.9").Metered, 0);
  EXPECT_EQ(r.sys->costCalls, 2);
  // Another network (a new address) is not the cached one.
  r.sys->list[0].addrs.push_back("10.0.0.10");
  // The clock has not moved since the second query, so only the added address can cause the third.
  r.probe.Read("10.0.0.9");
  EXPECT_EQ(r.sys->costCalls, 3);
}

TEST(LinkSlowQueries, HeldWifiQueryMissesItsDeadline) {
  rig r;
  r.sys->list = {ad(2, kTypeWifi, true, {"192.168.1.5"})};
  std::atomic<bool> release{false};
  r.sys->wifi = [&] {
    // Held for at most 300 * 10 ms, about 3 s, so the query ends even if release is never set.
    for (int i = 0; i < 300 && !release; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    wlanAnswer a;
    a.rssi = -50;
    a.hasRssi = true;
    return a;
  };
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(r.probe.Read("192.168.1.5").Rssi, kUnknownInt);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the read did wait for the query; the upper one shows that it gave
  // up long before the 3 s were over.
  EXPECT_GE(took, milliseconds(480));
  EXPECT_LT(took, milliseconds(1500));
  EXPECT_EQ(r.sys->wlanCalls, 1);
  // A read while the first still runs goes without, at once and without a second query.
  std::this_thread::sleep_for(milliseconds(500));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(r.probe.Read("192.168.1.5").Rssi, kUnknownInt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(300));
  EXPECT_EQ(r.sys->wlanCalls, 1);
  release = true;
  // The held query needs a moment to notice release, and reads made before it ends still go
  // without an answer. Hence the repeated tries, up to about 2 s, until a second query is counted.
  for (int i = 0; i < 200 && r.sys->wlanCalls == 1; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    if (r.probe.Read("192.168.1.5").Rssi == -50) break;
  }
  EXPECT_EQ(r.sys->wlanCalls, 2);  // once it ended, the next read asks again
}

}  // namespace link_test
}  // namespace palimbrosa::netprobe

/*
 * Gathers the link facts of one network adapter: transport, gateway, speed, receive rate, Wi-Fi
 * signal and frequency, and whether it is metered. Read guards readInto, which lists the adapters,
 * picks one by address or by route, reads the counters itself and gives the Wi-Fi and cost queries
 * threads of their own. Both answers are awaited against one deadline, and a fact that does not
 * come in time keeps its earlier value. The last octet count, the cost cache and the busy flags
 * outlive a read in a shared struct, which the threads hold as well.
 */
#include "netprobe/link.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "netprobe/neighbor.h"
#include "wire/guard.h"

namespace palimbrosa::netprobe {

namespace {

constexpr int64_t kCostFreshMs = 30000;
constexpr int64_t kMaxMbps = 100000;
constexpr int64_t kMaxKbps = 10000000;

// Parsing and printing again gives an address one spelling, so that addresses can be compared as
// strings. Text that does not parse gives an empty string.
std::string v4Text(const std::string& text) {
  uint8_t a[4];
  if (!detail::parseV4(text, a)) return "";
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// key must be a non-empty result of v4Text: an address that is not IPv4 turns into empty text and
// would match an empty key.
bool holds(const adapter& a, const std::string& key) {
  for (const std::string& addr : a.addrs)
    if (v4Text(addr) == key) return true;
  return false;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v)
    out += (out.empty() ? "" : ",") + s;
  return out;
}

int64_t transportOf(uint32_t ifType) {
  switch (ifType) {
    case kTypeEthernet:
      return kTransportEthernet;
    case kTypeWifi:
      return kTransportWifi;
    case kTypeMobile:
    case kTypeMobileCdma:
      return kTransportMobile;
    default:
      return 0;
  }
}

int64_t mbpsOr(uint64_t mbps) {
  // Compared while still unsigned, so a huge figure cannot turn negative in the cast and pass.
  return mbps >= 1 && mbps <= static_cast<uint64_t>(kMaxMbps) ? static_cast<int64_t>(mbps)
                                                              : kUnknownInt;
}

// The frequency from the quality links: nothing when it says nothing; kUnknownInt when its PHY
// type names no band (no other source is tried then).
std::optional<int64_t> qualityFreq(const wlanAnswer& a) {
  if (!a.hasQuality) return std::nullopt;
  if (a.phyType == 1 || a.phyType == 9) return kUnknownInt;
  const qualityLink* best = nullptr;
  for (const qualityLink& l : a.links)
    if (l.centre != 0 && (!best || l.rssi > best->rssi)) best = &l;
  if (!best) return std::nullopt;
  if (best->centre >= 2400 && best->centre <= 7200) return best->centre;
  // The centre is accepted in MHz or in kHz, and the two ranges do not overlap: 5180000 becomes
  // 5180. Anything else gives nothing, which lets freqOf try the channel.
  if (best->centre >= 2400000 && best->centre <= 7200000) return best->centre / 1000;
  return std::nullopt;
}

}  // namespace

// One slow query's answer: a single slot that the query fills once, whoever still waits.
template <typename T>
struct slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> v;

  void put(T x) {
    {
      std::lock_guard lock(mu);
      v = std::move(x);
    }
    cv.notify_all();
  }
  std::optional<T> waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    // The predicate also covers an answer that was put before the wait began. After a timeout v is
    // still empty, and the caller gets nullopt.
    cv.wait_until(lock, deadline, [&] { return v.has_value(); });
    return v;
  }
};

struct Probe::shared {
  std::shared_ptr<const mono::Clock> clock;
  std::mutex mu;  // guards rx and the cost cache; held for no system call
  struct {
    uint64_t luid = 0, octets = 0;
    int64_t at = 0;
    bool ok = false;
  } rx;
  struct {
    std::string key;
    int64_t at = 0;
    int v = -1;
  } cost;
  std::atomic<bool> wlanBusy{false}, costBusy{false};

  std::optional<int> freshCost(const std::string& key) {
    std::lock_guard lock(mu);
    // An empty key means nothing has been cached. An answer 29,999 ms old is still used; at 30,000
    // ms it is asked for again.
    if (cost.key.empty() || cost.key != key || clock->NowMs() - cost.at >= kCostFreshMs)
      return std::nullopt;
    return cost.v;
  }
};

namespace {

// Starts query on a thread of its own unless one of its kind still runs (then no slot: this read
// goes without). A failure inside answers T's zero value. The thread keeps the probe's shared
// state alive, so a query may outlive its probe.
template <typename T>
std::shared_ptr<slot<T>> ask(std::shared_ptr<Probe::shared> sh,
                             std::atomic<bool> Probe::shared::*busy,
                             std::function<T(Probe::shared&)> query) {
  // exchange sets the flag and returns its old value in one step, so two reads at the same moment
  // cannot both start a query.
  if ((sh.get()->*busy).exchange(true)) return nullptr;
  auto s = std::make_shared<slot<T>>();
  try {
    // The slot is captured by shared pointer, so a detached thread that finishes after the
    // deadline still has somewhere to put its answer.
    std::thread([s, sh, busy, query = std::move(query)] {
      T answer{};
      try {
        answer = query(*sh);
      } catch (...) {
        answer = T{};
      }
      // Lowered before the answer is put, so a reader woken by it finds the flag down and can ask
      // again at once.
      sh.get()->*busy = false;
      s->put(std::move(answer));
    }).detach();
  } catch (const std::exception&) {
    // No thread was started to lower the flag, and left up it would block this kind of query for
    // good.
    sh.get()->*busy = false;
    return nullptr;
  }
  return s;
}

template <typename T>
std::optional<T> await(const std::shared_ptr<slot<T>>& s,
                       std::chrono::steady_clock::time_point deadline) {
  if (!s) return std::nullopt;
  return s->waitUntil(deadline);
}

}  // namespace

uint32_t ifTypeOf(bool wifi, const std::string& kind, uint32_t arphrd, const std::string& driver) {
  constexpr uint32_t kArphrdEther = 1, kArphrdLoopback = 772, kArphrdRawIp = 519;
  if (wifi) return kTypeWifi;
  // Tested before Ethernet because a modem can also show the Ethernet hardware type: arphrd 1 with
  // driver cdc_mbim is mobile.
  if (kind == "wwan" || kind == "rmnet" || arphrd == kArphrdRawIp || driver == "qmi_wwan" ||
      driver == "cdc_mbim" || driver == "huawei_cdc_ncm")
    return kTypeMobile;
  if (arphrd == kArphrdEther) return kTypeEthernet;
  if (arphrd == kArphrdLoopback) return kTypeLoopback;
  return kTypeOther;
}

int64_t channelMhz(uint32_t c) {
  // Channel 6 gives 2437, 36 gives 5180 and 37 gives 6135. Numbers that more than one band uses,
  // such as 1, 5 and 149, match no test and give kUnknownInt, since the number alone cannot tell
  // the band.
  if ((c >= 3 && c <= 4) || (c >= 6 && c <= 8) || (c >= 10 && c <= 12)) return 2407 + 5 * c;
  if (c == 14) return 2484;
  if (c % 2 == 0 && c >= 32 && c <= 144) return 5000 + 5 * c;
  if (c % 4 == 1 && ((c >= 17 && c <= 145) || (c >= 181 && c <= 233))) return 5950 + 5 * c;
  return kUnknownInt;
}

int64_t freqOf(const wlanAnswer& a) {
  if (std::optional<int64_t> q = qualityFreq(a)) return *q;
  if (a.hasChannel && a.channel < 256) return channelMhz(a.channel);
  return kUnknownInt;
}

Probe::Probe(std::shared_ptr<system> sys, std::shared_ptr<const mono::Clock> clock,
             std::chrono::milliseconds wait)
    : sys_(std::move(sys)), wait_(wait), sh_(std::make_shared<shared>()) {
  sh_->clock = std::move(clock);
}

int64_t Probe::rate(uint64_t luid, uint64_t octets) {
  std::lock_guard lock(sh_->mu);
  const auto prev = sh_->rx;
  const int64_t now = sh_->clock->NowMs();
  // Stored before the tests, so a first read, a change of adapter or a counter that went back
  // gives one unknown rate, and the next read measures from this sample.
  sh_->rx = {luid, octets, now, true};
  if (!prev.ok || prev.luid != luid || octets < prev.octets) return kUnknownInt;
  const int64_t dt = now - prev.at;
  const uint64_t d = octets - prev.octets;
  // dt of at least 1 rules out division by zero, and d below 2^61 keeps d * 8 within 64 bits. Bits
  // per millisecond are kbps: 1,000,000 octets in 10,000 ms give 800.
  if (dt < 1 || dt > 60000 || d >= (uint64_t{1} << 61)) return kUnknownInt;
  const uint64_t kbps = d * 8 / static_cast<uint64_t>(dt);
  return static_cast<int64_t>(std::min<uint64_t>(kbps, kMaxKbps));
}

Link Probe::Read(const std::string& key) {
  Link l;
  if (!sys_) return l;
  try {
    // l is filled through a reference, not returned, so what was read before an exception is kept.
    readInto(key, l);
  } catch (const std::exception&) {
    // The facts read so far stand.
  }
  return l;
}

void Probe::readInto(const std::string& key, Link& l) {
  std::string err;
  const std::vector<adapter> list = sys_->adapters(err);
  if (!err.empty()) return;

  // Set to a known "no" only after the list came without an error.
  l.Sharing = 0;
  for (const adapter& a : list)
    if (a.up && a.hotspot && !a.addrs.empty()) l.Sharing = 1;

  uint32_t routeIdx = 0;
  const bool routed = sys_->route(routeIdx);
  const adapter* routeAdapter = nullptr;
  if (routed)
    for (const adapter& a : list)
      if (a.index == routeIdx) {
        routeAdapter = &a;
        break;
      }
  // Follows the route, not the adapter picked below, and stays untouched when the route leads to
  // no listed adapter.
  if (routeAdapter)
    l.OwnData = routeAdapter->ifType == kTypeMobile || routeAdapter->ifType == kTypeMobileCdma;

  const adapter* pick = nullptr;
  // No key means the adapter that carries the route. A key that is not IPv4 picks none, and the
  // read ends with only Sharing and OwnData.
  if (key.empty()) {
    pick = routeAdapter;
  } else if (const std::string want = v4Text(key); !want.empty()) {
    for (const adapter& a : list)
      if (holds(a, want) && (a.up || !pick)) {
        pick = &a;
        if (a.up) break;
      }
  }
  if (!pick) return;
  const adapter a = *pick;

  l.Transport = transportOf(a.ifType);
  for (const std::string& g : a.gateways)
    if (wire::PrivateIp(g)) {
      l.Gateway = v4Text(g);
      break;
    }

  // Fixed before either query starts, so the two waits share wait_ and do not add up.
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  // The query threads capture this pointer, not the probe, which may be gone before they finish.
  std::shared_ptr<system> sys = sys_;
  std::shared_ptr<slot<wlanAnswer>> wlanSlot;
  if (l.Transport == kTransportWifi)
    wlanSlot = ask<wlanAnswer>(sh_, &shared::wlanBusy,
                               [sys, name = a.name](shared&) { return sys->wlan(name); });

  std::shared_ptr<slot<costAnswer>> costSlot;
  if (routed && routeIdx == a.index) {
    // A new address or gateway makes a new key, so the cost cached for one network is not reused
    // after a move to another.
    const std::string netKey =
        std::to_string(a.index) + "|" + join(a.addrs) + "|" + join(a.gateways);
    if (std::optional<int> v = sh_->freshCost(netKey)) {
      l.Metered = *v;
    } else {
      costSlot = ask<costAnswer>(sh_, &shared::costBusy, [sys, netKey](shared& sh) -> costAnswer {
        uint32_t bits = 0;
        if (!sys->cost(bits)) return {};
        // Bits 2 and 4 outweigh bit 1: 3 gives metered, 1 gives not metered, and 0 gives -1. The
        // -1 is not cached, so a later read asks again.
        const int v = (bits & 6) ? 1 : (bits & 1) ? 0 : -1;
        if (v < 0) return {};
        std::lock_guard lock(sh.mu);
        // The cache is filled even when the read that asked has stopped waiting, so a later read
        // can use the answer. The lock is taken only after the system call.
        sh.cost = {netKey, sh.clock->NowMs(), v};
        return {v, true};
      });
    }
  }

  struct counters c;
  if (sys_->counters(a.luid, c)) {
    // 0 and all ones count as no speed. Less than 1,000,000 bits per second divides to 0, which
    // mbpsOr also makes unknown.
    if (c.rxBps != 0 && c.rxBps != ~uint64_t{0}) l.LinkMbps = mbpsOr(c.rxBps / 1000000);
    l.RxKbps = rate(a.luid, c.inOctets);
  }

  // Comes after the counters, because the speed fallback below must know whether they gave one.
  if (std::optional<wlanAnswer> w = await(wlanSlot, deadline)) {
    if (w->hasRssi && w->rssi >= -126 && w->rssi <= -1) l.Rssi = w->rssi;
    l.FreqMhz = freqOf(*w);
    // Without a speed from the interface, the Wi-Fi's own receive rate stands in.
    if (l.LinkMbps == kUnknownInt && w->rxRate100k != 0) l.LinkMbps = mbpsOr(w->rxRate100k / 10);
  }
  if (std::optional<costAnswer> ca = await(costSlot, deadline))
    if (ca->ok) l.Metered = ca->metered;
}

std::shared_ptr<Probe> New() {
  // One clock serves the probes made here, while each probe gets its own shared state and so its
  // own cache and rate sample.
  static const auto clock = std::make_shared<const mono::Real>();
  return std::make_shared<Probe>(linuxSystem(), clock);
}

}  // namespace palimbrosa::netprobe

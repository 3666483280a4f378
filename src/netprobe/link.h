// What kind of link this PC reaches its party over, and how good it is: the interface kind, the
// Wi-Fi signal and band, the link speed, the receive rate, the metered and hotspot marks, the
// party-side gateway and whether this PC's own internet goes over mobile data.
//
// The operating system stays behind `system`, five queries; linuxsys.cpp serves them for the
// caller's network namespace. Read runs on its caller's thread and never waits more than `wait`
// for the slow queries (Wi-Fi, network cost), which run on threads of their own: a query that
// outlives its read keeps running, and no second one of its kind starts until it ends.
// One Probe may be shared by any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mono/mono.h"

namespace palimbrosa::netprobe {

inline constexpr int64_t kUnknownInt = std::numeric_limits<int32_t>::min();

inline constexpr int kTransportWifi = 1;
inline constexpr int kTransportMobile = 2;
inline constexpr int kTransportEthernet = 3;

// Interface type numbers as the probe sorts adapters.
inline constexpr uint32_t kTypeOther = 1;
inline constexpr uint32_t kTypeEthernet = 6;
inline constexpr uint32_t kTypeLoopback = 24;
inline constexpr uint32_t kTypeWifi = 71;
inline constexpr uint32_t kTypeMobile = 243;
inline constexpr uint32_t kTypeMobileCdma = 244;

struct Link {
  int64_t Transport = 0;  // 1 Wi-Fi, 2 mobile broadband, 3 Ethernet, 0 other or unknown
  int64_t Rssi = kUnknownInt;
  int64_t LinkMbps = kUnknownInt;
  int64_t FreqMhz = kUnknownInt;
  int64_t Metered = -1;
  int64_t Sharing = -1;
  std::string Gateway;
  int64_t OwnData = -1;
  int64_t RxKbps = kUnknownInt;
};

// One network adapter as the system lists it.
struct adapter {
  uint32_t index = 0;  // the interface index
  uint64_t luid = 0;   // what counters() takes; the interface index here
  std::string name;    // what wlan() takes; the interface name here
  std::string desc;
  uint32_t ifType = 0;
  bool up = false;
  bool hotspot = false;  // a Wi-Fi interface serving others (access point or group owner)
  std::vector<std::string> addrs;
  std::vector<std::string> gateways;
};

struct counters {
  uint64_t rxBps = 0;     // the receive link speed in bit/s; all bits set when unknown
  uint64_t inOctets = 0;  // bytes received so far
};

struct qualityLink {
  uint32_t centre = 0;  // MHz or kHz
  int32_t rssi = 0;
};

struct wlanAnswer {
  int32_t rssi = 0;
  bool hasRssi = false;
  uint32_t channel = 0;
  bool hasChannel = false;
  bool hasQuality = false;  // phyType and links below were read
  uint32_t phyType = 0;
  std::vector<qualityLink> links;
  uint32_t rxRate100k = 0;  // the receive bit rate in 100 kbit/s; 0 unknown
};

struct costAnswer {
  int metered = -1;
  bool ok = false;
};

// The operating system's side of the probe.
class system {
 public:
  virtual ~system() = default;
  virtual std::vector<adapter> adapters(std::string& err) = 0;
  // The network's cost bits (1 unrestricted, 2 fixed, 4 variable); false when unknown.
  virtual bool cost(uint32_t& bits) = 0;
  virtual bool counters(uint64_t luid, struct counters& out) = 0;
  // The interface index of the default route; false when there is none.
  virtual bool route(uint32_t& index) = 0;
  virtual wlanAnswer wlan(const std::string& name) = 0;
};

// The system of the caller's network namespace.
std::shared_ptr<system> linuxSystem();

// The interface type of a Linux link: whether nl80211 knows it, its rtnetlink kind, its ARPHRD
// type and its driver's name.
uint32_t ifTypeOf(bool wifi, const std::string& kind, uint32_t arphrd, const std::string& driver);

// The frequency of a Wi-Fi channel number that names a single band; kUnknownInt otherwise.
int64_t channelMhz(uint32_t channel);
// The Wi-Fi answer's centre frequency in MHz, or kUnknownInt.
int64_t freqOf(const wlanAnswer& a);

class Probe {
 public:
  Probe(std::shared_ptr<system> sys, std::shared_ptr<const mono::Clock> clock,
        std::chrono::milliseconds wait = std::chrono::milliseconds(500));

  // The link of the adapter that holds key (an IPv4 address, or an IPv4-mapped IPv6 one; one
  // that is up wins over one that is down), or of the default route's adapter when key is empty.
  // Every fact that cannot be learnt stays unknown.
  Link Read(const std::string& key);

  struct shared;  // what the query threads share with the probe

 private:
  void readInto(const std::string& key, Link& l);
  int64_t rate(uint64_t luid, uint64_t octets);

  std::shared_ptr<system> sys_;
  std::chrono::milliseconds wait_;
  std::shared_ptr<shared> sh_;
};

// The Linux system, the monotonic clock, a 500 ms wait.
std::shared_ptr<Probe> New();

}  // namespace palimbrosa::netprobe

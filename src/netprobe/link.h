// What kind of link this PC reaches its party over, and how fast it is. On Linux the kind and the
// speed come from /sys/class/net; the Wi-Fi signal and band, the metered and hotspot marks, the
// gateway, the own-data mark and the receive rate are not read here and stay unknown.
// Read runs on its caller's thread; one Probe may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace palimbrosa::netprobe {

inline constexpr int64_t kUnknownInt = std::numeric_limits<int32_t>::min();

inline constexpr int kTransportWifi = 1;
inline constexpr int kTransportMobile = 2;
inline constexpr int kTransportEthernet = 3;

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

class Probe {
 public:
  // sysRoot is where the interfaces' folders are read (tests point it at a fixture).
  explicit Probe(std::string sysRoot = "/sys/class/net") : root_(std::move(sysRoot)) {}

  // The link of the interface that holds key (an IPv4 address, or an IPv4-mapped IPv6 one; an
  // interface that is up wins over one that is down), or of the default route's interface when
  // key is empty. Every fact that cannot be learnt stays unknown.
  Link Read(const std::string& key) const;
  // The same for a named interface.
  Link ReadIface(const std::string& name) const;

 private:
  std::string root_;
};

std::shared_ptr<Probe> New();

}  // namespace palimbrosa::netprobe

#include "netprobe/link.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <fstream>

#include "netprobe/neighbor.h"

namespace palimbrosa::netprobe {

namespace {

constexpr int kArphrdEther = 1;

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool readInt(const std::string& path, int64_t& v) {
  const std::string s = firstLine(path);
  if (s.empty() || s.size() > 18) return false;
  try {
    size_t used = 0;
    v = std::stoll(s, &used);
    return used == s.size();
  } catch (const std::exception&) {
    return false;
  }
}

// The interface that holds the address: the first that is up, else the first at all.
std::string ifaceHolding(const uint8_t want[4]) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string up, any;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (std::memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr, want,
                    4) != 0)
      continue;
    if (any.empty()) any = i->ifa_name;
    if (up.empty() && (i->ifa_flags & IFF_UP)) up = i->ifa_name;
  }
  freeifaddrs(list);
  return up.empty() ? any : up;
}

}  // namespace

Link Probe::ReadIface(const std::string& name) const {
  Link l;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return l;
  const std::string dir = root_ + "/" + name;
  int64_t type = 0;
  if (!readInt(dir + "/type", type)) return l;
  const std::string uevent = dir + "/uevent";
  std::ifstream ue(uevent);
  std::string devtype;
  for (std::string line; std::getline(ue, line);)
    if (line.rfind("DEVTYPE=", 0) == 0) devtype = line.substr(8);
  if (exists(dir + "/wireless") || exists(dir + "/phy80211") || devtype == "wlan") {
    l.Transport = kTransportWifi;
  } else if (devtype == "wwan" || exists(dir + "/device/wwan")) {
    l.Transport = kTransportMobile;
  } else if (type == kArphrdEther) {
    l.Transport = kTransportEthernet;
  }
  int64_t mbps = 0;
  if (readInt(dir + "/speed", mbps) && mbps >= 1 && mbps <= 100000) l.LinkMbps = mbps;
  return l;
}

Link Probe::Read(const std::string& key) const {
  try {
    uint8_t a[4];
    std::string name;
    if (key.empty()) {
      const uint8_t probe[4] = {192, 0, 2, 1};
      std::string err;
      const uint32_t idx = detail::routeIfIndex(probe, err);
      char buf[IF_NAMESIZE] = {};
      if (idx != 0 && if_indextoname(idx, buf)) name = buf;
    } else if (detail::parseV4(key, a)) {
      name = ifaceHolding(a);
    }
    return ReadIface(name);
  } catch (const std::exception&) {
    return Link{};
  }
}

std::shared_ptr<Probe> New() { return std::make_shared<Probe>(); }

}  // namespace palimbrosa::netprobe

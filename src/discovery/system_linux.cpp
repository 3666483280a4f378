/*
 * Asks the Linux kernel for what discovery needs: the interfaces with their addresses, random
 * bytes, and datagrams sent from a short-lived socket. The functions keep no state between calls
 * and can be used in any order; readInterfaces relies on isWireless for one of its fields. Most
 * failures come back as an empty optional, a Status or false, while randomBytes returns nothing
 * and switches source instead.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "discovery/system.h"

namespace palimbrosa::discovery {

namespace {

bool sysHas(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

IPBytes bytesOf(const sockaddr* sa) {
  // getifaddrs leaves the address or mask null where there is none; the empty result lets
  // readInterfaces skip such an entry.
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return IPBytes(b, b + 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin6_addr);
    return IPBytes(b, b + 16);
  }
  return {};
}

}  // namespace

// A variable, so the test can be replaced; readInterfaces calls it once for each interface name.
std::function<bool(const std::string& name)> isWireless = [](const std::string& name) {
  const std::string dir = "/sys/class/net/" + name;
  return sysHas(dir + "/wireless") || sysHas(dir + "/phy80211");
};

base::Status setReuseAddr(int fd) {
  const int on = 1;
  // Has to be called before the bind it is meant to affect.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return base::Fail(std::string("setsockopt SO_REUSEADDR: ") + strerror(errno));
  return base::Status::Ok();
}

namespace detail {

std::optional<IfaceList> readInterfaces() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return std::nullopt;
  IfaceList list;
  // The list has one node per address, so an interface with several addresses comes up several
  // times and is merged by name.
  for (const ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // An address's label ("eth0:1") names its interface before the colon, which no interface
    // name may hold.
    std::string name(a->ifa_name);
    // "eth0:1" becomes "eth0"; without a colon, find gives npos and the whole name stays.
    name = name.substr(0, name.find(':'));
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const IfaceEntry& e) { return e.Iface.Name == name; });
    if (it == list.end()) {
      Interface i;
      i.Name = name;
      i.Index = static_cast<int>(if_nametoindex(name.c_str()));
      i.Wireless = isWireless(name);
      list.push_back(IfaceEntry{i, {}});
      // Fetched afresh because push_back may move the entries and invalidate older iterators.
      it = list.end() - 1;
    }
    Interface& i = it->Iface;
    i.Up = a->ifa_flags & IFF_UP;
    i.Loopback = a->ifa_flags & IFF_LOOPBACK;
    i.Running = a->ifa_flags & IFF_RUNNING;
    i.Multicast = a->ifa_flags & IFF_MULTICAST;
    IPBytes ip = bytesOf(a->ifa_addr);
    // An interface without an IPv4 or IPv6 address stays in the list with no addresses.
    if (!ip.empty()) it->Addrs.push_back(IfaceAddr{std::move(ip), bytesOf(a->ifa_netmask)});
  }
  freeifaddrs(all);
  // if_nametoindex gives 0 for a name it cannot find, so such entries sort first.
  std::stable_sort(list.begin(), list.end(), [](const IfaceEntry& x, const IfaceEntry& y) {
    return x.Iface.Index < y.Iface.Index;
  });
  return list;
}

void randomBytes(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // May return fewer bytes than asked or be interrupted by a signal; the loop then asks for the
    // rest.
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      // A kernel without getrandom: the library's own source, which reads the same pool.
      std::random_device rd;
      // Fills all that is left, which also ends the outer loop.
      for (; got < n; ++got)
        out[got] = static_cast<uint8_t>(rd());
    }
  }
}

bool sendEach(std::string_view bytes, const std::vector<IPv4>& to, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    close(fd);
    return false;
  }
  bool sent = false;
  for (const IPv4& ip : to) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    std::copy(ip.begin(), ip.end(), reinterpret_cast<uint8_t*>(&dst.sin_addr));
    // A failed address does not stop the rest; one datagram sent whole is enough for true.
    if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&dst),
               sizeof dst) == static_cast<ssize_t>(bytes.size()))
      sent = true;
  }
  close(fd);
  return sent;
}

}  // namespace detail
}  // namespace palimbrosa::discovery

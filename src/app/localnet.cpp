/*
 * Finds this PC's IPv4 network by walking the system's interface list and stopping at the first
 * entry that fits, so the system's order decides between several.
 */
#include "app/localnet.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace palimbrosa::app {

std::optional<LocalNetwork> LocalNet() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<LocalNetwork> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf))
      found = LocalNetwork{a->ifa_name ? a->ifa_name : "", buf};
  }
  freeifaddrs(list);
  return found;
}

}  // namespace palimbrosa::app

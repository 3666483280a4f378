// What the mDNS answers seen so far say about the party service: its instances (where each one's
// SRV record points) and the addresses of the hosts they point to. Every device on the LAN may
// fill it, so it keeps only the addresses of names a booked instance points to, at most 256
// instances and 1024 host names, and when one side is full it forgets the entry booked longest
// ago: junk names cannot lock a real party out. One loop owns each book; not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/agedmap.h"
#include "discovery/ip.h"
#include "discovery/mdns.h"

namespace palimbrosa::discovery {

inline constexpr size_t kBookInstances = 256;
inline constexpr size_t kBookHosts = 1024;

// One service instance; port 0 or an empty target: its SRV record has not been seen.
struct mdnsSvc {
  std::string target;
  int port = 0;
};

class mdnsBook {
 public:
  // Books the live records (TTL above 0) of one response: the party service's PTR and SRV
  // records, then the A records of the hosts a booked instance points to; true when it booked
  // anything. Goodbyes change nothing.
  bool take(const dnsMessage& m);
  // Calls fn for every instance whose SRV record and target address are known.
  void each(const std::function<void(const std::string& instance, const IPv4& ip, int port)>& fn)
      const;
  // The booked address of a host name (any case).
  std::optional<IPv4> addressOf(std::string_view host) const;
  size_t instances() const { return svc_.size(); }
  size_t hosts() const { return hosts_.size(); }

 private:
  agedMap<mdnsSvc> svc_{kBookInstances};
  agedMap<IPv4> hosts_{kBookHosts};  // lower-case name → address
};

// ASCII letters in lower case, the way DNS compares names.
std::string lowerName(std::string_view s);

}  // namespace palimbrosa::discovery

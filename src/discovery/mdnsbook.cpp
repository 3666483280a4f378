/*
 * Collects the party service's records from mDNS responses and joins them into instances with an
 * address and port. take() fills two maps, services and host addresses, and each() matches them
 * only when read, so the two halves may come in separate responses. An address that arrives before
 * a booked instance names its host is dropped and has to come again.
 */
#include "discovery/mdnsbook.h"

#include <set>

#include "discovery/advertiser.h"

namespace palimbrosa::discovery {

std::string lowerName(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool mdnsBook::take(const dnsMessage& m) {
  const std::vector<dnsRecord>* sections[] = {&m.Answers, &m.Extra, &m.Authority};
  bool booked = false;
  for (const auto* section : sections) {
    for (const dnsRecord& r : *section) {
      if (r.TTL == 0) continue;
      if (r.Type == kTypePTR && TypeMatches(r.Name, kServiceMatch)) {
        // A PTR only reserves a blank entry; booking a repeat would wipe the target and port an
        // SRV record had filled in.
        if (svc_.find(r.Ptr)) continue;
        svc_.put(r.Ptr, mdnsSvc{});
        booked = true;
      } else if (r.Type == kTypeSRV && TypeMatches(r.Name, kServiceMatch)) {
        svc_.put(r.Name, mdnsSvc{r.Target, r.Port});
        booked = true;
      }
    }
  }
  // Addresses only for the hosts the instances name, so that names nobody points to never
  // take a party host's place.
  std::set<std::string> targets;
  // Runs after the whole first pass, so an A record can match an SRV record from any section of
  // the same response.
  svc_.each([&](const std::string&, const mdnsSvc& s) {
    if (!s.target.empty()) targets.insert(lowerName(s.target));
  });
  for (const auto* section : sections) {
    for (const dnsRecord& r : *section) {
      if (r.TTL == 0 || r.Type != kTypeA || r.IP.size() != 4) continue;
      std::string name = lowerName(r.Name);
      if (!targets.count(name)) continue;
      hosts_.put(name, *v4Of(r.IP));
      booked = true;
    }
  }
  return booked;
}

std::optional<IPv4> mdnsBook::addressOf(std::string_view host) const {
  if (const IPv4* ip = hosts_.find(lowerName(host))) return *ip;
  return std::nullopt;
}

void mdnsBook::each(
    const std::function<void(const std::string& instance, const IPv4& ip, int port)>& fn) const {
  svc_.each([&](const std::string& name, const mdnsSvc& s) {
    if (s.port == 0 || s.target.empty()) return;
    if (std::optional<IPv4> ip = addressOf(s.target)) fn(name, *ip, s.port);
  });
}

}  // namespace palimbrosa::discovery

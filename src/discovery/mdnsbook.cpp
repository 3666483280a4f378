#include "discovery/mdnsbook.h"

#include "discovery/advertiser.h"

namespace palimbrosa::discovery {

std::string lowerName(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool mdnsBook::take(const dnsMessage& m) {
  bool booked = false;
  for (const auto* section : {&m.Answers, &m.Extra, &m.Authority}) {
    for (const dnsRecord& r : *section) {
      if (r.TTL == 0) continue;
      if (r.Type == kTypeA) {
        std::optional<IPv4> ip = v4Of(r.IP);
        if (!ip || r.IP.size() != 4) continue;
        std::string name = lowerName(r.Name);
        if (!hosts_.count(name) && hosts_.size() >= kBookHosts) continue;
        hosts_[std::move(name)] = *ip;
        booked = true;
      } else if (r.Type == kTypePTR && TypeMatches(r.Name, kServiceMatch)) {
        if (svc_.count(r.Ptr) || svc_.size() >= kBookInstances) continue;
        svc_.emplace(r.Ptr, mdnsSvc{});
        booked = true;
      } else if (r.Type == kTypeSRV && TypeMatches(r.Name, kServiceMatch)) {
        if (!svc_.count(r.Name) && svc_.size() >= kBookInstances) continue;
        svc_[r.Name] = mdnsSvc{r.Target, r.Port};
        booked = true;
      }
    }
  }
  return booked;
}

std::optional<IPv4> mdnsBook::addressOf(std::string_view host) const {
  auto it = hosts_.find(lowerName(host));
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

void mdnsBook::each(
    const std::function<void(const std::string& instance, const IPv4& ip, int port)>& fn) const {
  for (const auto& [name, s] : svc_) {
    if (s.port == 0 || s.target.empty()) continue;
    if (std::optional<IPv4> ip = addressOf(s.target)) fn(name, *ip, s.port);
  }
}

}  // namespace palimbrosa::discovery

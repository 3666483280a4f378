/*
 * Picks this PC's LAN and judges addresses against its subnets. The overloads without a list read
 * the system's and pass it to their twins. LocalNet scores the addresses of eligible interfaces
 * and keeps the best, while the peer questions walk the list through anyAddr and stop at the first
 * address that settles them. Addresses are compared as 32-bit numbers under a mask; NetOf and
 * OnSubnetOf also accept three equal leading bytes.
 */
#include "discovery/localnet.h"

#include <bit>

#include "discovery/system.h"
#include "jrt/text.h"
#include "wire/guard.h"

namespace palimbrosa::discovery {

namespace {

// The mask's IPv4 part: 4 bytes as they are, a 16-byte mask on its last 4; none otherwise.
std::optional<IPv4> mask4(const IPBytes& mask) {
  if (mask.size() == 4) return IPv4{mask[0], mask[1], mask[2], mask[3]};
  if (mask.size() == 16) return IPv4{mask[12], mask[13], mask[14], mask[15]};
  return std::nullopt;
}

uint32_t bits(const IPv4& b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

IPv4 fromBits(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The number of leading one-bits of a run of ones followed by zeros; -1 for any other mask.
int prefixLen(const IPv4& mask) {
  const uint32_t m = bits(mask);
  const int ones = std::countl_one(m);
  return ones == 32 || (m << ones) == 0 ? ones : -1;
}

bool linkLocal(const IPv4& ip) {
  return ip[0] == 169 && ip[1] == 254;
}

bool eligible(const Interface& i) {
  return i.Up && !i.Loopback;
}

bool nameHasAny(const std::string& lower, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

bool nameStartsWithAny(const std::string& lower, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (lower.starts_with(w)) return true;
  return false;
}

// A private address starts at 3, another at 1, a link-local one at 0; a virtual adapter loses 2
// and a wireless one gains 1. Thus private Wi-Fi gets 4, a private address on docker0 gets 1, and
// a link-local one there -2, which LocalNet never takes.
int score(const IPv4& ip, const Interface& iface) {
  int s = wire::PrivateIp(IPText(ip)) ? 3 : 1;
  if (linkLocal(ip)) s = 0;
  const std::string name = jrt::ToLower(iface.Name);
  // Linux's own names for a host's virtual switches count as the adapters' words do; a veth is
  // a container's LAN and stays.
  if (nameHasAny(name, {"vethernet", "virtual", "vmware", "docker", "wsl", "loopback",
                        "bluetooth", "tailscale", "zerotier", "hamachi"}) ||
      nameStartsWithAny(name, {"virbr", "vboxnet", "vmnet", "br-"}))
    s -= 2;
  if (iface.Wireless || nameHasAny(name, {"wi-fi", "wlan", "wireless"})) s += 1;
  return s;
}

Net makeNet(const IPv4& own, const IPBytes& mask, const Interface& iface) {
  const uint32_t m = bits(*mask4(mask));
  IPv4 gateway = own;
  gateway[3] = 1;
  return Net{Bytes(own), mask, Bytes(fromBits(bits(own) | ~m)), Bytes(gateway), iface};
}

// Made afresh for each caller: a vector kept for the program's life is destroyed at exit, while
// the scanner's detached threads may still be reading it.
IPBytes mask24() {
  return {255, 255, 255, 0};
}

bool sameFirstThree(const IPv4& a, const IPv4& b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Calls fn(interface, IPv4 address, mask) for every IPv4 address in the list's order until fn
// returns true; with onlyEligible, only up, non-loopback interfaces and no link-local address.
template <typename Fn>
bool anyAddr(const IfaceList& list, bool onlyEligible, Fn fn) {
  for (const IfaceEntry& e : list) {
    if (onlyEligible && !eligible(e.Iface)) continue;
    for (const IfaceAddr& a : e.Addrs) {
      std::optional<IPv4> ip = v4Of(a.IP);
      if (!ip || (onlyEligible && linkLocal(*ip))) continue;
      if (fn(e.Iface, *ip, a.Mask)) return true;
    }
  }
  return false;
}

}  // namespace

bool Net::Contains(const IPBytes& ip) const {
  std::optional<IPv4> a = v4Of(ip), own = v4Of(OwnIP);
  std::optional<IPv4> m = mask4(Mask);
  if (!a || !own || !m) return false;
  return (bits(*a) & bits(*m)) == (bits(*own) & bits(*m));
}

bool sameNet(const IPBytes& a, const IPBytes& b, const IPBytes& mask) {
  std::optional<IPv4> m = mask4(mask), x = v4Of(a), y = v4Of(b);
  // Fewer than 8 leading ones, or a broken run (-1), would let far-off addresses count as
  // neighbours, so such a mask matches nothing.
  if (!m || prefixLen(*m) < 8 || !x || !y) return false;
  return (bits(*x) & bits(*m)) == (bits(*y) & bits(*m));
}

std::optional<Net> LocalNet(const IfaceList& list) {
  int best = -1;
  std::optional<Net> chosen;
  for (const IfaceEntry& e : list) {
    if (!eligible(e.Iface)) continue;
    for (const IfaceAddr& a : e.Addrs) {
      std::optional<IPv4> ip = v4Of(a.IP);
      if (!ip) continue;
      const int s = score(*ip, e.Iface);
      // A tie keeps the address listed first, and starting at -1 shuts out negative scores, so
      // chosen can stay empty even with an address present.
      if (s <= best) continue;
      best = s;
      std::optional<IPv4> m = mask4(a.Mask);
      const bool usable = m && prefixLen(*m) > 0;
      chosen = makeNet(*ip, usable ? a.Mask : mask24(), e.Iface);
    }
  }
  return chosen;
}

std::optional<Net> LocalNet() {
  std::optional<IfaceList> list = detail::readInterfaces();
  if (!list) return std::nullopt;
  return LocalNet(*list);
}

std::optional<Net> NetOf(std::string_view peerText, const IfaceList& list) {
  std::optional<IPv4> peer = ParseIPv4(peerText);
  if (!peer) return std::nullopt;
  std::optional<Net> exact, fallback;
  anyAddr(list, true, [&](const Interface& iface, const IPv4& ip, const IPBytes& mask) {
    if (sameNet(Bytes(ip), Bytes(*peer), mask)) {
      exact = makeNet(ip, mask, iface);
      return true;
    }
    if (!fallback && sameFirstThree(ip, *peer)) fallback = makeNet(ip, mask24(), iface);
    return false;
  });
  return exact ? exact : fallback;
}

std::optional<Net> NetOf(std::string_view peer) {
  if (!ParseIPv4(peer)) return std::nullopt;
  std::optional<IfaceList> list = detail::readInterfaces();
  if (!list) return std::nullopt;
  return NetOf(peer, *list);
}

bool OnSubnetOf(std::string_view peerText, const std::optional<IfaceList>& list) {
  std::optional<IPv4> peer;
  if (!peerText.empty()) {
    peer = ParseIPv4(peerText);
    if (!peer) return false;
    // Answered before the list is looked at, since the walk below skips loopback interfaces; it
    // holds even when the list could not be read.
    if ((*peer)[0] == 127) return true;
  }
  if (!list) return false;
  return anyAddr(*list, true, [&](const Interface&, const IPv4& ip, const IPBytes& mask) {
    return !peer || sameNet(Bytes(ip), Bytes(*peer), mask) || sameFirstThree(ip, *peer);
  });
}

bool OnSubnetOf(std::string_view peer) {
  return OnSubnetOf(peer, detail::readInterfaces());
}

hostSet localNotHosts(const IfaceList& list) {
  hostSet set{"0.0.0.0", "255.255.255.255"};
  anyAddr(list, false, [&](const Interface&, const IPv4& ip, const IPBytes& mask) {
    const IPv4 m = mask4(mask).value_or(IPv4{});
    if (prefixLen(m) <= 30) {
      set.insert(IPText(fromBits(bits(ip) & bits(m))));
      set.insert(IPText(fromBits(bits(ip) | ~bits(m))));
    }
    return false;
  });
  return set;
}

hostSet localNotHosts() {
  return localNotHosts(detail::readInterfaces().value_or(IfaceList{}));
}

bool ownIPv4(std::string_view text, const IfaceList& list) {
  std::optional<IPv4> want = ParseIPv4(text);
  if (!want) return false;
  return anyAddr(list, false,
                 [&](const Interface&, const IPv4& ip, const IPBytes&) { return ip == *want; });
}

bool ownIPv4(std::string_view ip) {
  if (!ParseIPv4(ip)) return false;
  std::optional<IfaceList> list = detail::readInterfaces();
  return list && ownIPv4(ip, *list);
}

bool lanIp(std::string_view ip, bool loopbackAllowed) {
  if (wire::LanIp(ip)) return true;
  // The prefix alone proves nothing about the rest of the text, so PrivateIp must accept it too.
  return loopbackAllowed && ip.starts_with("127.") && wire::PrivateIp(ip);
}

}  // namespace palimbrosa::discovery

// This PC's networks as discovery sees them: which one is the LAN that phones on the same Wi-Fi
// reach, and the small questions the rest of discovery asks about a peer's address. Each call
// reads the system's interface list afresh and keeps nothing. Every question also has a twin over
// a given list, so that lists the kernel cannot hold (odd masks, other adapters' names) are judged
// by the same code. Any thread may call any of these.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discovery/ip.h"

namespace palimbrosa::discovery {

struct Interface {
  std::string Name;
  int Index = 0;
  bool Up = false;
  bool Loopback = false;
  bool Running = false;
  bool Multicast = false;
  bool Wireless = false;  // the system marks it a wireless adapter, whatever its name
};

struct IfaceAddr {
  IPBytes IP;
  IPBytes Mask;  // as the system reports it: 4 or 16 bytes, or anything a list was given
};

struct IfaceEntry {
  Interface Iface;
  std::vector<IfaceAddr> Addrs;  // in the system's order
};

// The interfaces in the system's order (by index).
using IfaceList = std::vector<IfaceEntry>;

// This PC's chosen LAN. Made fresh by LocalNet or NetOf and never changed; holders keep a copy.
struct Net {
  IPBytes OwnIP;      // 4 bytes
  IPBytes Mask;       // the system's mask, or 255.255.255.0 where that was unusable
  IPBytes Broadcast;  // OwnIP OR NOT mask
  IPBytes Gateway;    // a guess: OwnIP with its last byte 1, not read from the routes
  Interface Iface;    // the mDNS sockets join their group on it

  // The IP is inside this net's subnet.
  bool Contains(const IPBytes& ip) const;
};

// Addresses that are never a party host, as dotted texts.
using hostSet = std::set<std::string, std::less<>>;

// The LAN phones on the same Wi-Fi would share: none without an up, non-loopback interface with
// a usable IPv4 address, or when the list cannot be read.
std::optional<Net> LocalNet();
std::optional<Net> LocalNet(const IfaceList& list);
// The net of this PC that shares the peer's subnet, or none.
std::optional<Net> NetOf(std::string_view peer);
std::optional<Net> NetOf(std::string_view peer, const IfaceList& list);
// The peer is on a subnet of this PC; for the empty text: this PC has any usable LAN address.
// An unreadable list is given as none.
bool OnSubnetOf(std::string_view peer);
bool OnSubnetOf(std::string_view peer, const std::optional<IfaceList>& list);
// a and b agree under a mask of at least 8 leading one-bits (16-byte masks on their last 4).
bool sameNet(const IPBytes& a, const IPBytes& b, const IPBytes& mask);
// "0.0.0.0", "255.255.255.255" and every subnet's network and broadcast address of this PC.
hostSet localNotHosts();
hostSet localNotHosts(const IfaceList& list);
// The text is an IPv4 address on one of this PC's interfaces, up or down.
bool ownIPv4(std::string_view ip);
bool ownIPv4(std::string_view ip, const IfaceList& list);
// A LAN address by the party line's rule; 127/8 too when loopback is allowed (tests only).
bool lanIp(std::string_view ip, bool loopbackAllowed);

// Address reuse on a UDP socket before its bind, so that the discovery and mDNS sockets share
// their ports with other programs and with each other: every socket that set it gets each
// broadcast or group datagram, one of them a unicast one.
base::Status setReuseAddr(int fd);

// Whether the system marks the named interface wireless. The default reads /sys, which shows the
// machine's own interfaces even to a thread inside another network namespace; tests replace it
// before they read interfaces and put it back afterwards.
extern std::function<bool(const std::string& name)> isWireless;

}  // namespace palimbrosa::discovery

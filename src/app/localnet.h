// The network this PC uses now, as the party reads its own address from it.
#pragma once

#include <optional>
#include <string>

namespace palimbrosa::app {

struct LocalNetwork {
  std::string iface;  // the interface's name
  std::string ip;     // its IPv4 address, dotted
};

// The first interface that is up, not the loopback, and holds an IPv4 address; none without
// such a network. Until discovery keeps a network of its own, this is the one it would choose.
std::optional<LocalNetwork> LocalNet();

}  // namespace palimbrosa::app

// The Linux layer under discovery: the interface list, the random source and the one-shot UDP
// sends. Thin on purpose; every decision is made above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "discovery/ip.h"
#include "discovery/localnet.h"

namespace palimbrosa::discovery::detail {

// Interfaces by index, each with its flags and its addresses as getifaddrs gives them; none when
// the list cannot be read.
std::optional<IfaceList> readInterfaces();

// n bytes from the system's cryptographic random source.
void randomBytes(uint8_t* out, size_t n);

// Sends bytes from a fresh UDP socket on 0.0.0.0 (a port the system chooses, broadcast allowed)
// to each address in turn at port; false when the socket cannot be opened or no send succeeded.
bool sendEach(std::string_view bytes, const std::vector<IPv4>& to, int port);

}  // namespace palimbrosa::discovery::detail

// Addresses as discovery handles them: the bytes the system gives (4 for IPv4, 16 for IPv6 or an
// IPv4-mapped address), and the dotted text that travels in datagrams and logs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palimbrosa::discovery {

// An address or a mask; empty for none.
using IPBytes = std::vector<uint8_t>;
using IPv4 = std::array<uint8_t, 4>;

// The IPv4 address in 4-byte or IPv4-mapped 16-byte form; none for anything else.
std::optional<IPv4> v4Of(const IPBytes& ip);
// A dotted quad of four decimal parts 0..255 without leading zeros ("10.0.0.5"); none otherwise.
std::optional<IPv4> ParseIPv4(std::string_view text);
std::string IPText(const IPv4& ip);
// The dotted text of an IPv4 address, "" for anything else.
std::string IPText(const IPBytes& ip);
inline IPBytes Bytes(const IPv4& ip) {
  return IPBytes(ip.begin(), ip.end());
}

}  // namespace palimbrosa::discovery

/*
 * Turns addresses between system bytes and dotted text, accepting one spelling per address, so
 * that what ParseIPv4 takes, IPText writes back identically.
 */
#include "discovery/ip.h"

#include <algorithm>

namespace palimbrosa::discovery {

std::optional<IPv4> v4Of(const IPBytes& ip) {
  if (ip.size() == 4) return IPv4{ip[0], ip[1], ip[2], ip[3]};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(kMapped, kMapped + 12, ip.begin()))
    return IPv4{ip[12], ip[13], ip[14], ip[15]};
  return std::nullopt;
}

std::optional<IPv4> ParseIPv4(std::string_view text) {
  IPv4 out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    int value = 0;
    // Reading stops after a fourth digit, which bounds value at 9999 and still lets the digit
    // count below refuse "1234".
    while (i < text.size() && i - start < 4 && text[i] >= '0' && text[i] <= '9')
      value = value * 10 + (text[i++] - '0');
    const size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    // Some readers take "010" as octal 8, so a leading zero is refused; "0" alone passes.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

std::string IPText(const IPv4& ip) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) s += '.';
    s += std::to_string(ip[i]);
  }
  return s;
}

std::string IPText(const IPBytes& ip) {
  std::optional<IPv4> v4 = v4Of(ip);
  return v4 ? IPText(*v4) : "";
}

}  // namespace palimbrosa::discovery

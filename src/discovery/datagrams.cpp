/*
 * Reads and writes discovery's text datagrams as fields between "|" bars and the call-back request
 * as a JSON object, and lists the addresses a sweep tries. A text parser first has fieldsOf check
 * length, magic, kind and field count, then cleans or checks the fields it needs; a builder cleans
 * its values and hands them to join. Both sides use the same cleaning, so a nonce that a builder
 * wrote passes SanitizeNonce unchanged in the parser. Nothing is kept between calls.
 */
#include "discovery/datagrams.h"

#include <array>

#include "discovery/system.h"
#include "jrt/text.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::discovery {

namespace {

constexpr std::string_view kMagic = "BROX1";
// The invite fills all six; a kind with more fields needs this raised.
constexpr int kMaxFields = 6;
// A receiver drops a call-back request longer than this, so the builder keeps to it if it can.
constexpr size_t kDialMeBytes = 256;

// A bar left inside a name would read as a field border, and the wrong field count would get the
// whole datagram refused.
std::string withoutBars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '|') out += c;
  return out;
}

using Fields = std::array<std::string_view, kMaxFields>;

// The text's fields when it is a datagram of this kind with exactly want fields. Empty stretches
// are fields too (so a trailing "|" makes one more), unlike jrt::Split.
std::optional<Fields> fieldsOf(std::string_view text, char kind, int want) {
  // Units never outnumber bytes, so only a long text needs counting.
  if (text.size() > size_t{kMaxTextDatagram} && jrt::Len(text) > kMaxTextDatagram)
    return std::nullopt;
  Fields f;
  int n = 0;
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find('|', start);
    // Tested before the store, so a seventh field refuses the text instead of writing past the
    // array.
    if (n == kMaxFields) return std::nullopt;
    f[n++] = text.substr(start, bar == std::string_view::npos ? bar : bar - start);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  // "BROX1|Q|ab12" arrives here with n = 3 and f[2] = "ab12"; a trailing bar would make n 4 and
  // the probe is refused. The fields are views into text, which must outlive them.
  if (n != want || f[0] != kMagic || f[1].size() != 1 || f[1][0] != kind) return std::nullopt;
  return f;
}

// A party port: 1 to 5 ASCII digits (leading zeros allowed) of a value 1..65535.
std::optional<int> portOf(std::string_view s) {
  // Five digits keep v at 99999 or less, so it cannot overflow before the range check: "00080"
  // gives 80, "70000" is refused by its value.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

std::string nameOr(std::string_view field, const char* fallback) {
  std::string name = SanitizeName(field);
  return name.empty() ? fallback : name;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    // The bar depends on out, not on the position, so the first part must not be empty. Later
    // empty parts keep their place: an empty model gives "BROX1|H|Phone||ab12".
    if (!out.empty()) out += '|';
    out += p;
  }
  return out;
}

}  // namespace

std::string SanitizeName(std::string_view name) {
  return wire::Name(withoutBars(name), 32);
}

std::string SanitizeNonce(std::string_view nonce) {
  // Bytes of other characters are never hex digits, so bytes serve as well as UTF-16 units.
  std::string out;
  for (char c : nonce) {
    // The limit counts kept digits only; other characters are skipped and do not end the nonce, so
    // "AB-12" becomes "ab12".
    if (out.size() == 16) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      out += c;
    } else if (c >= 'A' && c <= 'F') {
      out += static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string reportName(std::string_view name) {
  std::string cleaned = wire::Name(withoutBars(name), 64);
  return cleaned.empty() ? "Party" : cleaned;
}

std::string newNonce() {
  uint8_t b[8];
  detail::randomBytes(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Eight bytes at two digits each make 16, the most SanitizeNonce keeps, so the cleaning at the
  // end cuts nothing.
  for (uint8_t x : b) {
    hex += kHex[x >> 4];
    hex += kHex[x & 15];
  }
  return SanitizeNonce(hex);
}

std::optional<std::string> ParseProbe(std::string_view text) {
  std::optional<Fields> f = fieldsOf(text, 'Q', 3);
  if (!f) return std::nullopt;
  std::string nonce = SanitizeNonce((*f)[2]);
  if (nonce.empty()) return std::nullopt;
  return nonce;
}

std::string BuildReply(std::string_view partyName, int port, std::string_view nonce) {
  return join({kMagic, "A", SanitizeName(partyName), std::to_string(port), SanitizeNonce(nonce)});
}

std::optional<Reply> ParseReply(std::string_view text, std::string_view nonce) {
  std::optional<Fields> f = fieldsOf(text, 'A', 5);
  // Only the field is cleaned, so the caller must pass the nonce in clean form, as newNonce gives
  // it; "AB12" as the argument would never match.
  if (!f || SanitizeNonce((*f)[4]) != nonce) return std::nullopt;
  std::optional<int> port = portOf((*f)[3]);
  if (!port) return std::nullopt;
  return Reply{nameOr((*f)[2], "Party"), *port};
}

std::string BuildPresence(std::string_view name, std::string_view model, std::string_view nonce) {
  return join({kMagic, "H", SanitizeName(name), SanitizeName(model), SanitizeNonce(nonce)});
}

std::optional<Presence> ParsePresence(std::string_view text) {
  std::optional<Fields> f = fieldsOf(text, 'H', 5);
  if (!f) return std::nullopt;
  std::string nonce = SanitizeNonce((*f)[4]);
  if (nonce.empty()) return std::nullopt;
  return Presence{nameOr((*f)[2], "Phone"), SanitizeName((*f)[3]), std::move(nonce)};
}

std::string BuildInvite(std::string_view partyName, int port, std::string_view hostName,
                        std::string_view nonce) {
  return join({kMagic, "I", SanitizeName(partyName), std::to_string(port), SanitizeName(hostName),
               SanitizeNonce(nonce)});
}

std::optional<Invite> ParseInvite(std::string_view text, std::string_view nonce) {
  // Without this, an invite whose last field cleans to nothing would match a scan that has no
  // nonce.
  if (nonce.empty()) return std::nullopt;
  std::optional<Fields> f = fieldsOf(text, 'I', 6);
  if (!f || SanitizeNonce((*f)[5]) != nonce) return std::nullopt;
  std::optional<int> port = portOf((*f)[3]);
  if (!port) return std::nullopt;
  return Invite{nameOr((*f)[2], "Party"), *port, SanitizeName((*f)[4])};
}

std::string BuildDialMe(const DialMe& d) {
  wire::Object o{{"type", "dialme"},
                 {"id", wire::Text(d.Id, 64)},
                 {"name", wire::Name(d.Name, 24)},
                 {"port", d.Port},
                 {"to", wire::Text(d.To, 21)},
                 {"party", wire::Name(d.Party, 32)},
                 {"n", d.N}};
  std::string host = wire::Text(d.Host, 64);
  // An empty host is left out; ParseDialMe reads the missing key back as "".
  if (!host.empty()) o["host"] = std::move(host);
  std::string bytes = wire::Encode(o);
  // The id and the host are what the host checks; the names only label the call.
  for (const char* key : {"party", "name"}) {
    // The party is blanked first, the name only when that was not enough. If both leave the
    // request too long, it is returned at that length.
    if (bytes.size() <= kDialMeBytes) break;
    o[key] = "";
    bytes = wire::Encode(o);
  }
  return bytes;
}

std::optional<DialMe> ParseDialMe(std::string_view bytes) {
  // Checked before decoding, so a text datagram, which starts with the magic and not "{", never
  // reaches the decoder.
  if (bytes.size() < 2 || bytes.size() > 512 || bytes[0] != '{') return std::nullopt;
  base::Result<wire::Object> o = wire::Decode(bytes);
  if (!o.ok() || wire::OptString(&*o, "type", "") != "dialme") return std::nullopt;
  const wire::Object* m = &*o;
  DialMe d{wire::Text(wire::OptString(m, "id", ""), 64),
           wire::Name(wire::OptString(m, "name", ""), 24),
           wire::Text(wire::OptString(m, "host", ""), 64),
           wire::Name(wire::OptString(m, "party", ""), 32),
           wire::OptString(m, "to", ""),
           wire::OptInt(m, "port", 0),
           wire::OptInt(m, "n", 0)};
  // Missing numbers were read as 0 and a missing id as "", so these checks refuse absent values
  // along with bad ones. To was kept as it came, because SplitDialMeTo judges the raw text.
  if (!SplitDialMeTo(d.To) || d.Id.empty() || d.Port < 1 || d.Port > 65535 || d.N < 1 ||
      d.N > 1000)
    return std::nullopt;
  return d;
}

std::optional<HostPort> SplitDialMeTo(std::string_view to) {
  if (to.size() < 9 || to.size() > 21) return std::nullopt;
  const size_t colon = to.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = to.substr(0, colon), port = to.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!wire::PrivateIp(host)) return std::nullopt;
  // portOf lets leading zeros through, so they are refused here; a lone "0" passes this test and
  // fails portOf's range.
  if (port.size() > 1 && port[0] == '0') return std::nullopt;
  std::optional<int> p = portOf(port);
  if (!p) return std::nullopt;
  return HostPort{std::string(host), *p};
}

std::string DialMeTo(std::string_view ip, int port) {
  std::string host(ip);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

bool SendDialMe(const DialMe& d, const std::optional<Net>& net, int port) {
  std::vector<IPv4> to;
  if (net) {
    if (std::optional<IPv4> b = v4Of(net->Broadcast)) to.push_back(*b);
  }
  // Added in either case, so a missing net, or one whose broadcast address is not IPv4, still
  // leaves one place to send to.
  to.push_back(IPv4{255, 255, 255, 255});
  return detail::sendEach(BuildDialMe(d), to, port);
}

std::string IP4(uint32_t ip) {
  return IPText(IPv4{static_cast<uint8_t>(ip), static_cast<uint8_t>(ip >> 8),
                     static_cast<uint8_t>(ip >> 16), static_cast<uint8_t>(ip >> 24)});
}

std::optional<uint32_t> toLE(const IPBytes& ip) {
  std::optional<IPv4> b = v4Of(ip);
  if (!b) return std::nullopt;
  return uint32_t{(*b)[0]} | uint32_t{(*b)[1]} << 8 | uint32_t{(*b)[2]} << 16 |
         uint32_t{(*b)[3]} << 24;
}

std::vector<std::string> SweepTargetsLE(uint32_t own, uint32_t gateway) {
  // The first three octets sit in the low 24 bits, so this mask keeps the /24 and the top byte is
  // the host part.
  const uint32_t net = own & 0x00FFFFFF;
  const uint32_t ownLast = own >> 24;
  uint32_t g = 0;
  // A gateway outside the /24 leaves g at 0, which the loop from 1 never meets, so nothing is left
  // out for it.
  if (gateway != 0 && (gateway & 0x00FFFFFF) == net) g = gateway >> 24;
  std::vector<std::string> list;
  list.reserve(254);
  if (g >= 1 && g <= 254 && g != ownLast) list.push_back(IP4(net | g << 24));
  for (uint32_t last = 1; last <= 254; ++last)
    if (last != ownLast && last != g) list.push_back(IP4(net | last << 24));
  return list;
}

std::vector<std::string> SweepTargets(const IPBytes& own, const IPBytes& gateway) {
  std::optional<uint32_t> o = toLE(own);
  if (!o) return {};
  return SweepTargetsLE(*o, toLE(gateway).value_or(0));
}

}  // namespace palimbrosa::discovery

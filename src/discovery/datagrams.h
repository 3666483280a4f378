// The discovery port's datagrams, the one definition of their bytes: the probe "BROX1|Q|nonce"
// (written inline by whoever sends it), the host's answer, an idle app's presence note, the
// host's invite, and a member's JSON call-back request. Every builder cleans what it writes;
// every parser cleans what it reads and answers a value or nothing, never an error: a refused
// datagram is dropped without a word. Also the addresses a subnet sweep probes.
// Plain functions without shared state; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/ip.h"
#include "discovery/localnet.h"

namespace palimbrosa::discovery {

// Receivers take datagrams of 1 to this many bytes, decode them with jrt::DecodeUTF8 and hand
// the text to a parser; the parsers refuse more than this many UTF-16 units.
inline constexpr int kMaxTextDatagram = 256;

struct Reply {
  std::string Name;  // the party's name, "Party" when it cleans to nothing
  int Port = 0;      // the party line's port
};

struct Presence {
  std::string Name;  // the person's name, "Phone" when it cleans to nothing
  std::string Model;  // may be empty
  std::string Nonce;  // the scan's nonce
};

struct Invite {
  std::string Party;     // "Party" when it cleans to nothing
  int Port = 0;          // the party line's port
  std::string HostName;  // may be empty
};

// The cleaned nonce of a probe.
std::optional<std::string> ParseProbe(std::string_view text);
std::string BuildReply(std::string_view partyName, int port, std::string_view nonce);
// An answer to the probe that carried nonce.
std::optional<Reply> ParseReply(std::string_view text, std::string_view nonce);
std::string BuildPresence(std::string_view name, std::string_view model, std::string_view nonce);
std::optional<Presence> ParsePresence(std::string_view text);
std::string BuildInvite(std::string_view partyName, int port, std::string_view hostName,
                        std::string_view nonce);
// An invite for the scan that announced itself with nonce; refused when nonce is empty.
std::optional<Invite> ParseInvite(std::string_view text, std::string_view nonce);

// A name without "|", as a display name of at most 32 UTF-16 units.
std::string SanitizeName(std::string_view name);
// Lower-case hexadecimal digits only, at most 16.
std::string SanitizeNonce(std::string_view nonce);
// The name under which a found party is shown: without "|", at most 64 units, else "Party".
std::string reportName(std::string_view name);
// 16 lower-case hexadecimal digits from the system's cryptographic random source. It ties an
// answer to its probe; it is no secret.
std::string newNonce();

// A member that cannot reach the host asks the host to dial it instead.
struct DialMe {
  std::string Id;     // the asking device's id, never empty when read
  std::string Name;   // its name in the party
  std::string Host;   // the id of the host asked; optional
  std::string Party;  // the party's name as the asker heard it
  std::string To;     // the host's "ip:port" as the asker dials it
  int Port = 0;       // where the asker listens for the host's call, 1..65535
  int N = 0;          // the asker's call number, 1..1000

  friend bool operator==(const DialMe&, const DialMe&) = default;
};

// The request as one JSON object, kept to 256 bytes where blanking "party" and then "name"
// can do it.
std::string BuildDialMe(const DialMe& d);
// The request from the datagram's bytes (not decoded).
std::optional<DialMe> ParseDialMe(std::string_view bytes);

struct HostPort {
  std::string Host;
  int Port = 0;
};

// A "to" text: a strictly written private IPv4 address and a port without leading zeros.
std::optional<HostPort> SplitDialMeTo(std::string_view to);
// "ip:port", the ip in square brackets when it holds a colon.
std::string DialMeTo(std::string_view ip, int port);
// Sends the request from a fresh socket to the net's broadcast address (when a net is given),
// then to 255.255.255.255, both at port; true when at least one send succeeded. Never retries.
bool SendDialMe(const DialMe& d, const std::optional<Net>& net, int port);

// The addresses of own's /24 to probe, the gateway first when it is in that /24; empty when own
// is not IPv4. A gateway that is not IPv4 counts as none.
std::vector<std::string> SweepTargets(const IPBytes& own, const IPBytes& gateway);
// The same over addresses as 32-bit numbers whose lowest byte is the first octet; gateway 0 is
// none.
std::vector<std::string> SweepTargetsLE(uint32_t own, uint32_t gateway);
// The dotted text of such a number.
std::string IP4(uint32_t ip);
// Such a number from a 4-byte or IPv4-mapped address.
std::optional<uint32_t> toLE(const IPBytes& ip);

}  // namespace palimbrosa::discovery

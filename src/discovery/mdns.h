// The small DNS message codec behind the party's mDNS service: names, whole messages with their
// questions and A, PTR, TXT and SRV records (any other type keeps only its data bytes), queries,
// the host's four-record answer, and service-type comparison. Decoding never trusts the message:
// every read stays inside it, every loop is bounded, a name may not exceed DNS's 255 bytes on the
// wire, and the names of one message together give at most 8 bytes of text per byte of it (past
// either, "name too long"), so pointers cannot make a datagram cost more than a few times its
// size. Pure code; any thread may call it.
//
// Names are texts of labels joined by "."; inside a label a backslash is written "\\" and a dot
// "\.", so that a party's name may hold both. Names read are in this escaped form; names to be
// written are given in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discovery/ip.h"

namespace palimbrosa::discovery {

inline constexpr int kMdnsPort = 5353;
// An array, which nothing destroys at exit: the scanner's detached threads may still read it.
inline constexpr IPv4 mdnsGroup{224, 0, 0, 251};

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;
// The top bit of a class: cache-flush on a record, unicast response asked on a question.
inline constexpr uint16_t kClassTopBit = 0x8000;

struct dnsQuestion {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;  // whole, with its unicast-response bit
};

struct dnsRecord {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;  // without the cache-flush bit
  uint32_t TTL = 0;
  std::string Ptr;     // PTR
  std::string Target;  // SRV
  uint16_t Port = 0, Prio = 0, Weight = 0;  // SRV
  std::vector<std::string> Txt;  // TXT: the character strings in order
  IPBytes IP;                    // A: 4 bytes when the data was exactly 4
  std::string Raw;               // every record: its data bytes as received
};

struct dnsMessage {
  uint16_t ID = 0;
  bool Response = false;
  std::vector<dnsQuestion> Questions;
  std::vector<dnsRecord> Answers, Authority, Extra;
};

// The four ways decoding fails; a caller drops such a message without logging.
inline constexpr std::string_view kShortPacket = "mdns: short packet";
inline constexpr std::string_view kBadPointer = "mdns: bad pointer";
inline constexpr std::string_view kNameTooLong = "mdns: name too long";
inline constexpr std::string_view kTooManyRecords = "mdns: too many records";

struct NameRead {
  std::string Name;  // escaped
  size_t Next = 0;   // the offset after the name (after its first pointer, when it has one)
};

base::Result<dnsMessage> decodeMessage(std::string_view msg);
// The header's QR bit without decoding anything: true for a response of 3 bytes or more.
bool headerSaysResponse(std::string_view msg);
base::Result<NameRead> readName(std::string_view msg, size_t offset);
// Appends the name uncompressed. A label longer than 63 bytes is cut at the last character that
// ends by then, so a name never ends in half a UTF-8 character.
void writeName(std::string& buf, std::string_view name);
// The raw labels of an escaped name.
std::vector<std::string> splitLabels(std::string_view name);
std::string encodeQuery(uint16_t id, const std::vector<dnsQuestion>& questions,
                        bool unicastResponse);
void appendRR(std::string& buf, std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl,
              std::string_view data);
// The host's answer: PTR (service type to instance), SRV, TXT and A, all with ttl. A TXT string
// longer than 255 bytes is cut the way writeName cuts a label.
std::string serviceAnswer(uint16_t id, std::string_view instance, std::string_view serviceType,
                          std::string_view host, int port, uint32_t ttl, const IPBytes& ip,
                          const std::vector<std::string>& txt);
// One label in the escaped form.
std::string dnsEscapeInstance(std::string_view label);
// The first label of an escaped name, unescaped: the party's name of an instance name.
std::string instanceLabel(std::string_view name);
std::string NormType(std::string_view s);
// The normalised name contains the normalised service type (so subtypes match too).
bool TypeMatches(std::string_view name, std::string_view serviceType);

}  // namespace palimbrosa::discovery

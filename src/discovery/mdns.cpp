/*
 * Turns DNS messages into structs and back. decodeMessage reads the header, then the questions and
 * three record sections in wire order, with one offset moving through the message and one text
 * budget shared by its names; a record cut short ends the whole decode. Names go through readName,
 * which follows pointers, and come out escaped, so that splitLabels and writeName can recover the
 * labels. The writers append to a string: encodeQuery and serviceAnswer put the header first, with
 * counts that must match what follows.
 */
#include "discovery/mdns.h"

#include "jrt/text.h"
#include "jrt/utf8.h"

namespace palimbrosa::discovery {

namespace {

constexpr int kMaxLabels = 64;
constexpr int kMaxPointers = 32;
constexpr int kMaxEntries = 200;
// The longest name DNS allows on the wire: its labels with their length bytes and the final zero.
constexpr size_t kMaxNameWire = 255;
// Pointers let a short message name one long name many times over; the text all its names give
// is held to this many bytes per byte of the message. Real messages stay far below it.
constexpr size_t kNameTextPerByte = 8;

base::Error fail(std::string_view text) {
  return base::Fail(std::string(text));
}

// Both bytes must lie inside m; callers check the length first. The unsigned casts keep a byte
// such as 0xFF from being widened as a negative number.
uint16_t be16(std::string_view m, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(m[at]) << 8 |
                               static_cast<unsigned char>(m[at + 1]));
}

uint32_t be32(std::string_view m, size_t at) {
  return uint32_t{be16(m, at)} << 16 | be16(m, at + 2);
}

void put16(std::string& buf, unsigned v) {
  buf += static_cast<char>(v >> 8 & 0xFF);
  buf += static_cast<char>(v & 0xFF);
}

void put32(std::string& buf, uint32_t v) {
  put16(buf, v >> 16);
  put16(buf, v & 0xFFFF);
}

// The longest head of s of at most max bytes that ends where a character ends; a bad byte counts
// as a character of its own.
std::string_view cutAtCharacter(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = 0;
  while (end < s.size()) {
    const size_t next = end + static_cast<size_t>(jrt::detail::DecodeRune(s, end).size);
    // A character that would pass max is left out whole: with max 63, 62 ASCII bytes and a
    // two-byte character give 62. As s is longer than max, the loop stops here before it reaches
    // the end.
    if (next > max) break;
    end = next;
  }
  return s.substr(0, end);
}

// One byte holds the length, so max may be at most 255; for labels it is 63, since readName takes
// a length byte of 0xC0 or more as a pointer.
void appendString(std::string& buf, std::string_view s, size_t max) {
  std::string_view cut = cutAtCharacter(s, max);
  buf += static_cast<char>(cut.size());
  buf += cut;
}

void header(std::string& buf, uint16_t id, uint8_t flags, int questions, int answers) {
  put16(buf, id);
  buf += static_cast<char>(flags);
  buf += '\0';
  put16(buf, static_cast<unsigned>(questions));
  put16(buf, static_cast<unsigned>(answers));
  put16(buf, 0);
  put16(buf, 0);
}

// What is left of one message's name text; once spent, the whole message fails.
struct textBudget {
  size_t left = 0;
  bool spent = false;
};

// Reads one name, taking its text from the message's budget.
base::Result<NameRead> readCounted(std::string_view msg, size_t off, textBudget& budget) {
  base::Result<NameRead> name = readName(msg, off);
  if (!name.ok()) return name;
  if (name->Name.size() > budget.left) {
    // readRecord ignores a bad name inside a record's data, so the flag is what lets it tell a
    // used-up budget, which must fail the message, from such a name.
    budget.spent = true;
    return fail(kNameTooLong);
  }
  budget.left -= name->Name.size();
  return name;
}

// Reads one record at off, leaving off after its data.
base::Status readRecord(std::string_view msg, size_t& off, dnsRecord& r, textBudget& budget) {
  base::Result<NameRead> name = readCounted(msg, off, budget);
  if (!name.ok()) return base::Error{name.error()};
  r.Name = std::move(name->Name);
  off = name->Next;
  if (msg.size() - off < 10) return fail(kShortPacket);
  r.Type = be16(msg, off);
  r.Class = be16(msg, off + 2) & ~kClassTopBit;
  r.TTL = be32(msg, off + 4);
  const size_t len = be16(msg, off + 8);
  off += 10;
  if (msg.size() - off < len) return fail(kShortPacket);
  const std::string_view data = msg.substr(off, len);
  r.Raw = std::string(data);
  switch (r.Type) {
    case kTypeA:
      if (len == 4) r.IP = IPBytes(data.begin(), data.end());
      break;
    case kTypePTR:
      // Read from the whole message, not from data, because pointers count from the message's
      // start. A name that fails leaves Ptr empty and keeps the record, and the next record is
      // found by len, not by where the name ended.
      if (base::Result<NameRead> p = readCounted(msg, off, budget); p.ok())
        r.Ptr = std::move(p->Name);
      break;
    case kTypeTXT:
      for (size_t at = 0; at < len;) {
        const size_t n = static_cast<unsigned char>(data[at]);
        // A string that claims more bytes than remain ends the list; those before it are kept.
        if (len - at - 1 < n) break;
        r.Txt.emplace_back(data.substr(at + 1, n));
        at += 1 + n;
      }
      break;
    case kTypeSRV:
      if (len >= 6) {
        r.Prio = be16(data, 0);
        r.Weight = be16(data, 2);
        r.Port = be16(data, 4);
        if (base::Result<NameRead> t = readCounted(msg, off + 6, budget); t.ok())
          r.Target = std::move(t->Name);
      }
      break;
    default:
      break;
  }
  if (budget.spent) return fail(kNameTooLong);
  off += len;
  return base::Status::Ok();
}

}  // namespace

std::string dnsEscapeInstance(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '\\' || c == '.') out += '\\';
    out += c;
  }
  return out;
}

// Walks labels and pointers until a zero byte. Next is fixed at the first pointer, because the
// caller reads on from there however far the name jumps: bytes C0 0C at offset 40 lead to offset
// 12 and give Next 42. The root name gives an empty text.
base::Result<NameRead> readName(std::string_view msg, size_t off) {
  std::string name;
  int labels = 0, pointers = 0;
  size_t wire = 1;  // the final zero
  size_t next = 0;  // set at the first pointer
  while (off < msg.size()) {
    const unsigned b = static_cast<unsigned char>(msg[off]);
    if (b == 0) return NameRead{std::move(name), pointers > 0 ? next : off + 1};
    if (b < 0xC0) {
      if (msg.size() - off - 1 < b) return fail(kShortPacket);
      wire += 1 + b;
      if (++labels > kMaxLabels || wire > kMaxNameWire) return fail(kNameTooLong);
      if (labels > 1) name += '.';
      name += dnsEscapeInstance(msg.substr(off + 1, b));
      off += 1 + b;
      continue;
    }
    if (off + 1 >= msg.size()) return fail(kShortPacket);
    const size_t target = (b & 0x3F) << 8 | static_cast<unsigned char>(msg[off + 1]);
    // A target may lie ahead or behind, so a loop is possible; the 33rd pointer ends it.
    if (++pointers > kMaxPointers || target >= msg.size()) return fail(kBadPointer);
    if (pointers == 1) next = off + 2;
    off = target;
  }
  return fail(kShortPacket);
}

base::Result<dnsMessage> decodeMessage(std::string_view msg) {
  if (msg.size() < 12) return fail(kShortPacket);
  dnsMessage m;
  m.ID = be16(msg, 0);
  m.Response = static_cast<unsigned char>(msg[2]) & 0x80;
  const int counts[4] = {be16(msg, 4), be16(msg, 6), be16(msg, 8), be16(msg, 10)};
  // Tested before any reserve, so that a 12-byte message cannot claim room for 65535 records.
  if (counts[0] + counts[1] + counts[2] + counts[3] > kMaxEntries) return fail(kTooManyRecords);
  textBudget budget{kNameTextPerByte * msg.size()};
  size_t off = 12;
  m.Questions.reserve(static_cast<size_t>(counts[0]));
  for (int i = 0; i < counts[0]; ++i) {
    base::Result<NameRead> name = readCounted(msg, off, budget);
    if (!name.ok()) return base::Error{name.error()};
    off = name->Next;
    if (msg.size() - off < 4) return fail(kShortPacket);
    m.Questions.push_back(dnsQuestion{std::move(name->Name), be16(msg, off), be16(msg, off + 2)});
    off += 4;
  }
  std::vector<dnsRecord>* sections[3] = {&m.Answers, &m.Authority, &m.Extra};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(static_cast<size_t>(counts[s + 1]));
    for (int i = 0; i < counts[s + 1]; ++i) {
      base::Status read = readRecord(msg, off, sections[s]->emplace_back(), budget);
      if (!read.ok()) return base::Error{read.error()};
    }
  }
  return m;
}

bool headerSaysResponse(std::string_view msg) {
  return msg.size() >= 3 && (static_cast<unsigned char>(msg[2]) & 0x80);
}

std::vector<std::string> splitLabels(std::string_view name) {
  // Begins with one empty label, so an empty name gives one label, not none. "a\.b.c" gives "a.b"
  // and "c"; a backslash at the very end is kept as it is.
  std::vector<std::string> labels(1);
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '\\' && i + 1 < name.size()) {
      labels.back() += name[++i];
    } else if (c == '.') {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
  }
  return labels;
}

void writeName(std::string& buf, std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (!name.empty()) {
    for (const std::string& label : splitLabels(name)) {
      // A zero length byte ends the name, so an empty label cannot be written inside one.
      if (!label.empty()) appendString(buf, label, 63);
    }
  }
  buf += '\0';
}

std::string encodeQuery(uint16_t id, const std::vector<dnsQuestion>& questions,
                        bool unicastResponse) {
  std::string buf;
  buf.reserve(512);
  header(buf, id, 0, static_cast<int>(questions.size()), 0);
  for (const dnsQuestion& q : questions) {
    writeName(buf, q.Name);
    put16(buf, q.Type);
    put16(buf, unicastResponse ? q.Class | kClassTopBit : q.Class);
  }
  return buf;
}

// The length of data goes into 16 bits, so it may hold at most 65535 bytes; past that the field
// would wrap and a reader would lose its place.
void appendRR(std::string& buf, std::string_view name, uint16_t type, uint16_t cls, uint32_t ttl,
              std::string_view data) {
  writeName(buf, name);
  put16(buf, type);
  put16(buf, cls);
  put32(buf, ttl);
  put16(buf, static_cast<unsigned>(data.size()));
  buf += data;
}

std::string serviceAnswer(uint16_t id, std::string_view instance, std::string_view serviceType,
                          std::string_view host, int port, uint32_t ttl, const IPBytes& ip,
                          const std::vector<std::string>& txt) {
  std::string buf;
  buf.reserve(512);
  // 0x84 marks an authoritative response; the 4 must equal the number of appendRR calls below.
  header(buf, id, 0x84, 0, 4);

  std::string data;
  writeName(data, instance);
  // No cache-flush bit here, unlike the other three: several hosts may answer for one service
  // type, and the bit would make listeners drop the others' entries.
  appendRR(buf, serviceType, kTypePTR, kClassIN, ttl, data);

  data.clear();
  put16(data, 0);
  put16(data, 0);
  put16(data, static_cast<unsigned>(port) & 0xFFFF);
  writeName(data, host);
  appendRR(buf, instance, kTypeSRV, kClassTopBit | kClassIN, ttl, data);

  data.clear();
  for (const std::string& s : txt)
    appendString(data, s, 255);
  // TXT data may not be empty; one string of length zero says there is nothing to tell.
  if (txt.empty()) data += '\0';
  appendRR(buf, instance, kTypeTXT, kClassTopBit | kClassIN, ttl, data);

  data.clear();
  // Without an IPv4 address the record still goes out, with empty data, so the header's count
  // stays true.
  if (std::optional<IPv4> v4 = v4Of(ip)) data.assign(v4->begin(), v4->end());
  appendRR(buf, host, kTypeA, kClassTopBit | kClassIN, ttl, data);
  return buf;
}

// Stops at the first dot that no backslash escapes: "Bar\.1._x._tcp" gives "Bar.1".
std::string instanceLabel(std::string_view name) {
  std::string label;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size()) {
      label += name[++i];
    } else if (name[i] == '.') {
      break;
    } else {
      label += name[i];
    }
  }
  return label;
}

std::string NormType(std::string_view s) {
  std::string lower = jrt::ToLower(s);
  std::string_view t = jrt::Trim(lower);
  while (t.starts_with('.'))
    t.remove_prefix(1);
  while (t.ends_with('.'))
    t.remove_suffix(1);
  return std::string(t);
}

// Both sides are normalised first, so "_sub._Foo._tcp.local." matches "_foo._tcp". An empty
// service type matches every name, since find gives 0 for it.
bool TypeMatches(std::string_view name, std::string_view serviceType) {
  return NormType(name).find(NormType(serviceType)) != std::string::npos;
}

}  // namespace palimbrosa::discovery

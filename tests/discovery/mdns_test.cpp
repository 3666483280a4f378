// The mDNS codec: its four errors on crafted packets, the record edges, names written and read,
// and both directions against an independent DNS library (dnspython, run by the system's python).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/mdns.h"
#include "hex.h"
#include "hostile.h"
#include "netns.h"
#include "wire/codec.h"

namespace palimbrosa::discovery {
namespace mdns_test {

using testing::Child;
using testing::Hex;
using testing::kPeerScript;
using testing::kPython;
using testing::Unhex;

// Twelve bytes: ID 0x1234, flags 0x8400 (a response, authoritative), then the four counts. The
// first name therefore starts at offset 12, which is why the pointers in these tests read C0 0C.
std::string Header(int qd, int an, int ns = 0, int ar = 0) {
  std::string h = {'\x12', '\x34', '\x84', '\0'};
  // Questions, answers, authority, extra: 16 bits each, high byte first, as DNS wants them.
  for (int n : {qd, an, ns, ar}) {
    h += static_cast<char>(n >> 8);
    h += static_cast<char>(n & 0xFF);
  }
  return h;
}

// A name of n one-letter labels. Labels(2) is 01 'a' 01 'b' 00, so n labels take 2n + 1 bytes on
// the wire and 2n - 1 characters as text.
std::string Labels(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += std::string("\x01") + static_cast<char>('a' + i % 26);
  return s + '\0';
}

// One answer record of the given type and data, owned by "x".
std::string Answer(uint16_t type, uint16_t cls, const std::string& data) {
  std::string r = "\x01x";
  // The end of the name is added by itself, because a zero inside the literal would cut it short
  // when it becomes a std::string.
  r += '\0';
  // The TTL of 120 is written as two halves, 0 and 120. With the name's 3 bytes and these 10, the
  // data starts at offset 12 + 3 + 10 = 25.
  for (unsigned v : {unsigned{type}, unsigned{cls}, 0u, 120u, static_cast<unsigned>(data.size())}) {
    r += static_cast<char>(v >> 8);
    r += static_cast<char>(v & 0xFF);
  }
  return Header(0, 1) + r + data;
}

TEST(MdnsDecode, CraftedPacketsGiveTheirError) {
  // The length is given because the literal holds zeros; without it the string would be empty.
  const std::string q = std::string("\0\x01\0\x01", 4);  // type A, class IN
  // Offsets decide the pointer cases. A question's name starts at 12 (0x0C), so C0 0C points to
  // itself. With the 2 pointer bytes and the 4 of q the message is 18 (0x12) long, so C0 12 points
  // just past it, until Labels(1) is appended there and makes it a good target. The entry limit
  // counts all sections together: 4 x 50 = 200 passes and fails only for want of data, 100 + 101
  // does not pass. Cutting a record at 26 leaves one of its four data bytes.
  struct Case {
    const char* what;
    std::string msg;
    std::string_view error;  // empty: read
  } cases[] = {
      {"11 bytes", std::string(11, '\0'), kShortPacket},
      {"12 bytes, no entries", Header(0, 0), ""},
      {"100 + 101 entries", Header(100, 101), kTooManyRecords},
      {"200 entries announced, none there", Header(50, 50, 50, 50), kShortPacket},
      {"a pointer to itself", Header(1, 0) + "\xC0\x0C" + q, kBadPointer},
      {"a pointer to the message's length", Header(1, 0) + "\xC0\x12" + q, kBadPointer},
      {"a pointer with no second byte", Header(1, 0) + "\xC0", kShortPacket},
      {"a pointer forward", Header(1, 0) + "\xC0\x12" + q + Labels(1), ""},
      {"65 labels", Header(1, 0) + Labels(65) + q, kNameTooLong},
      {"64 labels", Header(1, 0) + Labels(64) + q, ""},
      {"a label past the end", Header(1, 0) + "\x05" + "abc", kShortPacket},
      {"a question without its class", Header(1, 0) + Labels(1) + "\0\x01", kShortPacket},
      {"a name without its end", Header(1, 0) + "\x01" + "a", kShortPacket},
      {"a record's data past the end", Answer(kTypeA, 1, "abcd").substr(0, 26), kShortPacket},
      {"a record of another type", Answer(kTypeANY, 1, "any"), ""},
  };
  for (const Case& c : cases) {
    base::Result<dnsMessage> m = decodeMessage(c.msg);
    EXPECT_EQ(m.ok() ? "" : m.error(), c.error) << c.what;
  }
  base::Result<dnsMessage> m = decodeMessage(Header(1, 0) + Labels(64) + q);
  ASSERT_TRUE(m.ok());
  // 64 letters and the 63 dots between them.
  EXPECT_EQ(m->Questions.at(0).Name.size(), 127u);
  EXPECT_EQ(m->ID, 0x1234);
  EXPECT_TRUE(m->Response);
}

// The text of every name a decoded message holds.
size_t NameText(const dnsMessage& m) {
  size_t n = 0;
  for (const dnsQuestion& q : m.Questions)
    n += q.Name.size();
  for (const auto* section : {&m.Answers, &m.Authority, &m.Extra})
    for (const dnsRecord& r : *section)
      n += r.Name.size() + r.Ptr.size() + r.Target.size();
  return n;
}

TEST(MdnsDecode, NamesStayWithin255WireBytesAndAMessageWithinEightBytesOfTextPerByte) {
  const std::string q = std::string("\0\x01\0\x01", 4);
  using testing::DotsName;
  // A label costs its length plus one, and the name one more for its end: 3 x 64 + 62 + 1 = 255
  // fits, and a last label of 62 gives 256. Through a pointer the same sum holds for the whole
  // name it stands for: the second question takes only 1 + 61 + 2 bytes for its name, yet counts
  // as 255.
  struct Case {
    const char* what;
    std::string msg;
    std::string_view error;
  } cases[] = {
      {"a name of 255 wire bytes", Header(1, 0) + DotsName({63, 63, 63, 61}) + q, ""},
      {"a name of 256 wire bytes", Header(1, 0) + DotsName({63, 63, 63, 62}) + q, kNameTooLong},
      {"255 bytes reached through a pointer",
       Header(2, 0) + DotsName({63, 63, 63}) + q + "\x3D" + std::string(61, 'a') + "\xC0\x0C" + q,
       ""},
      {"256 bytes reached through a pointer",
       Header(2, 0) + DotsName({63, 63, 63}) + q + "\x3E" + std::string(62, 'a') + "\xC0\x0C" + q,
       kNameTooLong},
      {"the 8,943-byte response of 64-label names", testing::ExpandingResponse(), kNameTooLong},
      {"398 names of 253 bytes from 4.3 KB", testing::ExpandingWithinNameLimit(), kNameTooLong},
  };
  // In the last case each name is within 255 bytes, but together they come to about 398 x 253 =
  // 100,000 bytes, against 8 x 4,300 = 34,000 allowed. The limit on the total reports the same
  // error as the limit on one name.
  for (const Case& c : cases) {
    base::Result<dnsMessage> m = decodeMessage(c.msg);
    EXPECT_EQ(m.ok() ? "" : m.error(), c.error) << c.what;
  }
  EXPECT_EQ(testing::ExpandingResponse().size(), 8943u);
  // A real answer compressed the way other stacks compress it stays well inside the bound.
  const std::string compressed = Unhex(
      "1092840000000004000000000b5f70616c696d62726f7361045f746370056c6f63616c00000c000100"
      "00007800100d4b69746368656e2e5061727479c00cc02e0021000100000078000f00000000a79506"
      "64656e2d7063c01dc02e001000010000007800160e6170703d70616c696d62726f7361067665723d"
      "3434c050000100010000007800040a2b0007");
  base::Result<dnsMessage> m = decodeMessage(compressed);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_LE(NameText(*m), 8 * compressed.size());
}

TEST(MdnsDecode, RecordEdges) {
  // Gives the only answer of a message, or an empty record when decoding fails, so that the checks
  // after it fail without reading a record that is not there.
  auto one = [](const std::string& msg) {
    base::Result<dnsMessage> m = decodeMessage(msg);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
    return m.ok() && m->Answers.size() == 1 ? m->Answers[0] : dnsRecord{};
  };
  // Sixteen bytes are no IPv4 address: IP stays empty while Raw keeps the data. The top bit of the
  // class, which mDNS uses as its cache-flush mark, is taken off a record, so 0x8001 reads as 1.
  dnsRecord a16 = one(Answer(kTypeA, 0x8001, std::string(16, '\x07')));
  EXPECT_TRUE(a16.IP.empty());
  EXPECT_EQ(a16.Raw, std::string(16, '\x07'));
  EXPECT_EQ(a16.Class, 1);
  EXPECT_EQ(one(Answer(kTypeA, 1, std::string("\x0A\x2B\0\x07", 4))).IP, (IPBytes{10, 43, 0, 7}));
  // Priority, weight and port need six bytes; with five, the port stays 0 and no target is read.
  dnsRecord srv5 = one(Answer(kTypeSRV, 1, std::string("\0\x01\0\x02\xA7", 5)));
  EXPECT_EQ(srv5.Port, 0);
  EXPECT_EQ(srv5.Target, "");
  // The port is 0xA795 = 42901, high byte first.
  dnsRecord srv = one(Answer(kTypeSRV, 1, std::string("\0\x01\0\x02\xA7\x95\x01y\0", 9)));
  EXPECT_EQ(srv.Prio, 1);
  EXPECT_EQ(srv.Weight, 2);
  EXPECT_EQ(srv.Port, 42901);
  EXPECT_EQ(srv.Target, "y");
  // The second string claims 9 bytes and has 2, so it is dropped and the one before it is kept.
  // The literals are split because "\x03abc" would be read as one long hex escape.
  EXPECT_EQ(one(Answer(kTypeTXT, 1, "\x03" "abc\x09" "de")).Txt, std::vector<std::string>{"abc"});
  EXPECT_EQ(one(Answer(kTypeTXT, 1, std::string("\x01z\0\x01w", 5))).Txt,
            (std::vector<std::string>{"z", "", "w"}));
  // A PTR whose name is broken keeps no name and spoils nothing else.
  EXPECT_EQ(one(Answer(kTypePTR, 1, "\x07" "ab")).Ptr, "");
  // The label holds a real dot, which is escaped in the text to tell it from a separator. C0 0C
  // then leads to the record's owner, "x".
  EXPECT_EQ(one(Answer(kTypePTR, 1, std::string("\x03" "a.b\xC0\x0C", 6))).Ptr, "a\\.b.x");

  base::Result<dnsMessage> q = decodeMessage(encodeQuery(9, {{"_palimbrosa._tcp.local", 12, 1}},
                                                         true));
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->Response);
  // The last argument of encodeQuery sets the top bit of the class, in mDNS the wish for a unicast
  // reply. On a question the decoder leaves that bit in place, unlike on a record.
  EXPECT_EQ(q->Questions.at(0).Class, 0x8001);
  EXPECT_EQ(q->Questions.at(0).Type, kTypePTR);
  EXPECT_EQ(q->Questions.at(0).Name, "_palimbrosa._tcp.local");
  // After the 12 header bytes come the name (01 'a' 00), type 12 and class 1, without the top bit
  // this time.
  EXPECT_EQ(encodeQuery(9, {{"a", 12, 1}}, false).substr(12), std::string("\x01" "a\0\0\x0C\0\x01", 7));
}

TEST(MdnsNames, EscapedLabelsWrittenAndRead) {
  std::string buf;
  // The escaped dot belongs to the label, so "a.b" goes out as one label of 3 bytes, not as two
  // labels.
  writeName(buf, "a\\.b.local");
  EXPECT_EQ(buf, std::string("\x03" "a.b\x05" "local\0", 11));
  base::Result<NameRead> read = readName(buf, 0);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Name, "a\\.b.local");
  // Next is the offset just behind the name's closing zero, where the following field would start.
  EXPECT_EQ(read->Next, buf.size());
  // The dot and the backslash must both be escaped, or a party name holding them would not come
  // back whole as the first label.
  EXPECT_EQ(instanceLabel(dnsEscapeInstance("a.b\\c") + "._palimbrosa._tcp.local"), "a.b\\c");
  // A doubled backslash stands for one, and a lone backslash at the very end stands for itself.
  EXPECT_EQ(splitLabels("x\\\\y.z\\"), (std::vector<std::string>{"x\\y", "z\\"}));

  std::string umlauts;
  for (int i = 0; i < 32; ++i)
    umlauts += "ü";
  // A label holds at most 63 bytes (0x3F), so 70 letters are cut to 63. The empty name and "."
  // both come out as the closing zero alone.
  struct Case {
    std::string name;
    std::string wire;
  } cases[] = {
      {"", std::string(1, '\0')},
      {".", std::string(1, '\0')},
      {"local.", std::string("\x05" "local\0", 7)},
      // A zero length byte would end the name early, so an empty label is left out.
      {"._palimbrosa._tcp.local", std::string("\x0B_palimbrosa\x04_tcp\x05local\0", 24)},
      {"a..b", std::string("\x01" "a\x01" "b\0", 5)},
      {std::string(70, 'x'), "\x3F" + std::string(63, 'x') + '\0'},
      // 32 "ü" are 64 bytes: the label ends after the 31st, never inside the 32nd.
      {umlauts, "\x3E" + umlauts.substr(0, 62) + '\0'},
  };
  for (const Case& c : cases) {
    std::string out;
    writeName(out, c.name);
    // Compared as hex so that a failure shows the zeros and length bytes readably.
    EXPECT_EQ(Hex(out), Hex(c.wire)) << c.name;
  }
  // 16 characters of 4 bytes make 64. Since 63 would fall inside the last one, 15 are kept: 60
  // bytes, length byte 0x3C.
  std::string emoji;
  for (int i = 0; i < 16; ++i)
    emoji += "\xF0\x9F\x8E\xB5";
  std::string out;
  writeName(out, emoji);
  EXPECT_EQ(out, "\x3C" + emoji.substr(0, 60) + '\0');
}

// Case, outer blanks and dots, and the ending "local" make no difference, and a subtype in front
// of "_sub" counts as its parent type. The protocol does count: _udp is not _tcp.
TEST(MdnsNames, ServiceTypesMatch) {
  struct Case {
    const char* name;
    const char* type;
    bool match;
  } cases[] = {
      {"_palimbrosa._tcp.local.", "_palimbrosa._tcp", true},
      {"_PALIMBROSA._TCP.LOCAL", "_palimbrosa._tcp", true},
      {" ._palimbrosa._tcp.local. ", ".._palimbrosa._tcp.", true},
      {"_karaoke._sub._palimbrosa._tcp.local", "_palimbrosa._tcp", true},
      {"_palimbrosa._udp.local", "_palimbrosa._tcp", false},
      {"_other._tcp.local", "_palimbrosa._tcp", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TypeMatches(c.name, c.type), c.match) << c.name;
  EXPECT_EQ(NormType(" .._A.b.. "), "_a.b");
}

TEST(MdnsAnswer, FourRecordsReadBackByOurDecoder) {
  const std::string bytes =
      serviceAnswer(0, "Kitchen._palimbrosa._tcp.local", "_palimbrosa._tcp.local", "den.local",
                    42901, 120, IPBytes(16, 0x20), {});
  base::Result<dnsMessage> m = decodeMessage(bytes);
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_EQ(m->Answers.size(), 4u);
  EXPECT_EQ(m->Answers[0].Ptr, "Kitchen._palimbrosa._tcp.local");
  EXPECT_EQ(m->Answers[1].Target, "den.local");
  // Without strings the TXT data is a single zero byte, one empty string, because DNS does not
  // allow empty TXT data.
  EXPECT_EQ(m->Answers[2].Raw, std::string(1, '\0'));
  // The address given has 16 bytes, so it does not fit an A record. The record is still written,
  // with no data, and the answer keeps its four records.
  EXPECT_EQ(m->Answers[3].Raw, "");
  EXPECT_EQ(m->Answers[3].Type, kTypeA);

  // A TXT string past 255 bytes ends on a whole character too.
  std::string long_txt;
  // 150 characters of 2 bytes are 300. The limit of 255 falls inside the 128th, so 127 are kept,
  // 254 bytes, and the string after it must arrive unharmed.
  for (int i = 0; i < 150; ++i)
    long_txt += "é";
  m = decodeMessage(serviceAnswer(0, "K._p._tcp.local", "_p._tcp.local", "d.local", 1, 1,
                                  {10, 0, 0, 1}, {long_txt, "cb=1"}));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->Answers[2].Txt, (std::vector<std::string>{long_txt.substr(0, 254), "cb=1"}));
}

// The JSON that the independent library prints for a message.
wire::Object ReadByDnspython(const std::string& bytes) {
  Child py({kPython, kPeerScript, "read"});
  EXPECT_TRUE(py.started());
  py.write(Hex(bytes) + "\n");
  // Ends the script's input. Its output is then read to the end before wait(), because a child
  // blocked on a full pipe would never exit.
  py.closeInput();
  const std::string said = py.readAll();
  // The child's error output shares the pipe, so what it said includes the reason, such as a
  // missing module.
  EXPECT_EQ(py.wait(), 0) << said << "(python3-dnspython comes from scripts/setup.sh)";
  base::Result<wire::Object> o = wire::Decode(said);
  EXPECT_TRUE(o.ok()) << said;
  // On failure an empty object, so callers get their defaults (-1, "") and their own checks fail
  // too.
  return o.ok() ? *o : wire::Object{};
}

TEST(MdnsAnswer, AnIndependentReaderReadsOurAnswer) {
  // The party name has a dot, so it must be escaped before the service type is appended; otherwise
  // it would turn into two labels.
  const std::string party = dnsEscapeInstance("Den.PC");
  const wire::Object o = ReadByDnspython(serviceAnswer(
      7, party + "._palimbrosa._tcp.local", "_palimbrosa._tcp.local", "den-pc.local", 42901, 20,
      {10, 43, 0, 1}, {"app=palimbrosa", "ver=44", "cb=1"}));
  EXPECT_EQ(wire::OptInt(&o, "id", -1), 7);
  // The flags of a response with the authoritative bit, as mDNS responses carry them.
  EXPECT_EQ(wire::OptInt(&o, "flags", -1), 0x8400);
  const wire::List* answers = wire::OptArray(&o, "answers");
  ASSERT_TRUE(answers);
  std::vector<std::string> got;
  for (const wire::Value& a : *answers) {
    const wire::Object* r = a.ifObject();
    got.push_back(wire::OptString(r, "type", "") + " " + wire::OptString(r, "class", "") + " " +
                  wire::OptString(r, "ttl", "") + " " + wire::OptString(r, "name", ""));
  }
  // 32769 is 0x8001, class IN with the cache-flush bit. The PTR goes without it, since several
  // hosts share that name and one host's answer must not flush the others' records.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "PTR 1 20 _palimbrosa._tcp.local.",
                     "SRV 32769 20 Den\\.PC._palimbrosa._tcp.local.",
                     "TXT 32769 20 Den\\.PC._palimbrosa._tcp.local.",
                     "A 32769 20 den-pc.local.",
                 }));
  // The comparison above lets the test go on when it fails, so the size must be certain before the
  // four records are indexed.
  ASSERT_EQ(answers->size(), 4u);
  const wire::Object* ptr = (*answers)[0].ifObject();
  const wire::Object* srv = (*answers)[1].ifObject();
  const wire::Object* txt = (*answers)[2].ifObject();
  const wire::Object* a = (*answers)[3].ifObject();
  EXPECT_EQ(wire::OptString(ptr, "ptr", ""), "Den\\.PC._palimbrosa._tcp.local.");
  EXPECT_EQ(wire::OptInt(srv, "port", 0), 42901);
  EXPECT_EQ(wire::OptString(srv, "target", ""), "den-pc.local.");
  EXPECT_EQ(wire::OptString(txt, "txt", ""), R"(["app=palimbrosa","ver=44","cb=1"])");
  EXPECT_EQ(wire::OptString(a, "a", ""), "10.43.0.1");
}

TEST(MdnsAnswer, WeReadAnAnswerTheIndependentLibraryCompressed) {
  Child py({kPython, kPeerScript, "write"});
  ASSERT_TRUE(py.started());
  const std::optional<std::string> hex = py.readLine();
  // The status is checked before the line: if the script failed, the line is its error text and
  // not hex.
  ASSERT_EQ(py.wait(), 0) << hex.value_or("") << " (python3-dnspython comes from scripts/setup.sh)";
  ASSERT_TRUE(hex);
  const std::string bytes = Unhex(*hex);
  // A pointer's first byte is 0xC0 for offsets below 256. Without one in the message, the test
  // would say nothing about compression.
  ASSERT_NE(bytes.find('\xC0'), std::string::npos) << "no compression pointer in " << *hex;
  base::Result<dnsMessage> m = decodeMessage(bytes);
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_EQ(m->Answers.size(), 4u);
  const std::vector<dnsRecord>& r = m->Answers;
  EXPECT_EQ(r[0].Name, "_palimbrosa._tcp.local");
  EXPECT_EQ(r[0].Ptr, "Kitchen\\.Party._palimbrosa._tcp.local");
  // The text form keeps the label's dot escaped; instanceLabel gives back the name as a person
  // typed it.
  EXPECT_EQ(instanceLabel(r[0].Ptr), "Kitchen.Party");
  // The SRV's owner and the PTR's target stand at different places in the packet and must still
  // give the same text, as records are matched by it.
  EXPECT_EQ(r[1].Name, r[0].Ptr);
  EXPECT_EQ(r[1].Target, "den-pc.local");
  EXPECT_EQ(r[1].Port, 42901);
  EXPECT_EQ(r[2].Txt, (std::vector<std::string>{"app=palimbrosa", "ver=44"}));
  EXPECT_EQ(r[3].Name, "den-pc.local");
  EXPECT_EQ(r[3].IP, (IPBytes{10, 43, 0, 7}));
  EXPECT_EQ(r[3].TTL, 120u);
}

}  // namespace mdns_test
}  // namespace palimbrosa::discovery

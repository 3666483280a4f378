// The discovery port's text datagrams, the call-back request and the sweep's address list: what
// each parser reads and refuses, and what each builder writes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "discovery/datagrams.h"
#include "jrt/text.h"
#include "wire/codec.h"

namespace palimbrosa::discovery {
namespace datagrams_test {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// What a parser of the datagram's kind reads, in one line; "refused" when it refuses.
std::string Read(std::string_view text, std::string_view nonce = "ab") {
  // "BROX1|" fills bytes 0 to 5, so byte 6 is the kind letter. A letter outside the four, a
  // lower-case q included, is refused by this helper before a parser sees it.
  const char kind = text.size() > 6 ? text[6] : '?';
  switch (kind) {
    case 'Q':
      if (auto p = ParseProbe(text)) return *p;
      break;
    case 'A':
      if (auto r = ParseReply(text, nonce)) return r->Name + " @" + std::to_string(r->Port);
      break;
    case 'H':
      if (auto p = ParsePresence(text)) return p->Name + " / " + p->Model + " / " + p->Nonce;
      break;
    case 'I':
      if (auto i = ParseInvite(text, nonce))
        return i->Party + " @" + std::to_string(i->Port) + " by " + i->HostName;
      break;
  }
  return "refused";
}

TEST(TextDatagrams, EachParserReadsAndRefusesAsTheFormatSays) {
  const std::string emoji = "\xF0\x9F\x8E\xB5";  // two UTF-16 units, four bytes
  // 17 units around the name: 119 emoji and one letter make 256 units, 120 emoji 257.
  const std::string at256 = "BROX1|A|" + repeat(emoji, 119) + "x|42901|ab";
  // The limit of 256 counts UTF-16 units, not bytes: 17 + 119 x 2 + 1 = 256 is read although it is
  // far longer in bytes, and 17 + 120 x 2 = 257 is refused. The name that is read is cut to 32
  // units, which is 16 emoji.
  const std::string at257 = "BROX1|A|" + repeat(emoji, 120) + "|42901|ab";
  struct Case {
    // nonce is the one the asker sent; replies and invites must match it in full, apart from case,
    // while probes and presences ignore it. Nonces are reduced to lower-case hex digits, at most
    // 16, and one with none left is refused. An empty or blank name becomes a default, but an
    // empty model or host name stays empty.
    std::string text;
    std::string nonce;
    std::string want;
  } cases[] = {
      {"BROX1|Q|0123456789ABCDEF0123", "", "0123456789abcdef"},
      {"BROX1|Q|zz-9", "", "9"},
      {"BROX1|Q|xyz-!", "", "refused"},
      {"BROX1|Q|", "", "refused"},
      {"brox1|Q|ab", "", "refused"},
      {"BROX1|QQ|ab", "", "refused"},
      {"BROX1|q|ab", "", "refused"},
      {"BROX1|Q|ab|", "", "refused"},
      {"BROX1|Q|ab|c", "", "refused"},
      {"BROX1|A|Kitchen|42901|AB", "ab", "Kitchen @42901"},
      {"BROX1|A|Kitchen|42901|abc", "ab", "refused"},
      {"BROX1|A|Kitchen|0|ab", "ab", "refused"},
      {"BROX1|A|Kitchen|65536|ab", "ab", "refused"},
      {"BROX1|A|Kitchen|6a|ab", "ab", "refused"},
      {"BROX1|A|Kitchen|000080|ab", "ab", "refused"},
      {"BROX1|A|Kitchen||ab", "ab", "refused"},
      {"BROX1|A|Kitchen|080|ab", "ab", "Kitchen @80"},
      {"BROX1|A|Kitchen|65535|ab", "ab", "Kitchen @65535"},
      {"BROX1|A||42901|ab", "ab", "Party @42901"},
      {"BROX1|A| \t\xE2\x80\x8B |42901|ab", "ab", "Party @42901"},
      {at256, "ab", repeat(emoji, 16) + " @42901"},
      {at257, "ab", "refused"},
      {"BROX1|H||Pixel 8|ab", "", "Phone / Pixel 8 / ab"},
      {"BROX1|H|Ana||ab", "", "Ana /  / ab"},
      {"BROX1|H|Ana|Pixel|", "", "refused"},
      {"BROX1|I|Kitchen|42901|Den PC|AB", "ab", "Kitchen @42901 by Den PC"},
      {"BROX1|I||42901||ab", "ab", "Party @42901 by "},
      {"BROX1|I|Kitchen|42901|Den PC|", "", "refused"},
      {"BROX1|I|Kitchen|42901|Den PC|cd", "ab", "refused"},
      {"BROX1|I|Kitchen|99999|Den PC|ab", "ab", "refused"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Read(c.text, c.nonce), c.want) << c.text;
  // Seven fields, one more than the invite, the longest kind, has. Extra fields are refused, not
  // ignored.
  for (const char* kind : {"Q", "A", "H", "I"})
    EXPECT_EQ(Read(std::string("BROX1|") + kind + "|a|1|c|ab|ab"), "refused") << kind;
}

TEST(TextDatagrams, BuildersCleanEveryFieldTheyWrite) {
  // A "|" inside a field would shift the fields after it, so builders remove it from names.
  EXPECT_EQ(BuildReply("Kit|chen", 42901, "AB-cd"), "BROX1|A|Kitchen|42901|abcd");
  EXPECT_EQ(BuildPresence(" Ana|", "Pixel|8", "0123456789abcdef99"),
            "BROX1|H|Ana|Pixel8|0123456789abcdef");
  // The builder leaves an emptied party name empty; the default "Party" is filled in by the
  // reader.
  EXPECT_EQ(BuildInvite("|", 42901, "Den\nPC", "ab"), "BROX1|I||42901|Den PC|ab");
  // A probe of capitals: the answer carries its nonce in lower case and the asker reads it.
  const std::optional<std::string> nonce = ParseProbe("BROX1|Q|0123456789ABCDEF0123");
  ASSERT_TRUE(nonce);
  // ü is two bytes but one unit, so 32 of the 40 remain: the cut counts characters here, not
  // bytes.
  const std::string reply = BuildReply(repeat("ü", 40), 42901, *nonce);
  EXPECT_EQ(reply, "BROX1|A|" + repeat("ü", 32) + "|42901|0123456789abcdef");
  EXPECT_EQ(Read(reply, *nonce), repeat("ü", 32) + " @42901");
  EXPECT_EQ(Read(BuildPresence("Ana", "", "ff")), "Ana /  / ff");
  EXPECT_EQ(Read(BuildInvite("Kitchen", 80, "Den", "ab")), "Kitchen @80 by Den");
}

TEST(TextDatagrams, NamesAndNonces) {
  EXPECT_EQ(reportName("a|b"), "ab");
  EXPECT_EQ(reportName(" |\t"), "Party");
  EXPECT_EQ(jrt::Len(reportName(repeat("x", 80))), 64);
  // Non-hex characters drop out first and the cut to 16 comes after: 0, 9, a, F give "09af", and
  // twelve more digits follow.
  EXPECT_EQ(SanitizeNonce("Zz0-9aF\xC3\xA9g123456789abcdef"), "09af123456789abc");
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const std::string n = newNonce();
    ASSERT_EQ(n.size(), 16u);
    // A new nonce must pass the sanitizer unchanged; otherwise the echoed one would not equal the
    // one that was sent.
    EXPECT_EQ(SanitizeNonce(n), n);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 4u) << "nonces repeat";
}

DialMe sample() {
  // Filled by position: id, name, host, party, to, port, n. Reordering the struct would swap
  // strings without a compile error.
  return DialMe{"pc-0011223344556677", "Ana", "pc-8899aabbccddeeff", "Kitchen",
                "10.0.0.2:42901",      40001, 7};
}

wire::Object sampleObject() {
  // Starts from the builder's own bytes, so each case below changes one key of a request that is
  // otherwise accepted.
  base::Result<wire::Object> o = wire::Decode(BuildDialMe(sample()));
  EXPECT_TRUE(o.ok());
  return o.ok() ? *o : wire::Object{};
}

TEST(DialMeRequest, ParsingRefusesWhatTheHostMustNotDial) {
  struct Case {
    const char* key;
    wire::Value value;  // null: the key is left out
    bool ok;
  } cases[] = {
      {"to", "10.0.0.2:042901", false},
      {"to", "10.0.0.2:0", false},
      {"to", "8.8.8.8:42901", false},
      {"to", "host.lan:42901", false},
      {"to", "10.0.0:1", false},
      {"to", "10.0.00.2:42901", false},
      {"to", "[192.168.100.200]:42901", false},
      {"to", "192.168.100.200:42901", true},
      {"to", "[10.0.0.2]:42901", true},
      {"to", "10.0.0.2:1", true},
      {"n", 0, false},
      {"n", 1001, false},
      {"n", 1000, true},
      {"n", "7", true},
      {"port", 0, false},
      {"port", 65536, false},
      {"port", "40001", true},
      {"port", "port", false},
      {"id", "   ", false},
      {"id", nullptr, false},
      {"host", nullptr, true},
      {"type", "dialme2", false},
  };
  for (const Case& c : cases) {
    wire::Object o = sampleObject();
    if (c.value.isNull()) {
      // Removes the key, so the parser meets a missing field and not a JSON null.
      o.erase(c.key);
    } else {
      o[c.key] = c.value;
    }
    std::optional<DialMe> d = ParseDialMe(wire::Encode(o));
    EXPECT_EQ(d.has_value(), c.ok) << wire::Encode(o);
  }
  const std::optional<DialMe> numeric = ParseDialMe(
      R"({"id":"a","n":"12","port":"4000","to":"10.0.0.2:42901","type":"dialme"})");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->Port, 4000);
  EXPECT_EQ(numeric->N, 12);
  EXPECT_EQ(numeric->Host, "");

  // Bytes: 2 to 512, the first "{".
  wire::Object padded = sampleObject();
  padded["pad"] = "";
  // Measured with an empty pad, so each x adds one byte and the two sizes land exactly on 512 and
  // 513.
  const size_t base = wire::Encode(padded).size();
  padded["pad"] = std::string(512 - base, 'x');
  EXPECT_TRUE(ParseDialMe(wire::Encode(padded)));
  padded["pad"] = std::string(513 - base, 'x');
  EXPECT_FALSE(ParseDialMe(wire::Encode(padded)));
  EXPECT_FALSE(ParseDialMe(" " + wire::Encode(sampleObject())));
  EXPECT_FALSE(ParseDialMe("{"));
  EXPECT_FALSE(ParseDialMe("[1]"));
}

TEST(DialMeRequest, BuiltThenParsedComesBack) {
  EXPECT_EQ(BuildDialMe(sample()),
            R"({"host":"pc-8899aabbccddeeff","id":"pc-0011223344556677","n":7,"name":"Ana",)"
            R"("party":"Kitchen","port":40001,"to":"10.0.0.2:42901","type":"dialme"})");
  EXPECT_EQ(ParseDialMe(BuildDialMe(sample())), sample());
  DialMe noHost = sample();
  // A blank host is left out of the JSON altogether, which the parser reads back as an empty host.
  noHost.Host = "  ";
  EXPECT_EQ(BuildDialMe(noHost).find("host"), std::string::npos);
}

TEST(DialMeRequest, ALongRequestLosesTheNamesNeverItsIds) {
  // The fallback text tells a key that is gone from one that was blanked to "".
  auto field = [](const std::string& bytes, const char* key) {
    base::Result<wire::Object> o = wire::Decode(bytes);
    return o.ok() ? wire::OptString(&*o, key, "<absent>") : "<not JSON>";
  };
  DialMe d = sample();
  // With these lengths the JSON is 281 bytes, over the target of 256. Blanking the 32-letter party
  // gives 249, so the name can stay.
  d.Id = repeat("i", 64);
  d.Host = repeat("h", 64);
  d.Name = repeat("n", 24);
  d.Party = repeat("p", 32);
  std::string bytes = BuildDialMe(d);
  EXPECT_LE(bytes.size(), 256u);
  EXPECT_EQ(field(bytes, "party"), "");
  EXPECT_EQ(field(bytes, "name"), d.Name);

  // The same counts in two-byte letters: without the party it is still 273 bytes, so the name goes
  // too and 225 remain. The party is given up first, then the name.
  d.Name = repeat("ü", 24);
  d.Party = repeat("ü", 32);
  bytes = BuildDialMe(d);
  EXPECT_LE(bytes.size(), 256u);
  EXPECT_EQ(field(bytes, "party"), "");
  EXPECT_EQ(field(bytes, "name"), "");
  EXPECT_EQ(field(bytes, "id"), d.Id);
  EXPECT_EQ(field(bytes, "host"), d.Host);

  // Past what blanking can do, the bytes go as they are, ids whole.
  d.Id = repeat("\xF0\x9F\x8E\xB5", 32);
  d.Host = d.Id;
  // Each id is now 128 bytes, so even with both names blank the JSON has 353. It is sent too long
  // because a shortened id would no longer match its owner.
  bytes = BuildDialMe(d);
  EXPECT_GT(bytes.size(), 256u);
  EXPECT_EQ(field(bytes, "id"), d.Id);
  EXPECT_EQ(field(bytes, "host"), d.Host);
}

TEST(DialMeRequest, ToSplitsAndJoins) {
  std::optional<HostPort> hp = SplitDialMeTo("[10.0.0.2]:42901");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->Host, "10.0.0.2");
  EXPECT_EQ(hp->Port, 42901);
  EXPECT_EQ(DialMeTo("10.0.0.2", 42901), "10.0.0.2:42901");
  // An IPv6 address holds colons itself, so brackets mark where the port begins.
  EXPECT_EQ(DialMeTo("fe80::1", 42901), "[fe80::1]:42901");
}

std::string ends(const std::vector<std::string>& list) {
  if (list.empty()) return "empty";
  // Reads list[1], so a list that is not empty must have at least two entries.
  return std::to_string(list.size()) + ": " + list.front() + ", " + list[1] + " … " + list.back();
}

TEST(Sweep, TheGatewayFirstThenTheRestOfTheSlash24) {
  const IPBytes own23{192, 168, 1, 23}, own10{192, 168, 1, 10};
  EXPECT_EQ(ends(SweepTargets(own23, {192, 168, 1, 1})),
            "253: 192.168.1.1, 192.168.1.2 … 192.168.1.254");
  EXPECT_EQ(ends(SweepTargets(own10, {192, 168, 1, 254})),
            "253: 192.168.1.254, 192.168.1.1 … 192.168.1.253");
  EXPECT_EQ(ends(SweepTargets(own23, {192, 168, 7, 1})),
            "253: 192.168.1.1, 192.168.1.2 … 192.168.1.254");
  EXPECT_EQ(ends(SweepTargets(own23, {})), "253: 192.168.1.1, 192.168.1.2 … 192.168.1.254");
  IPBytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10;
  mapped[15] = 5;
  EXPECT_EQ(ends(SweepTargets(mapped, {10, 0, 0, 9})), "253: 10.0.0.9, 10.0.0.1 … 10.0.0.254");
  EXPECT_EQ(ends(SweepTargets(IPBytes(16, 1), {192, 168, 1, 1})), "empty");

  const std::vector<std::string> list = SweepTargets(own23, {192, 168, 1, 1});
  // A set of the same size means no address comes twice, so the gateway moved to the front is not
  // listed again in its usual place.
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), 253u);
  EXPECT_EQ(std::count(list.begin(), list.end(), "192.168.1.23"), 0);
  // The first octet goes in the lowest byte: 10 becomes 0x0A at the bottom and the final 1 becomes
  // 0x01 at the top.
  EXPECT_EQ(toLE({10, 0, 0, 1}), 0x0100000Au);
  EXPECT_EQ(IP4(0x0100000A), "10.0.0.1");
  EXPECT_FALSE(toLE({10, 0, 1}));
}

}  // namespace datagrams_test
}  // namespace palimbrosa::discovery

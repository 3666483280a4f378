// Long random runs over every reader of discovery input: mutated real datagrams and random bytes.
// Nothing may crash or trip the sanitizers; what is accepted must be clean. Bounded to finish in
// seconds under the sanitizers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "discovery/datagrams.h"
#include "discovery/mdns.h"
#include "hex.h"
#include "jrt/text.h"
#include "../mutate.h"

namespace palimbrosa::discovery {
namespace fuzz_test {

// Builds inputs by mutating well-formed seeds or drawing random bytes, hands them to the text,
// call-back and mDNS parsers, and checks the fields of whatever they accept. Each test seeds its
// own generator with a constant, so a failing input comes up again on the next run. Each also
// counts the inputs that parsed and demands a minimum, because a parser that refused everything
// would otherwise pass.
constexpr std::string_view kNonce = "0123456789abcdef";

// Fragments for the edges of the grammars: the field separator, the numbers 0 and 65535 around the
// port limits, JSON punctuation, and \xC0\x0C, a DNS compression pointer to offset 12, just behind
// the header.
const char* const kPieces[] = {"|",   "||",  "BROX1", "Q",          "A",  "\xff", "\xF0\x9F\x8E\xB5",
                               "\xe2\x80\x8b",  "0",   "65535", "{",  "}",  "\"",   "\xC0",
                               "\xC0\x0C",      "\x3F", "\0",   "\\", ".", "\x01"};

// The shared edits, with this reader's own pieces.
std::string Mutate(const std::string& s, std::mt19937& rng) {
  return palimbrosa::testing::Mutate(s, rng, kPieces);
}

// The length runs from 0 to max - 1, so 300 gives at most 299 bytes and an empty string is
// possible. max must not be 0, since the remainder would be undefined.
std::string RandomBytes(std::mt19937& rng, size_t max) {
  std::string s(rng() % max, '\0');
  for (char& c : s)
    c = static_cast<char>(rng());
  return s;
}

// A mutant of one seed now and then, else random bytes.
template <size_t N>
std::string Input(const std::string (&seeds)[N], std::mt19937& rng, size_t maxRandom) {
  // One draw in four gives random bytes and the other three a mutant, since random bytes alone
  // would seldom get past a parser's first checks.
  return rng() % 4 == 3 ? RandomBytes(rng, maxRandom) : Mutate(seeds[rng() % N], rng);
}

bool CleanNonce(const std::string& n) {
  // The empty string needs its own test: find_first_not_of returns npos for it, as it does for
  // pure lower-case hex.
  return !n.empty() && n.size() <= 16 &&
         n.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool CleanName(const std::string& n, int units) {
  return n.find('|') == std::string::npos && jrt::Len(n) <= units;
}

TEST(DiscoveryFuzz, TextDatagramsNeverCrashAndWhatIsReadIsClean) {
  const std::string seeds[] = {
      "BROX1|Q|" + std::string(kNonce),
      BuildReply("Kitchen \xF0\x9F\x8E\xB5", 42901, kNonce),
      BuildPresence("Ana", "Pixel 8", kNonce),
      BuildInvite("Kitchen", 42901, "Den PC", kNonce),
  };
  std::mt19937 rng(11);
  int accepted = 0;
  // Stopping at the first failure keeps one broken rule from printing thousands of messages.
  for (int i = 0; i < 40000 && !HasFailure(); ++i) {
    std::string bytes = Input(seeds, rng, 300);
    if (bytes.empty() || bytes.size() > kMaxTextDatagram) continue;
    const std::string text = jrt::DecodeUTF8(bytes);
    // All four parsers see each text, whichever seed it came from, so one kind of datagram is also
    // tried on the readers of the others.
    if (auto n = ParseProbe(text)) {
      ++accepted;
      EXPECT_TRUE(CleanNonce(*n)) << text;
    }
    if (auto r = ParseReply(text, kNonce)) {
      ++accepted;
      EXPECT_TRUE(CleanName(r->Name, 32) && r->Port >= 1 && r->Port <= 65535) << text;
    }
    if (auto p = ParsePresence(text)) {
      ++accepted;
      EXPECT_TRUE(CleanName(p->Name, 32) && CleanName(p->Model, 32) && CleanNonce(p->Nonce))
          << text;
    }
    if (auto v = ParseInvite(text, kNonce)) {
      ++accepted;
      EXPECT_TRUE(CleanName(v->Party, 32) && CleanName(v->HostName, 32) && v->Port >= 1 &&
                  v->Port <= 65535)
          << text;
    }
  }
  EXPECT_GT(accepted, 1000) << "the mutants hardly reach the parsers' later steps";
}

TEST(DiscoveryFuzz, CallBackRequestsNeverCrashAndWhatIsReadIsClean) {
  DialMe d{"pc-0011223344556677", "Ana \xF0\x9F\x8E\xB5", "pc-8899aabbccddeeff", "Kitchen",
           "10.0.0.2:42901",      40001,                 7};
  // The hand-written second seed has n and port as strings, a bracketed address, and no name, host
  // or party.
  const std::string seeds[] = {BuildDialMe(d),
                               R"({"id":"a","n":"12","port":"4000","to":"[10.0.0.2]:42901","type":"dialme"})"};
  std::mt19937 rng(12);
  int accepted = 0;
  for (int i = 0; i < 20000 && !HasFailure(); ++i) {
    const std::string bytes = Input(seeds, rng, 600);
    std::optional<DialMe> got = ParseDialMe(bytes);
    if (!got) continue;
    ++accepted;
    EXPECT_TRUE(!got->Id.empty() && jrt::Len(got->Id) <= 64 && jrt::Len(got->Host) <= 64 &&
                jrt::Len(got->Name) <= 24 && jrt::Len(got->Party) <= 32 && got->Port >= 1 &&
                got->Port <= 65535 && got->N >= 1 && got->N <= 1000 &&
                SplitDialMeTo(got->To).has_value())
        << bytes;
  }
  EXPECT_GT(accepted, 500) << "the mutants hardly reach the reader's later steps";
}

TEST(DiscoveryFuzz, MdnsMessagesNeverCrashAndFailWithOneOfFourErrors) {
  const std::string seeds[] = {
      serviceAnswer(7, "Den\\.PC._palimbrosa._tcp.local", "_palimbrosa._tcp.local",
                    "den-pc.local", 42901, 120, {10, 43, 0, 1}, {"app=palimbrosa", "ver=44"}),
      encodeQuery(0, {{"_palimbrosa._tcp.local", kTypePTR, 1}, {"x.local", kTypeA, 0x8001}},
                  false),
      // An answer with compression pointers, as the independent library writes one.
      testing::Unhex(
          "1092840000000004000000000b5f70616c696d62726f7361045f746370056c6f63616c00000c000100"
          "00007800100d4b69746368656e2e5061727479c00cc02e0021000100000078000f00000000a79506"
          "64656e2d7063c01dc02e001000010000007800160e6170703d70616c696d62726f7361067665723d"
          "3434c050000100010000007800040a2b0007"),
  };
  std::mt19937 rng(13);
  int decoded = 0;
  for (int i = 0; i < 40000 && !HasFailure(); ++i) {
    const std::string bytes = Input(seeds, rng, 200);
    // Empty input is not skipped here, so the decoder has to cope with it as well.
    base::Result<dnsMessage> m = decodeMessage(bytes);
    if (m.ok()) {
      ++decoded;
      // Compression lets a two-byte pointer stand for a long name, so owner, PTR and SRV names of
      // all sections are summed and held to 8 times the input: 100 bytes may yield 800 bytes of
      // names at most.
      size_t text = 0;
      for (const dnsQuestion& q : m->Questions)
        text += q.Name.size();
      for (const auto* section : {&m->Answers, &m->Authority, &m->Extra})
        for (const dnsRecord& r : *section)
          text += r.Name.size() + r.Ptr.size() + r.Target.size();
      EXPECT_LE(text, 8 * bytes.size()) << "names may not expand a message beyond the bound";
      continue;
    }
    const std::string& e = m.error();
    EXPECT_TRUE(e == kShortPacket || e == kBadPointer || e == kNameTooLong ||
                e == kTooManyRecords)
        << e;
  }
  EXPECT_GT(decoded, 1000) << "the mutants hardly reach the records";
}

}  // namespace fuzz_test
}  // namespace palimbrosa::discovery

// Long random runs over the responder's datagram and mDNS handling and the mDNS answer book, fed
// mutants of real traffic: nothing may crash or trip the sanitizers, and the book stays bounded.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "discovery/advertiser.h"
#include "discovery/mdns.h"
#include "discovery/mdnsbook.h"
#include "mono/mono.h"

namespace palimbrosa::discovery {
namespace responder_fuzz_test {

// Applies one to four random edits, each to the result of the one before, so a single mutant can
// be overwritten, lengthened and cut at once.
std::string mutate(std::string s, std::mt19937& rng) {
  for (int e = 0, n = 1 + rng() % 4; e < n; ++e) {
    // The position runs from 0 to the size inclusive. The end is a legal place to insert, erase or
    // resize, but not to overwrite, hence the check in case 0.
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(at, std::string(1 + rng() % 3, static_cast<char>(rng())));
        break;
      case 2:
        // Removes 0 to 7 bytes; erase stops at the end of the string when fewer remain.
        s.erase(at, rng() % 8);
        break;
      default:
        // The position never exceeds the size, so this only truncates, down to an empty string at
        // 0.
        s.resize(at);
    }
  }
  return s;
}

TEST(ResponderFuzz, DatagramsMdnsMessagesAndTheBookSurviveMutants) {
  mono::Manual clock;
  Advertiser adv("Kitchen", 42901,
                 AdvertiserHooks{[&] { return clock.NowMs(); }, true,
                                 [](std::string_view ip) { return ip == "127.0.0.1"; }});
  // Port 0 lets the system pick a free port, so the test does not collide with another listener.
  ASSERT_TRUE(adv.start("127.0.0.1:0", false).first);
  adv.SetDialMe("pc-host", [](const DialMe&, const std::string&) {});
  DialMe d{"pc-m", "Ann", "pc-host", "Kitchen", "127.0.0.1:42901", 50000, 1};
  const std::string datagrams[] = {"BROX1|Q|0011223344556677", BuildPresence("Ann", "Pixel", "ab"),
                                   BuildDialMe(d), BuildInvite("Fun", 42901, "Bo", "ab")};
  const std::string messages[] = {
      encodeQuery(0, {{"_palimbrosa._tcp.local", kTypePTR, kClassIN}}, true),
      serviceAnswer(0, "Kitchen._palimbrosa._tcp.local", "_palimbrosa._tcp.local", "den.local",
                    42901, 20, {10, 0, 0, 2}, {"app=palimbrosa", "ver=44", "cb=1"})};
  // The fixed seed repeats the same mutants from run to run, so a failure can be reproduced.
  std::mt19937 rng(42);
  mdnsBook book;
  Net lan;
  lan.OwnIP = {127, 0, 0, 1};
  lan.Mask = {255, 0, 0, 0};
  for (int i = 0; i < 60000; i++) {
    // Steps of 0 to 49 ms add up to roughly 24 minutes of clock time over 60000 rounds, without
    // any real waiting.
    clock.Advance(rng() % 50);
    const UdpAddr from{{127, 0, 0, static_cast<uint8_t>(rng())}, static_cast<int>(rng() % 65536)};
    adv.onDatagram(mutate(datagrams[rng() % std::size(datagrams)], rng), from,
                   [](std::string_view) {});
    const std::string msg = mutate(messages[rng() % std::size(messages)], rng);
    adv.onMdns(msg, from, lan);
    // The advertiser gets the raw bytes, while the book gets only what still decodes.
    if (auto m = decodeMessage(msg); m.ok()) {
      book.take(*m);
      book.each([](const std::string&, const IPv4&, int port) { EXPECT_GT(port, 0); });
    }
  }
  EXPECT_LE(book.instances(), kBookInstances);
  EXPECT_LE(adv.IdlePhones().size(), 32u);
}

}  // namespace responder_fuzz_test
}  // namespace palimbrosa::discovery

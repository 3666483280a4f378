// The voice's road across network namespaces on one bridge, as the party runs it: the relay on
// 10.42.0.1, the singer's sender on .2 pushing a 440 Hz tone in 10 ms blocks at real pace, two
// listeners on .3 and .4, with 20 ms of delay (10 ms of jitter) on the singer's and listeners'
// links. One machine, so party time is MonoMs everywhere and a capture time can be compared
// with the instant its sound is handed to the renderer. tcpdump on the relay's link shows what
// went over the wire; sockets of a stranger on .4 try the ways in that only members and the
// singer may use.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <numbers>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// No program is started: the voice objects run inside this test.
#define PALIMBROSA_DRIVER "/bin/false"
#include "../netns_thread.h"
#include "../party_e2e/lab.h"
#include "udppeer.h"
#include "voice/frame.h"
#include "voice/hash.h"
#include "voice/listener.h"
#include "voice/relay.h"
#include "voice/sender.h"
#include "voiceroad.h"

namespace palimbrosa::voice {
namespace voicewire_test {

using palimbrosa::testing::RunInNetns;
using road::chunkError;
using road::toneAt;
using udptest::UdpPeer;

// 1.5 s of a quiet room before the tone: the gate learns it, and the listeners take the party's
// delay in the pause.
constexpr int kLeadBlocks = 150;
constexpr int kJoinBlock = 30;    // .4 joins the party and listens from here
constexpr int kToneBlocks = 500;  // 5 s of tone
const std::string kRelayAt = "10.42.0.1:42903";

// The target delay of a need: need + 10 rounded up to 10 ms, at least 30.
int64_t targetOf(int64_t need) {
  const int64_t q = (need + 10 + 9) / 10;
  return std::min<int64_t>(q < 3 ? 30 : q * 10, 400);
}

struct Ear {
  std::shared_ptr<Listener> l;
  std::mutex mu;
  std::vector<Chunk> chunks;  // under mu
};

TEST(VoiceWireE2E, TheTonePlaysOnePartyDelayAfterCaptureOnEveryListener) {
  e2e::Lab lab(4);
  ASSERT_TRUE(lab.ok());
  // The links' delay and jitter where the kernel has netem; a kernel without it still carries
  // the road, only more evenly.
  bool jitter = true;
  for (int i = 2; i <= 4; ++i)
    jitter = jitter && lab.in(i, "tc qdisc add dev " + lab.link(i) + " root netem delay 20ms 10ms");
  if (!jitter) std::fprintf(stderr, "(no netem in this kernel: the links carry no added delay)\n");
  char capDir[] = "/tmp/palimbrosa-voicecap-XXXXXX";
  ASSERT_NE(mkdtemp(capDir), nullptr);
  const std::string cap = std::string(capDir) + "/relay.pcap";
  const std::string pidFile = std::string(capDir) + "/pid";
  ASSERT_EQ(std::system(("ip netns exec " + lab.ns(1) + " tcpdump -U -n -i " + lab.link(1) +
                         " -w " + cap + " udp port 42903 >/dev/null 2>&1 & echo $! > " + pidFile)
                            .c_str()),
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));

  std::mutex mu;
  std::set<std::string> members{"10.42.0.2", "10.42.0.3"};  // .4 joins later; under mu
  std::vector<PartyDelayChange> changes;                    // under mu
  std::vector<std::string> relayLines;                      // under mu
  Ear ear3, ear4;
  std::shared_ptr<Relay> relay;
  RunInNetns(lab.ns(1), [&] {
    RelayConfig c;
    c.Addr = kRelayAt;
    c.PollMs = 200;
    c.Trusted = [] { return std::vector<std::string>{"pc-ear3", "pc-ear4"}; };
    c.Member = [&](const std::string& ip, int32_t) {
      std::lock_guard lock(mu);
      return members.contains(ip);
    };
    c.OnLine = [&](const std::string& l) {
      std::lock_guard lock(mu);
      relayLines.push_back(l);
    };
    c.OnPartyDelay = [&](const PartyDelayChange& ch) {
      {
        std::lock_guard lock(mu);
        changes.push_back(ch);
      }
      // What the karaoke state carries to every member's listener.
      for (Ear* e : {&ear3, &ear4})
        if (e->l) e->l->SetPartyDelayAt(ch.DelayMs, ch.AtMs);
    };
    relay = NewRelay(c);
    ASSERT_TRUE(relay->Start().ok());
    relay->SetSinger("pc-singer", "10.42.0.2");
  });
  auto startEar = [&](Ear& e, int ns, const std::string& id) {
    RunInNetns(lab.ns(ns), [&] {
      ListenerConfig c;
      c.MyID = id;
      c.RelayAddr = kRelayAt;
      c.OnChunk = [&e](const Chunk& ch) {
        std::lock_guard lock(e.mu);
        e.chunks.push_back(ch);
      };
      e.l = NewListener(c);
      ASSERT_TRUE(e.l->Start().ok());
      // The party's delay as the karaoke state brings it to a newcomer.
      e.l->SetPartyDelayAt(relay->PartyDelayMs(), 0);
    });
  };
  startEar(ear3, 3, "pc-ear3");

  // A stranger on .4, not yet a member, asks for the voice.
  std::unique_ptr<UdpPeer> stranger;
  RunInNetns(lab.ns(4), [&] { stranger = std::make_unique<UdpPeer>("10.42.0.4"); });
  stranger->SendTo(Hello(HashID("pc-stranger"), 0), kRelayAt);

  std::shared_ptr<Sender> sender;
  RunInNetns(lab.ns(2), [&] {
    SenderConfig c;
    c.SingerID = "pc-singer";
    c.RelayAddr = kRelayAt;
    base::Result<std::shared_ptr<Sender>> made = NewSender(c);
    ASSERT_TRUE(made.ok()) << made.error();
    sender = *made;
  });

  // The singer captures in 10 ms blocks, each handed over as it ends, stamped with its start.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> hiss(-90, 90);
  // The first block's capture starts on the party's 10 ms grid, as the listeners' slots do.
  const int64_t t0 = (MonoMs() + 29) / 10 * 10;
  const int64_t toneFrom = t0 + 10 * kLeadBlocks;
  std::vector<int16_t> block(kFrameSamples);
  for (int k = 0; k < kLeadBlocks + kToneBlocks; ++k) {
    const int64_t captured = t0 + 10 * k;
    for (int i = 0; i < kFrameSamples; ++i)
      block[i] = k < kLeadBlocks
                     ? static_cast<int16_t>(hiss(rng))
                     : static_cast<int16_t>(std::lround(
                           3000 * toneAt(static_cast<double>(captured) + i / 16.0, t0)));
    while (MonoMs() < captured + 10)
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    ASSERT_TRUE(sender->Push(block, captured).ok());
    if (k == kJoinBlock) {
      // .4 becomes a member and listens too; as a stranger it heard nothing.
      EXPECT_TRUE(stranger->Next(10).empty()) << "a stranger's hello got the voice";
      {
        std::lock_guard lock(mu);
        members.insert("10.42.0.4");
      }
      startEar(ear4, 4, "pc-ear4");
    }
    if (k == kLeadBlocks + 100) {
      // .4 sings in the singer's name from its own address.
      AdpcmState forged;
      for (int i = 0; i < 20; ++i)
        stranger->SendTo(PackFrame(i, captured, HashID("pc-singer"), false, {}, forged), kRelayAt);
    }
  }
  sender->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));

  // Frames straight to .3 from .4: a listener plays only what its relay sends.
  const int64_t before = ear3.l->Stats().FramesIn;
  const std::string ear3At = ear3.l->LocalAddr();
  AdpcmState st;
  for (int i = 0; i < 20; ++i)
    stranger->SendTo(PackFrame(i, MonoMs(), HashID("pc-singer"), false, {}, st), ear3At);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ear3.l->Stats().FramesIn, before) << "frames from .4 reached the listener on .3";
  EXPECT_LE(before, sender->FramesSent()) << "the forged frames reached .3 through the relay";
  EXPECT_EQ(relay->Counts().Refused, 20);
  ear3.l->Stop();
  ear4.l->Stop();
  relay->Stop();
  kill(std::stoi([&] {
         std::ifstream f(pidFile);
         std::string s;
         f >> s;
         return s;
       }()),
       SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The party voice delay followed the listeners' needs, each change saying so.
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(changes.empty());
    for (const PartyDelayChange& ch : changes) {
      if (ch.DelayMs > ch.WasMs) {
        EXPECT_EQ(ch.DelayMs, targetOf(ch.NeedMs)) << ch.NeedMs;
      }
    }
    bool refusedSaid = false;
    for (const std::string& l : relayLines)
      refusedSaid =
          refusedSaid || l.find(", 20 frames from another address refused") != std::string::npos;
    EXPECT_TRUE(refusedSaid);
  }
  const int64_t partyDelay = changes.back().DelayMs;

  // Each listener heard the tone at capture + the party voice delay, within a millisecond.
  for (Ear* e : {&ear3, &ear4}) {
    std::lock_guard lock(e->mu);
    std::vector<double> errors;
    int atParty = 0;
    for (const Chunk& c : e->chunks) {
      if (!c.Voice ||
          c.AtMs - static_cast<double>(c.DelayMs) < static_cast<double>(toneFrom) + 1500)
        continue;
      atParty += c.DelayMs == partyDelay;
      if (const double err = chunkError(c, t0); !std::isnan(err)) errors.push_back(err);
    }
    ASSERT_GT(errors.size(), 100u);
    std::sort(errors.begin(), errors.end());
    EXPECT_LE(std::abs(errors[errors.size() / 2]), 1.0);
    EXPECT_LE(std::abs(errors[errors.size() * 95 / 100]), 1.0);
    EXPECT_LE(std::abs(errors[errors.size() * 5 / 100]), 1.0);
    EXPECT_GT(atParty, 100) << "chunks played with the party's delay " << partyDelay;
  }

  // On the wire: the relay's datagrams carry the voice mark, voice frames are 97 bytes, and
  // nothing goes back to the singer or to the stranger's hello.
  FILE* p = popen(("tcpdump -r " + cap + " -n -v 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
    text.append(buf, n);
  pclose(p);
  std::istringstream lines(text);
  std::string head, body;
  int fromRelay = 0, voiceFrames = 0, unmarked = 0, toSinger = 0, toStranger = 0;
  const std::string strangerAt = stranger->Addr().Text();
  const std::string strangerDump = "10.42.0.4." + strangerAt.substr(strangerAt.find(':') + 1) + ":";
  while (std::getline(lines, head) && std::getline(lines, body)) {
    if (body.find("10.42.0.1.42903 >") == std::string::npos) continue;
    fromRelay++;
    unmarked += head.find("tos 0xb8") == std::string::npos;
    voiceFrames += body.find("length 97") != std::string::npos;
    toSinger += body.find("> 10.42.0.2.") != std::string::npos;
    toStranger += body.find("> " + strangerDump) != std::string::npos;
  }
  EXPECT_GT(fromRelay, 500);
  EXPECT_GT(voiceFrames, 400);
  EXPECT_EQ(unmarked, 0);
  EXPECT_EQ(toSinger, 0);
  EXPECT_EQ(toStranger, 0);
  std::filesystem::remove_all(capDir);
}

}  // namespace voicewire_test
}  // namespace palimbrosa::voice

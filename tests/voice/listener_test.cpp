// The voice listener driven by hand clocks: frames handed in as the host's relay hands them, the
// pump called as the renderer calls it, so every grid restart, chunk, gain and callback shows
// exactly. Hellos and the relay's address are seen by a fake relay on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "udppeer.h"
#include "voice/frame.h"
#include "voice/hash.h"
#include "voice/listener.h"
#include "voice/udp.h"

namespace palimbrosa::voice {
namespace listener_test {

constexpr int32_t kSinger = 0x1A47E90B;

// A frame of 160 samples of value, or silence; the probe mark as a phone sets it.
std::vector<uint8_t> frameOf(int64_t seq, int64_t stamp, bool voice, int16_t value = 1000,
                             bool probe = false) {
  std::vector<int16_t> pcm(kFrameSamples, value);
  AdpcmState st;
  std::vector<uint8_t> f = PackFrame(seq, stamp, kSinger, voice, pcm, st);
  if (probe) f[3] |= kFlagProbe;
  return f;
}

// A listener on the host (frames in-process) with hand clocks and no pump task.
struct Scene {
  std::atomic<int64_t> partyMs{123457};
  std::atomic<int64_t> monoMs{5000};
  std::vector<Chunk> chunks;
  std::vector<std::string> lines;
  std::vector<bool> active;
  std::shared_ptr<Listener> l;
  int64_t seq = 0;

  explicit Scene(int outRate = 0, bool noLookahead = false, double gain = 1.0) {
    ListenerConfig c;
    c.MyID = "pc-listener";
    c.Party = [this] { return partyMs.load(); };
    c.Mono = [this] { return monoMs.load(); };
    c.OutRate = outRate;
    c.PumpMs = -1;
    c.NoLookahead = noLookahead;
    c.OnChunk = [this](const Chunk& ch) { chunks.push_back(ch); };
    c.OnLine = [this](const std::string& s) { lines.push_back(s); };
    c.OnVoiceActive = [this](bool on) { active.push_back(on); };
    l = NewListener(c);
    l->SetGain(gain);
    EXPECT_TRUE(l->Start().ok());
  }

  // Party and mono time move on by ms in 10 ms steps; each step a frame captured lateMs ago
  // arrives (when voice or silence is asked) and the renderer pumps.
  void Play(int64_t ms, int frames = 1, int64_t lateMs = 0, int16_t value = 1000,
            bool probe = false) {
    for (int64_t t = 0; t < ms; t += 10) {
      partyMs += 10;
      monoMs += 10;
      if (frames != 0) l->OfferLocal(frameOf(seq++, partyMs - lateMs, frames > 0, value, probe));
      l->Pump();
    }
  }
};

TEST(VoiceListener, TheFirstPumpPlacesTheGridAndMakesNoChunk) {
  Scene s;
  s.l->Pump();  // target 123457 + 40 assumed + 10 look-ahead = 123507
  EXPECT_TRUE(s.chunks.empty());
  s.partyMs = 123460;
  s.l->Pump();
  ASSERT_EQ(s.chunks.size(), 1u);
  EXPECT_EQ(s.chunks[0].AtMs, 123510);
  EXPECT_TRUE(s.chunks[0].Restart);
  EXPECT_EQ(s.chunks[0].Seq, 0u);
  s.partyMs = 123470;
  s.l->Pump();
  ASSERT_EQ(s.chunks.size(), 2u);
  EXPECT_FALSE(s.chunks[1].Restart);
  EXPECT_EQ(s.chunks[1].Seq, 1u);
}

TEST(VoiceListener, AClockStepRestartsTheGridOnlyWhenItIsFarFromTheNextSlot) {
  struct Case {
    int64_t step;
    bool restart;
    size_t chunks;  // made by the pump after the step
  };
  for (const Case c : {Case{+45, true, 0}, Case{+20, false, 2}, Case{-2000, true, 1}}) {
    SCOPED_TRACE(c.step);
    Scene s;
    s.partyMs = 200000;
    s.l->Pump();  // target 200050: the grid starts there, with its first slot
    s.partyMs = 200010;
    s.l->Pump();  // the slot 200060
    s.chunks.clear();
    s.partyMs += c.step;
    s.l->Pump();
    EXPECT_EQ(s.chunks.size(), c.chunks);
    s.partyMs += 10;
    s.l->Pump();
    ASSERT_FALSE(s.chunks.empty());
    EXPECT_EQ(s.chunks[0].Restart, c.restart);
    if (!c.restart) {
      EXPECT_EQ(s.chunks[0].AtMs, 200070);
      EXPECT_EQ(s.chunks[1].AtMs, 200080);
    }
  }
}

TEST(VoiceListener, ASilentSlotIsAnEmptyChunkAtEitherRate) {
  for (int rate : {0, 48000}) {
    SCOPED_TRACE(rate);
    Scene s(rate);
    s.Play(300, 0);
    ASSERT_GT(s.chunks.size(), 10u);
    const Chunk& c = s.chunks.back();
    EXPECT_FALSE(c.Voice);
    EXPECT_TRUE(c.PCM.empty());
    EXPECT_EQ(c.Stamp, 0u);
    if (rate == 0) {
      EXPECT_EQ(c.Samples, 160);
      EXPECT_EQ(c.Rate, 16000);
    } else {
      EXPECT_NEAR(c.Samples, 480, 1);
      EXPECT_EQ(c.Rate, 48000);
    }
  }
}

TEST(VoiceListener, TheGainScalesEverySampleTowardZero) {
  // A frame of -3 decodes to -3 exactly; half of it is -1, not -2.
  Scene whole(0, false, 1.0), half(0, false, 0.5), none(0, false, 0.0);
  for (Scene* s : {&whole, &half, &none})
    s->Play(400, 1, 0, -3);
  ASSERT_EQ(whole.chunks.size(), half.chunks.size());
  ASSERT_EQ(whole.chunks.size(), none.chunks.size());
  int threes = 0, voiced = 0;
  for (size_t i = 0; i < whole.chunks.size(); ++i) {
    const Chunk &w = whole.chunks[i], &h = half.chunks[i], &z = none.chunks[i];
    ASSERT_EQ(w.Voice, h.Voice);
    ASSERT_EQ(w.Voice, z.Voice);
    if (!w.Voice) continue;
    voiced++;
    ASSERT_EQ(h.PCM.size(), w.PCM.size());
    for (size_t k = 0; k < w.PCM.size(); ++k) {
      EXPECT_EQ(h.PCM[k], static_cast<int16_t>(std::trunc(w.PCM[k] * 0.5)));
      EXPECT_EQ(z.PCM[k], 0);
      threes += w.PCM[k] == -3 && h.PCM[k] == -1;
    }
  }
  EXPECT_GT(voiced, 20);
  EXPECT_GT(threes, 1000);
}

TEST(VoiceListener, AProbeFramePlaysButDoesNotKeepTheVoiceActive) {
  Scene s;
  s.Play(500);
  ASSERT_EQ(s.active, std::vector<bool>{true});
  s.Play(2000, 1, 0, 1000, true);
  // The last non-probe frame plays 60 ms after it came (the delay in use); 1500 ms later the
  // voice counts as gone, though the probes still sound.
  ASSERT_EQ(s.active, (std::vector<bool>{true, false}));
  EXPECT_TRUE(s.chunks.back().Voice);
}

TEST(VoiceListener, StopWhileTheVoiceIsHeardSaysItStoppedOnce) {
  Scene s;
  s.Play(300);
  ASSERT_EQ(s.active, std::vector<bool>{true});
  s.l->Stop();
  s.l->Stop();
  EXPECT_EQ(s.active, (std::vector<bool>{true, false}));
  EXPECT_FALSE(s.l->IsRunning());
  EXPECT_EQ(s.l->Level(), 0);
}

// The status line's words for the output latency and the quiet zone.
TEST(VoiceListener, TheStatusLineSaysWhatTheLeadIsAndWhetherThisPCCounts) {
  struct Case {
    bool noLookahead;
    int64_t latency;  // -1: none reported
    bool counted;
    int64_t lead;
    bool assumed;
  };
  for (const Case c : {Case{false, -1, true, 50, true}, Case{true, -1, true, 40, true},
                       Case{false, 15, true, 25, false}, Case{false, -1, false, 50, true}}) {
    SCOPED_TRACE(c.lead);
    Scene s(0, c.noLookahead);
    if (c.latency >= 0) s.l->SetOutputLatencyMs(c.latency);
    s.l->SetCounted(c.counted);
    EXPECT_EQ(s.l->LeadMs(), c.lead);
    EXPECT_EQ(s.l->Stats().LateAvgMs, Playout::kUnset) << "no frame yet";
    s.Play(2100);
    const ListenerStats st = s.l->Stats();
    EXPECT_NE(st.LateAvgMs, Playout::kUnset);
    EXPECT_GE(st.LateMaxMs, st.LateAvgMs);
    ASSERT_FALSE(s.lines.empty());
    const std::string& line = s.lines.back();
    EXPECT_NE(line.find("output latency " + std::to_string(c.lead) + " ms"), std::string::npos)
        << line;
    EXPECT_EQ(line.find(" ms (assumed),") != std::string::npos, c.assumed) << line;
    const std::string quiet = ", the voice is OFF here (the quiet zone): this PC asks for no delay";
    EXPECT_EQ(line.size() >= quiet.size() && line.ends_with(quiet), !c.counted) << line;
    EXPECT_EQ(s.l->CountedNeedMs() == 0, !c.counted);
    EXPECT_EQ(s.l->Stats().Counted, c.counted);
    EXPECT_EQ(s.l->Stats().LeadKnown, !c.assumed);
  }
}

TEST(VoiceListener, FramesHeldBackAndDeliveredTogetherAreSaidToComeInBursts) {
  struct Case {
    int64_t floor;
    bool bursts;
  };
  for (const Case c : {Case{12, true}, Case{26, false}}) {
    SCOPED_TRACE(c.floor);
    Scene s;
    s.partyMs = 999990;  // half seconds start on the party clock's 500 ms
    // Nine half seconds: eight close, each with frames from floor to floor + 40 ms late.
    for (int block = 0; block < 9; ++block)
      for (int i = 0; i < 50; ++i) {
        s.partyMs += 10;
        s.l->OfferLocal(frameOf(s.seq++, s.partyMs - c.floor - (i % 2 ? 40 : 0), true));
      }
    const Arrivals a = s.l->ArrivalsNow();
    EXPECT_EQ(a.Blocks, 8);
    EXPECT_EQ(a.FloorMs, c.floor);
    EXPECT_EQ(a.SpreadMs, 40);
    EXPECT_EQ(a.InBursts, c.bursts);
    s.monoMs += 2000;
    s.l->Pump();
    ASSERT_FALSE(s.lines.empty());
    const std::string& line = s.lines.back();
    EXPECT_NE(line.find(", arrivals " + std::to_string(c.floor) + "–" +
                        std::to_string(c.floor + 40) + " ms late in a half second (median)"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find(" — IN BURSTS (this machine's Wi-Fi is sleeping between frames, or the "
                        "channel is busy)") != std::string::npos,
              c.bursts)
        << line;
  }
}

// ---- on loopback: the hellos and who may play into the listener ----

using FakeRelay = udptest::UdpPeer;

int64_t needOf(const std::vector<uint8_t>& hello) {
  return hello.size() == 9 ? hello[7] << 8 | hello[8] : -1;
}

struct NetScene {
  FakeRelay relay;
  std::atomic<int64_t> partyMs{50000};
  std::atomic<int64_t> monoMs{9000};
  std::shared_ptr<Listener> l;
  detail::UdpAddr listenerAt;
  NetScene() {
    ListenerConfig c;
    c.MyID = "pc-listener";
    c.RelayAddr = relay.sock->Local().Text();
    c.Party = [this] { return partyMs.load(); };
    c.Mono = [this] { return monoMs.load(); };
    c.PumpMs = -1;
    l = NewListener(c);
    EXPECT_TRUE(l->Start().ok());
    const std::vector<uint8_t> first = relay.Next(2000, &listenerAt);
    EXPECT_EQ(needOf(first), 0) << "a hello at once, with no need measured yet";
  }
  // A frame captured lateMs ago, sent to the listener from the fake relay's socket or another.
  void Send(int64_t lateMs, const detail::UdpSocket& from) {
    static int64_t seq = 0;
    (void)from.SendTo(frameOf(seq++, partyMs - lateMs, true), listenerAt);
  }
};

TEST(VoiceListenerNet, ARisingNeedIsToldAtOnceAndAFallingOneWaitsForThePeriod) {
  NetScene s;
  s.Send(60, *s.relay.sock);  // 60 late + 50 lead + 10: a need of 120
  EXPECT_EQ(needOf(s.relay.Next(2000)), 120);
  s.Send(100, *s.relay.sock);  // 160, with the mono clock still: before the 2 s period
  EXPECT_EQ(needOf(s.relay.Next(2000)), 160);
  s.l->SetCounted(false);  // the need falls to 0: nothing until the period
  s.Send(100, *s.relay.sock);
  EXPECT_TRUE(s.relay.Next(1200).empty());
  s.monoMs += 2000;
  EXPECT_EQ(needOf(s.relay.Next(2000)), 0);
}

TEST(VoiceListenerNet, OnlyTheRelaysAddressPlaysIntoTheListener) {
  NetScene s;
  FakeRelay stranger("127.0.0.2");
  s.Send(20, *stranger.sock);
  s.Send(20, *stranger.sock);
  s.Send(20, *s.relay.sock);
  ASSERT_TRUE(udptest::WaitUntil([&] { return s.l->Stats().FramesIn >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s.l->Stats().FramesIn, 1);
}

}  // namespace listener_test
}  // namespace palimbrosa::voice

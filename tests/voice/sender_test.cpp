// The voice sender with hand clocks, sending to a fake relay on loopback or to the host's own
// relay in-process: its blocks, capture times, counts and lines show frame by frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <string>
#include <vector>

#include "udppeer.h"
#include "voice/frame.h"
#include "voice/hash.h"
#include "voice/relay.h"
#include "voice/sender.h"

namespace palimbrosa::voice {
namespace sender_test {

using udptest::UdpPeer;

// The sender is given this text, while frames carry only its HashID, so the tests compare
// FrameSinger with HashID(kSingerId).
const std::string kSingerId = "pc-singer";

// n samples of a 440 Hz tone at 16 kHz.
std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> s(n);
  // The phase starts at 0 on each call, so two pushes do not join into one continuous tone. The
  // tests check framing, stamps and counts, not the sound.
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<int16_t>(3000 * std::sin(2 * std::numbers::pi * 440 * i / 16000.0));
  return s;
}

// The sender's callbacks capture this Scene's address, so it has to stay where it was built. s is
// declared last and so is released first, while the clocks and line lists its callbacks use still
// exist.
struct Scene {
  UdpPeer relay;
  // Both clocks stand still until a test moves them, which lets stamps be checked exactly. Their
  // values lie far apart, so a stamp taken from the wrong one would show.
  std::atomic<int64_t> partyMs{500000};
  std::atomic<int64_t> monoMs{70000};
  std::vector<std::string> lines;
  std::vector<std::string> failed;
  std::shared_ptr<Sender> s;

  explicit Scene(std::shared_ptr<Relay> local = nullptr) {
    SenderConfig c;
    c.SingerID = kSingerId;
    c.RelayAddr = relay.Addr().Text();
    c.LocalRelay = std::move(local);
    c.Party = [this] { return partyMs.load(); };
    c.Mono = [this] { return monoMs.load(); };
    c.OnLine = [this](const std::string& l) { lines.push_back(l); };
    c.OnFailed = [this](const std::string& why) { failed.push_back(why); };
    base::Result<std::shared_ptr<Sender>> made = NewSender(c);
    EXPECT_TRUE(made.ok());
    s = *made;
  }
  // The frames the relay got, waiting a moment for each.
  std::vector<std::vector<uint8_t>> Got(size_t want) {
    // Gives up at the first 2 s without a datagram and may return fewer than want, so callers
    // assert the size before indexing.
    std::vector<std::vector<uint8_t>> all;
    while (all.size() < want) {
      std::vector<uint8_t> d = relay.Next(2000);
      if (d.empty()) break;
      all.push_back(d);
    }
    return all;
  }
  int Count(const std::string& part) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
};

TEST(VoiceSender, PushedSamplesGoOutInWhole10msBlocks) {
  struct Case {
    std::vector<size_t> pushes;
    int64_t frames;
  };
  // A block is 160 samples and the remainder waits for the next push: 100 makes no frame, 100 + 60
  // makes one, 80 + 400 = 480 makes three.
  for (const Case& c : {Case{{320}, 2}, Case{{100}, 0}, Case{{100, 60}, 1}, Case{{80, 400}, 3}}) {
    SCOPED_TRACE(c.pushes.size());
    Scene sc;
    for (size_t n : c.pushes)
      ASSERT_TRUE(sc.s->Push(tone(n), sc.partyMs - 30).ok());
    EXPECT_EQ(sc.s->FramesSent(), c.frames);
    const auto got = sc.Got(static_cast<size_t>(c.frames));
    ASSERT_EQ(got.size(), static_cast<size_t>(c.frames));
    for (const auto& f : got) {
      EXPECT_TRUE(IsFrame(f));
      EXPECT_EQ(FrameSinger(f), HashID(kSingerId));
    }
    // Got stops once it has the wanted number, so only this extra wait would reveal a surplus
    // frame.
    EXPECT_TRUE(sc.relay.Next(100).empty());
  }
}

TEST(VoiceSender, PendingSamplesAreTakenAsCapturedJustBeforeTheNextPush) {
  Scene sc;
  const int64_t t = sc.partyMs - 20;
  ASSERT_TRUE(sc.s->Push(tone(80), t - 100).ok());  // pending; its own time is forgotten
  ASSERT_TRUE(sc.s->Push(tone(160), t).ok());
  const auto got = sc.Got(1);
  ASSERT_EQ(got.size(), 1u);
  // The 80 pending samples last 5 ms at 16 kHz, so the block starts at t - 5 = 499975. Had the
  // first push's time been kept, it would be t - 100.
  EXPECT_EQ(FrameStamp(got[0]), static_cast<uint32_t>(t - 5));
}

TEST(VoiceSender, APushWithoutACaptureTimeIsUnmeasured) {
  Scene sc;
  ASSERT_TRUE(sc.s->Push(tone(160), Sender::kNoCaptureTime).ok());
  const auto got = sc.Got(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FrameStamp(got[0]), static_cast<uint32_t>(sc.partyMs - 25));
  // Moving the monotonic clock by 2 s brings the periodic mic line on the next push; a count of
  // exactly one shows that the first push wrote none.
  sc.monoMs += 2000;
  ASSERT_TRUE(sc.s->Push(tone(160), Sender::kNoCaptureTime).ok());
  ASSERT_EQ(sc.Count("🎤 mic: "), 1);
  EXPECT_EQ(sc.Count("unmeasured"), 1) << sc.lines.back();
}

TEST(VoiceSender, OnTheHostFramesGoToItsOwnRelayInProcess) {
  RelayConfig rc;
  rc.Addr = "127.0.0.1:0";
  rc.PollMs = -1;
  std::shared_ptr<Relay> relay = NewRelay(rc);
  ASSERT_TRUE(relay->Start().ok());
  relay->SetSinger(kSingerId, "");  // the host's own singer: nothing over the network
  UdpPeer ear("127.0.0.2");
  ear.SendTo(Hello(HashID("pc-ear"), 0), relay->LocalAddr());
  // The relay takes the hello in on its own time; without this wait the frames could be pushed
  // before there is a listener to relay them to.
  ASSERT_TRUE(udptest::WaitUntil([&] { return relay->ListenerCount() == 1; }));
  // The config still names the fake relay's address, so silence there proves that the in-process
  // relay was used instead.
  Scene sc(relay);
  EXPECT_EQ(sc.lines.at(0),
            "🎤 mic on: 16000 Hz capture, 10 ms frames to the wire at 16 kHz, the host's own relay");
  ASSERT_TRUE(sc.s->Push(tone(320), sc.partyMs - 30).ok());
  EXPECT_EQ(sc.s->FramesSent(), 2);
  EXPECT_EQ(relay->Counts().Relayed, 2);
  EXPECT_FALSE(ear.Next(2000).empty());
  EXPECT_TRUE(sc.relay.Next(100).empty()) << "nothing went over the network";
  sc.s->Stop();
  EXPECT_TRUE(relay->IsRunning());
}

TEST(VoiceSender, AStoppedSenderRefusesPushesAndSaysMicOffOnce) {
  Scene sc;
  ASSERT_TRUE(sc.s->Push(tone(320), sc.partyMs - 30).ok());
  sc.s->Stop();
  sc.s->Stop();
  const base::Status after = sc.s->Push(tone(320), sc.partyMs - 30);
  EXPECT_EQ(after.error(), "voice: sender stopped");
  EXPECT_EQ(sc.s->FramesSent(), 2);
  EXPECT_EQ(sc.Count("🎤 mic off after "), 1);
  EXPECT_EQ(sc.lines.back(),
            "🎤 mic off after 2 frames (" + std::to_string(sc.s->VoiceFrames()) + " with voice)");
  EXPECT_EQ(sc.s->OutLevel(), 0);
  EXPECT_FALSE(sc.s->VoiceNow());
}

TEST(VoiceSender, ADeadMicrophoneStopsTheSenderAndSaysSoAfterItsLock) {
  Scene sc;
  std::vector<std::string> order;
  bool lockFree = true;
  // Each callback asks the sender for a view that takes its lock, from another thread.
  auto free = [&] {
    // The async policy forces a second thread; a deferred task would never report ready here.
    auto view = std::async(std::launch::async, [&] { return sc.s->CeilingDb(); });
    return view.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  SenderConfig c;
  c.SingerID = kSingerId;
  c.RelayAddr = sc.relay.Addr().Text();
  c.OnLine = [&](const std::string& l) {
    // The line written when the microphone goes on must stay out of order, and sc.s does not yet
    // hold this sender while NewSender runs.
    if (l.starts_with("🎤 mic off")) {
      order.push_back("mic off");
      lockFree = lockFree && free();
    }
  };
  c.OnFailed = [&](const std::string& why) {
    order.push_back(why);
    lockFree = lockFree && free();
  };
  sc.s = *NewSender(c);
  const std::vector<int16_t> silence(160, 0);
  base::Status last;
  int pushes = 0;
  // The cap of 400 ends the loop if the sender never stops. The refused push is counted too: 300
  // blocks of 10 ms are 3 s of silence, however fast they are pushed.
  while (last.ok() && pushes < 400) {
    last = sc.s->Push(silence, Sender::kNoCaptureTime);
    pushes++;
  }
  EXPECT_EQ(pushes, 300);
  EXPECT_EQ(last.error(), "voice: sender stopped");
  EXPECT_EQ(order, (std::vector<std::string>{"mic off",
                                             "the microphone gives only silence (is it muted, or "
                                             "blocked in the privacy settings?)"}));
  EXPECT_TRUE(lockFree);
}

}  // namespace sender_test
}  // namespace palimbrosa::voice

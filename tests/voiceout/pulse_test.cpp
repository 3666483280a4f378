// This PC's own voice output through a real PulseAudio server with 50 kHz null sinks, its sound
// read back from a sink's monitor: each chunk heard at its party instant, the opening line, the
// moves to a new default sink, a vanishing sink, a sink at another rate, and a first open that
// takes too long.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../loopback/pulse_server.h"
#include "impulses.h"
#include "mono/mono.h"
#include "pulse_room.h"
#include "voiceout/output.h"

namespace palimbrosa::voiceout {
namespace pulse_test {

using loopback::testing::PulseServer;
using loopback::testing::ScopedEnv;
using testing::Impulses;
using testing::Lines;
using testing::MonitorRecording;
using testing::run;

constexpr int kRate = 50000;

// The party clock of these tests: the monotonic clock itself, ms.
int64_t partyNow() {
  return mono::NowQPC100ns() / 10000;
}

std::string loadSink(const std::string& name, int rate = kRate) {
  return run("pactl load-module module-null-sink sink_name=" + name +
             " rate=" + std::to_string(rate) + " 2>&1");
}

// A config on the test's clock with its lines collected; the watch looks every 100 ms.
Config config(Lines& lines) {
  Config c;
  c.Party = partyNow;
  c.OnLine = lines.Sink();
  c.watchEvery = std::chrono::milliseconds(100);
  return c;
}

// The failures an output reported, in order.
struct failed {
  std::mutex mu;
  std::vector<std::string> errors;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& e) {
      std::lock_guard lock(mu);
      errors.push_back(e);
    };
  }
  std::vector<std::string> now() {
    std::lock_guard lock(mu);
    return errors;
  }
};

struct room : ::testing::Test {
  PulseServer server;
  ScopedEnv env{server.Env()};
  Lines lines;
  void SetUp() override { ASSERT_TRUE(server.Ready()); }
};

using VoiceOutPulse = room;

TEST_F(VoiceOutPulse, TheFirstStreamOpensOnTheDefaultSinkInItsOwnFormat) {
  base::Result<std::shared_ptr<Output>> o = Start(config(lines));
  ASSERT_TRUE(o.ok()) << o.error();
  std::shared_ptr<Output> out = *o;
  EXPECT_EQ(out->Format().String(), "50000 Hz int16 × 2") << "the sink's own format";
  EXPECT_EQ(out->EndpointID(), "room");
  EXPECT_EQ(lines.Count("keeps 15.0 ms in the buffer (a new endpoint)"), 1) << lines.All();
  Output* raw = out.get();
  auto src = std::make_shared<Impulses>(kRate, static_cast<double>(partyNow() + 1000), 20,
                                        [raw](const voice::Chunk& c) { raw->OnChunk(c); });
  src->Reserve(64);
  out->Attach(src);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto stopAt = std::chrono::steady_clock::now();
  out->Stop();
  EXPECT_LE(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(3));
  EXPECT_GT(src->Lead(), 0) << "the source is told the output's lead";
  EXPECT_GT(out->Stats().Steps, 50);
}

// Each 1 ms impulse, placed by the renderer at its party instant, is heard there: the sink's
// monitor, recorded in 0.5 ms fragments, puts its rising edge within 1 ms of the instant once the
// lead has settled (the first second). On a machine short of cores the audio thread or the
// server can be held up for longer than the lead: the stream runs dry inside the server, and
// what was already written is heard that much late, which no placing can mend. Such an impulse
// is late, never early, there is at most one for each underrun counted, and the next one is back
// at its instant: the output places its sound right again at once.
TEST_F(VoiceOutPulse, EachChunkIsHeardAtItsPartyInstant) {
  MonitorRecording rec("room", kRate);
  rec.UntilTheSinkRuns();
  base::Result<std::shared_ptr<Output>> o = Start(config(lines));
  ASSERT_TRUE(o.ok()) << o.error();
  std::shared_ptr<Output> out = *o;
  Output* raw = out.get();
  const double first = static_cast<double>(partyNow() + 1000);
  auto src = std::make_shared<Impulses>(kRate, first, 10,
                                        [raw](const voice::Chunk& c) { raw->OnChunk(c); });
  src->Reserve(64);
  out->Attach(src);
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  const RendererStats st = out->Stats();
  out->Stop();
  rec.Stop();
  const std::vector<double> edges = rec.EdgesMs();
  std::vector<double> off;  // heard minus instant, ms, of every impulse after the first second
  for (double at : src->Instants()) {
    double nearest = 1e9;
    for (double e : edges)
      if (std::abs(e - at) < std::abs(nearest)) nearest = e - at;
    // Beyond 50 ms: not yet recorded when the recording stopped.
    if (at >= first + 1000 && std::abs(nearest) <= 50) off.push_back(nearest);
  }
  std::string seen = "lead " + std::to_string(st.LeadMs) + " ms, underruns " +
                     std::to_string(st.Underruns) + ", heard minus instant (ms):";
  for (double d : off)
    seen += " " + std::to_string(d);
  EXPECT_GE(off.size(), 25u) << seen << "\n" << lines.All();
  int lateAfterDry = 0;
  for (size_t i = 0; i < off.size(); i++) {
    if (std::abs(off[i]) <= 1.0) continue;
    EXPECT_GT(off[i], 1.0) << "impulse " << i << " heard early; " << seen;
    if (i + 1 < off.size()) {
      EXPECT_NEAR(off[i + 1], 0, 1.0) << "impulse " << i + 1 << " after a late one; " << seen;
    }
    lateAfterDry++;
  }
  EXPECT_LE(lateAfterDry, st.Underruns) << "late impulses with no underrun to explain them; "
                                        << seen;
}

// A block of zeros is queued as frames of silence, and one sample of 0.0001 among zeros is no
// silence: that block is written and heard, the only sound of the recording.
TEST_F(VoiceOutPulse, AnAllZeroBlockIsSilenceAndOneTenThousandthIsWritten) {
  MonitorRecording rec("room", kRate);
  rec.UntilTheSinkRuns();
  base::Result<std::unique_ptr<Stream>> opened = openDefault();
  ASSERT_TRUE(opened.ok()) << opened.error();
  Stream& s = **opened;
  std::vector<float> block(480, 0.0f);
  ASSERT_TRUE(s.Write(block).ok());
  base::Result<int> queued = s.Padding();
  ASSERT_TRUE(queued.ok()) << queued.error();
  EXPECT_EQ(*queued, 480) << "the zeros take their frames in the stream";
  ASSERT_TRUE(s.Start().ok());
  block[240] = 0.0001f;
  ASSERT_TRUE(s.Write(block).ok());
  block[240] = 0.0f;
  ASSERT_TRUE(s.Write(block).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.Close();
  rec.Stop();
  std::vector<float> heard;
  for (float v : rec.Samples())
    if (v != 0.0f) heard.push_back(v);
  ASSERT_EQ(heard.size(), 1u) << "one sample of sound among the silence";
  EXPECT_NEAR(heard[0], 0.0001, 0.00002) << "3 of 32767 at int16, the sample itself at float32";
}

// A stream the server has played dry holds none of its frames, though its time stands still
// while it is reported stopped: a writer that keeps 10 ms queued, as the renderer does, and
// writes only when less is queued goes on writing at the stream's rate each time the stream ran
// dry, rather than take the frames it wrote last for queued and wait for good.
TEST_F(VoiceOutPulse, AStreamPlayedDryTakesFramesAtItsRateOnceWrittenAgain) {
  base::Result<std::unique_ptr<Stream>> opened = openDefault();
  ASSERT_TRUE(opened.ok()) << opened.error();
  Stream& s = **opened;
  ASSERT_TRUE(s.Prefill(s.BufferFrames() / 2).ok());
  ASSERT_TRUE(s.Start().ok());
  const int block = kRate / 200;
  const std::vector<float> sound(static_cast<size_t>(block), 0.25f);
  for (int round = 1; round <= 3; round++) {
    // Long enough for the server's timing reports to find the stream dry.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int64_t frames = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end) {
      base::Result<int> queued = s.Padding();
      ASSERT_TRUE(queued.ok()) << queued.error();
      if (*queued < 2 * block) {
        ASSERT_TRUE(s.Write(sound).ok());
        frames += block;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(frames, kRate * 4 / 10) << "frames taken in 0.5 s, round " << round;
  }
  s.Close();
}

// A stream on a sink that does not run yet (one waking from suspend) plays nothing of what it
// was given, so all of it stays queued: a writer that keeps three blocks queued writes only
// those, rather than a sound that would be heard that much late once the sink runs, and then the
// frames go at the sink's rate.
TEST_F(VoiceOutPulse, ASinkThatDoesNotRunYetLeavesEveryFrameQueued) {
  ASSERT_EQ(run("pactl suspend-sink room 1 2>&1"), "");
  base::Result<std::unique_ptr<Stream>> opened = openDefault();
  ASSERT_TRUE(opened.ok()) << opened.error();
  Stream& s = **opened;
  ASSERT_TRUE(s.Start().ok());
  const int block = kRate / 200;
  const std::vector<float> sound(static_cast<size_t>(block), 0.25f);
  auto play = [&](std::chrono::milliseconds length) {
    int64_t frames = 0;
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      base::Result<int> queued = s.Padding();
      EXPECT_TRUE(queued.ok()) << queued.error();
      if (!queued.ok()) break;
      if (*queued < 3 * block) {
        EXPECT_TRUE(s.Write(sound).ok());
        frames += block;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return frames;
  };
  EXPECT_LE(play(std::chrono::milliseconds(600)), 3 * block) << "frames written while suspended";
  ASSERT_EQ(run("pactl suspend-sink room 0 2>&1"), "");
  EXPECT_GT(play(std::chrono::milliseconds(600)), kRate / 2) << "frames written once it runs";
  s.Close();
}

TEST_F(VoiceOutPulse, ALearnedTargetStartsTwoMsBelowIt) {
  Config c = config(lines);
  std::string asked;
  c.Learned = [&](const std::string& id) {
    asked = id;
    return 14.0;
  };
  std::string told;
  double toldMs = 0;
  c.OnLearned = [&](const std::string& id, double ms) {
    told = id;
    toldMs = ms;
  };
  c.Name = [](const std::string& id) { return id == "room" ? "Living Room" : ""; };
  base::Result<std::shared_ptr<Output>> o = Start(c);
  ASSERT_TRUE(o.ok()) << o.error();
  (*o)->Stop();
  EXPECT_EQ(asked, "room");
  EXPECT_EQ(lines.Count("🔊 voice out on: this PC's own output — “Living Room”: PulseAudio, "
                        "50000 Hz int16 × 2, period 10.0 ms"),
            1)
      << lines.All();
  EXPECT_EQ(lines.Count("keeps 12.0 ms in the buffer (learned 14.0 ms here before)"), 1)
      << lines.All();
  EXPECT_EQ(told, "room");
  EXPECT_GE(toldMs, 12.0) << "the target when the stream closed: 12 ms, more after underruns";
}

TEST_F(VoiceOutPulse, ANewDefaultSinkMovesTheVoiceAtMostOncePerGap) {
  ASSERT_NE(loadSink("second"), "");
  ASSERT_NE(loadSink("third"), "");
  Config c = config(lines);
  c.moveGap = std::chrono::milliseconds(2500);
  base::Result<std::shared_ptr<Output>> o = Start(c);
  ASSERT_TRUE(o.ok()) << o.error();
  std::shared_ptr<Output> out = *o;
  const std::string moving = "🔊 voice out: the default output changed — moving the voice to it";

  run("pactl set-default-sink second");
  const int64_t changed = mono::NowMs();
  const int64_t first = lines.Wait(moving);
  ASSERT_NE(first, 0) << lines.All();
  EXPECT_LT(first - changed, 1000) << "the first change moves at once";
  ASSERT_NE(lines.Wait("keeps 15.0 ms", 2), 0) << lines.All();
  EXPECT_EQ(out->EndpointID(), "second");

  // A second change 1 s later waits until the gap since the first move has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  run("pactl set-default-sink third");
  const int64_t second = lines.Wait(moving, 2);
  ASSERT_NE(second, 0) << lines.All();
  EXPECT_GE(second - first, 2500);
  ASSERT_NE(lines.Wait("keeps 15.0 ms", 3), 0) << lines.All();
  EXPECT_EQ(out->EndpointID(), "third");
  out->Stop();
}

TEST_F(VoiceOutPulse, AVanishingSinkReopensFiveTimesAndTheSixthFails) {
  Config c = config(lines);
  c.watchEvery = std::chrono::seconds(60);  // no moves: only the vanishing sinks
  failed reported;
  c.OnFailed = reported.sink();
  base::Result<std::shared_ptr<Output>> o = Start(c);
  ASSERT_TRUE(o.ok()) << o.error();
  std::shared_ptr<Output> out = *o;
  std::string module = run("pactl list short modules | awk '/sink_name=room/ {print $1}'");
  for (int i = 1; i <= 6; i++) {
    // The next sink is there before the old one goes: it becomes the default.
    const std::string next = "s" + std::to_string(i);
    const std::string loaded = loadSink(next);
    run("pactl unload-module " + module);
    module = loaded;
    if (i == 6) break;
    ASSERT_NE(lines.Wait("keeps 15.0 ms", i + 1), 0) << lines.All();
    EXPECT_EQ(out->EndpointID(), next);
  }
  ASSERT_NE(lines.Wait("this PC's own output stopped"), 0) << lines.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lines.Count("🔊 voice out: the audio device went away — opening the default output "
                        "again"),
            5)
      << lines.All();
  const std::vector<std::string> failures = reported.now();
  ASSERT_EQ(failures.size(), 1u) << lines.All();
  EXPECT_TRUE(DeviceGone(failures[0])) << failures[0];
  EXPECT_EQ(lines.Count("🔊 voice out: this PC's own output stopped (voiceout: "), 1);
  out->Stop();
}

TEST_F(VoiceOutPulse, ANewDefaultAtAnotherRateFailsTheOutput) {
  ASSERT_NE(loadSink("cd", 44100), "");
  Config c = config(lines);
  failed reported;
  c.OnFailed = reported.sink();
  base::Result<std::shared_ptr<Output>> o = Start(c);
  ASSERT_TRUE(o.ok()) << o.error();
  run("pactl set-default-sink cd");
  ASSERT_NE(lines.Wait("this PC's own output stopped"), 0) << lines.All();
  const std::vector<std::string> failures = reported.now();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "voiceout: the new output runs at another rate");
  (*o)->Stop();
}

TEST_F(VoiceOutPulse, AFirstOpenHeldTooLongFailsStartAndItsStreamIsClosed) {
  Config c = config(lines);
  c.startWait = std::chrono::milliseconds(300);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> opened{false};
  c.open = [&]() -> base::Result<std::unique_ptr<Stream>> {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    base::Result<std::unique_ptr<Stream>> s = openDefault();
    opened.store(s.ok());
    return s;
  };
  base::Result<std::shared_ptr<Output>> o = Start(c);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error(), "voiceout: the output did not open in time");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 300 && !opened.load(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(opened.load());
  std::string inputs = "?";
  for (int i = 0; i < 100 && !inputs.empty(); i++) {
    inputs = run("pactl list short sink-inputs");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(inputs, "") << "the stream that opened late is closed";
}

}  // namespace pulse_test
}  // namespace palimbrosa::voiceout

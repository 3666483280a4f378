// Recording windows from a real PulseAudio server that the test starts: a pipe source the test
// writes clicks into on the monotonic clock, a null sink's monitor playing a click track, and
// the failures a person can meet (no microphone, a microphone unplugged, a silent one, no
// server, a server that hangs) with the kinds that tell them apart.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <future>
#include <stop_token>

#include "earcap/earcap.h"
#include "mic_fixture.h"
#include "mono/mono.h"

namespace palimbrosa::earcap {
namespace record_test {

using namespace testing;

// t0 this far ahead opens the stream 100 ms from now with the default lead.
constexpr int64_t kSoon = 1400;

TEST(Record, APipeSourceWindowLandsItsClicksWhereTheyWereWritten) {
  PipeMic mic;
  ASSERT_TRUE(mic.loaded());
  PipeWriter writer(mic.fifo(), kRate / 4);  // a click every 250 ms
  ASSERT_TRUE(writer.ok());
  const int64_t t0 = mono::NowMs() + 2000;
  auto r = Record(t0, 3000);
  ASSERT_TRUE(r.ok()) << r.error();
  const Window& w = *r;
  EXPECT_EQ(w.Rate, kRate);
  EXPECT_EQ(w.PCM.size(), 150000u);
  EXPECT_EQ(w.Holes, 0);
  // A stamp taken on the wall clock would not be trusted and every sample would be estimated.
  EXPECT_FALSE(w.Estimated);
  EXPECT_EQ(w.EstimatedSamples, 0);
  EXPECT_FALSE(w.Raw);
  EXPECT_EQ(w.Device, "Desk Mic");
  EXPECT_GE(w.StartMs, t0);
  EXPECT_LT(w.StartMs, t0 + 0.02);
  EXPECT_NEAR(w.EndMs(), t0 + 3000, 0.02);
  EXPECT_EQ(w.Info.rfind("PulseAudio capture of \"Desk Mic\": 50000 Hz 16-bit × 1, the sound "
                         "server's default processing (the source offers no raw mode), fragment ",
                         0),
            0u)
      << w.Info;
  const size_t started = w.Info.rfind("; opened in ");
  ASSERT_NE(started, std::string::npos) << w.Info;
  int openMs = -1, beforeMs = -1;
  ASSERT_EQ(std::sscanf(w.Info.c_str() + started, "; opened in %d ms, started %d ms before t0",
                        &openMs, &beforeMs),
            2)
      << w.Info;
  EXPECT_NEAR(beforeMs, 300, 100) << w.Info;
  EXPECT_TRUE(w.Info.ends_with(" ms before t0")) << w.Info;

  // Every click of the window found, each near the time its sample was written.
  std::vector<double> errors;
  for (int64_t k : ClickStarts(w.PCM)) {
    const double at = w.StartMs + static_cast<double>(k) * 1000.0 / w.Rate;
    const double n = std::round((at - writer.sampleMs(writer.clickSample(0))) / 250.0);
    errors.push_back(at - writer.sampleMs(writer.clickSample(static_cast<int64_t>(n))));
  }
  ASSERT_GE(errors.size(), 11u);
  ASSERT_LE(errors.size(), 13u);
  EXPECT_LT(std::abs(Median(errors)), 10.0);
  for (double e : errors)
    EXPECT_LT(std::abs(e), 50.0);
  std::string all;
  for (double e : errors)
    all += std::to_string(e) + " ";
  RecordProperty("click_errors_ms", all);
  std::printf("click errors (ms): %s\n%s\n", all.c_str(), w.Info.c_str());
}

TEST(Record, ANullSinksMonitorKeepsATracksSpacingToTheSample) {
  PulseServer server;
  ASSERT_TRUE(server.Ready());
  ScopedEnv env(server.Env());
  ASSERT_TRUE(Pactl(server, {"load-module", "module-null-sink", "sink_name=deck", "rate=50000",
                             "format=float32le", "channels=2",
                             "sink_properties=\"device.description='Deck'\""}));
  ASSERT_TRUE(Pactl(server, {"set-default-source", "deck.monitor"}));
  // A click of 10 samples every 10,000 (200 ms), 8 s long.
  const std::string track = server.Dir() / "clicks.f32";
  ASSERT_EQ(std::system(("sox -r 50000 -c 2 -n -e floating-point -b 32 -t raw " + track +
                         " synth 10s square 1000 vol 0.5 pad 0 9990s repeat 39 2>/dev/null")
                            .c_str()),
            0);
  const pid_t player = loopback::testing::Spawn(
      // The monitor dates its data when the sink plays it: the sink's latency, short enough
      // for the longest lead to cover it, long enough for the player never to run dry.
      {"pacat", "-d", "deck", "--raw", "--format=float32le", "--rate=50000", "--channels=2",
       "--latency-msec=150", track},
      server.Env());
  ASSERT_GT(player, 0);
  Options o;
  o.NoRaw = true;
  o.Lead = std::chrono::seconds(1);
  auto r = Record(mono::NowMs() + 2500, 2000, o);
  loopback::testing::Reap(player);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->PCM.size(), 100000u);
  EXPECT_EQ(r->Holes, 0) << r->Info << ", overlap " << r->Overlap << ", packets " << r->Packets;
  EXPECT_FALSE(r->Estimated);
  EXPECT_EQ(r->Device, "Monitor of Deck");
  EXPECT_NE(r->Info.find(": 50000 Hz float32 × 2, the sound server's default processing (asked "
                         "for), fragment "),
            std::string::npos)
      << r->Info;
  const std::vector<int64_t> clicks = ClickStarts(r->PCM);
  ASSERT_GE(clicks.size(), 9u);
  for (size_t i = 1; i < clicks.size(); i++)
    EXPECT_EQ(clicks[i] - clicks[i - 1], 10000) << i;
}

TEST(Record, NoSourceIsNoMicrophone) {
  PulseServer server;
  ASSERT_TRUE(server.Ready());
  ScopedEnv env(server.Env());
  // The server's only sink goes, and its monitor with it: nothing to record.
  ASSERT_TRUE(Pactl(server, {"unload-module", "module-null-sink"}));
  const struct {
    std::string pulseSource;
    std::string cause;
  } cases[] = {
      {"", "earcap: pa_context_get_server_info (the default source): No such entity"},
      {"nowhere", "earcap: pa_context_get_source_info_by_name(nowhere): No such entity"},
  };
  for (const auto& c : cases) {
    ScopedEnv source({"PULSE_SOURCE=" + c.pulseSource});
    auto r = Record(mono::NowMs() + kSoon, 200);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrNoMicrophone)) << r.error();
    EXPECT_EQ(r.error(), std::string(ErrNoMicrophone) + ": " + c.cause);
  }
}

TEST(Record, NoServerGivesItsOwnErrorAtOnce) {
  app::testing::TempDir dir;
  ScopedEnv env({"PULSE_SERVER=unix:" + (dir / "nobody"), "HOME=" + dir.path(),
                 "XDG_RUNTIME_DIR=" + dir.path(), "XDG_CONFIG_HOME=" + dir.path()});
  const int64_t t0 = mono::NowMs() + kSoon;
  auto r = Record(t0, 200);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "earcap: pa_context_connect: Connection refused");
  for (std::string_view kind : {ErrNoMicrophone, ErrTooSlow, ErrMicGone, ErrPrivacy})
    EXPECT_FALSE(Is(r.error(), kind)) << kind;
  EXPECT_LT(mono::NowMs(), t0);
}

TEST(Record, AMicrophoneUnpluggedMidWindowIsGone) {
  PipeMic mic;
  ASSERT_TRUE(mic.loaded());
  PipeWriter writer(mic.fifo(), kRate / 4);
  const int64_t t0 = mono::NowMs() + kSoon;
  auto pending = std::async(std::launch::async, [&] { return Record(t0, 3000); });
  std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(t0 + 500 - mono::NowMs()));
  ASSERT_TRUE(Pactl(mic.server(), {"unload-module", "module-pipe-source"}));
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrMicGone)) << r.error();
  EXPECT_LT(mono::NowMs(), t0 + 2000);
}

TEST(Record, ASourceThatDeliversNothingHeardNothing) {
  PipeMic mic;  // nobody writes to it
  ASSERT_TRUE(mic.loaded());
  const int64_t t0 = mono::NowMs() + kSoon;
  auto r = Record(t0, 200);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrNothingHeard);
  EXPECT_GE(mono::NowMs(), t0 + 1200);  // it waited until it gave up
}

TEST(Record, AHangingServerIsTooSlowAtTheDeadlineAndLeavesNoStream) {
  PulseServer server;
  ASSERT_TRUE(server.Ready());
  ScopedEnv env(server.Env());
  ASSERT_EQ(::kill(server.Pid(), SIGSTOP), 0);
  struct Continue {
    pid_t pid;
    ~Continue() { ::kill(pid, SIGCONT); }
  } resume{server.Pid()};
  const int64_t t0 = mono::NowMs() + kSoon;
  auto r = Record(t0, 500);
  const int64_t returned = mono::NowMs();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrTooSlow);
  EXPECT_GE(returned, t0 + 500 + 3000);
  EXPECT_LT(returned, t0 + 500 + 3500);
  ::kill(server.Pid(), SIGCONT);
  EXPECT_TRUE(RecordStreamsWithin(server, 0, 2000)) << PactlOut(server, "list source-outputs");
  EXPECT_EQ(PactlOut(server, "list short clients").find("Palimbrosa"), std::string::npos);
}

TEST(Record, StopEndsTheCallAtOnceAndTheStreamAfterIt) {
  PipeMic mic;
  ASSERT_TRUE(mic.loaded());
  PipeWriter writer(mic.fifo(), kRate / 4);
  std::stop_source stop;
  Options o;
  o.Stop = stop.get_token();
  const int64_t t0 = mono::NowMs() + kSoon;
  auto pending = std::async(std::launch::async, [&] { return Record(t0, 3000, o); });
  std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(t0 + 500 - mono::NowMs()));
  ASSERT_EQ(RecordStreams(mic.server()), 2);  // the keeper's and ours
  const int64_t asked = mono::NowMs();
  stop.request_stop();
  auto r = pending.get();
  EXPECT_LT(mono::NowMs() - asked, 50);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrStopped);
  EXPECT_TRUE(RecordStreamsWithin(mic.server(), 1, 1000));
}

TEST(Record, OverlappingCallsEachGetTheirWindow) {
  PipeMic mic;
  ASSERT_TRUE(mic.loaded());
  PipeWriter writer(mic.fifo(), kRate / 4);
  const int64_t t0 = mono::NowMs() + kSoon;
  auto first = std::async(std::launch::async, [&] { return Record(t0, 1000); });
  auto second = std::async(std::launch::async, [&] { return Record(t0 + 500, 1000); });
  for (auto* pending : {&first, &second}) {
    auto r = pending->get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->PCM.size(), 50000u);
    EXPECT_EQ(r->Holes, 0);
    EXPECT_FALSE(r->Estimated);
  }
}

}  // namespace record_test
}  // namespace palimbrosa::earcap

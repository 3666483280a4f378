// The own-sound capture against a real PulseAudio server: only this program's process tree is
// heard, heartbeats come while nothing plays, and the failures say what went wrong.
#include "loopback/loopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../beat/clicktrack.h"
#include "mono/mono.h"
#include "pulse_server.h"

namespace palimbrosa::loopback {
namespace loopback_test {

using testing::PulseServer;
using testing::ScopedEnv;

// Everything a capture delivered, in order.
struct Heard {
  std::mutex mu;
  std::vector<float> samples;
  std::vector<int64_t> heartbeats;
  int badRate = 0;
  ChunkFn fn() {
    return [this](std::span<const float> s, int rate, int64_t at) {
      std::lock_guard lock(mu);
      if (rate != kRate) badRate++;
      if (s.empty()) heartbeats.push_back(at);
      samples.insert(samples.end(), s.begin(), s.end());
    };
  }
};

// RMS of each 10 ms frame.
std::vector<double> envelope(const std::vector<float>& s) {
  std::vector<double> e;
  for (size_t i = 0; i + 441 <= s.size(); i += 441) {
    double sum = 0;
    for (size_t k = i; k < i + 441; k++)
      sum += s[k] * s[k];
    e.push_back(std::sqrt(sum / 441));
  }
  return e;
}

// The best normalised correlation of a's envelope with b's over shifts of b by 0..maxLag frames.
double bestCorrelation(const std::vector<double>& a, const std::vector<double>& b, int maxLag) {
  double best = -1;
  for (int lag = 0; lag <= maxLag; lag++) {
    double sab = 0, saa = 0, sbb = 0, ma = 0, mb = 0;
    const size_t n = std::min(a.size(), b.size() - lag);
    for (size_t i = 0; i < n; i++)
      ma += a[i], mb += b[i + lag];
    ma /= n, mb /= n;
    for (size_t i = 0; i < n; i++) {
      const double x = a[i] - ma, y = b[i + lag] - mb;
      sab += x * y, saa += x * x, sbb += y * y;
    }
    if (saa > 0 && sbb > 0) best = std::max(best, sab / std::sqrt(saa * sbb));
  }
  return best;
}

TEST(Loopback, StartWithoutCallbackFailsAtOnce) {
  auto r = Start(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "loopback: Start needs a chunk callback");
  EXPECT_TRUE(Supported());
}

TEST(Loopback, NoServerIsUnavailable) {
  app::testing::TempDir dir;
  ScopedEnv env({"PULSE_SERVER=unix:" + (dir / "nobody"), "HOME=" + dir.path(),
                 "XDG_RUNTIME_DIR=" + dir.path()});
  Heard heard;
  auto r = Start(heard.fn());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsUnavailable(r.error())) << r.error();
  EXPECT_NE(r.error().find("no sound server answered"), std::string::npos) << r.error();
  EXPECT_FALSE(IsUnavailable("loopback: the sound server went away"));
}

TEST(Loopback, NothingPlayingGivesHeartbeatsEvery200Ms) {
  PulseServer server;
  ASSERT_TRUE(server.Ready());
  ScopedEnv env(server.Env());
  Heard heard;
  auto r = Start(heard.fn());
  ASSERT_TRUE(r.ok()) << r.error();
  std::shared_ptr<Capture> cap = *r;
  EXPECT_NE(cap->Info().find("pid " + std::to_string(::getpid())), std::string::npos)
      << cap->Info();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  cap->Stop();
  EXPECT_TRUE(cap->Done());
  EXPECT_EQ(cap->Err(), "");
  std::lock_guard lock(heard.mu);
  EXPECT_TRUE(heard.samples.empty());
  ASSERT_GE(heard.heartbeats.size(), 4u);
  EXPECT_LE(heard.heartbeats.size(), 6u);
  for (size_t i = 1; i < heard.heartbeats.size(); i++)
    EXPECT_NEAR(heard.heartbeats[i] - heard.heartbeats[i - 1], 200, 30);
  EXPECT_EQ(cap->Counts().heartbeats, static_cast<int64_t>(heard.heartbeats.size()));
}

TEST(Loopback, HearsOnlyThisProgramsTreeNotAForeignProcessOnTheSameSink) {
  PulseServer server;
  ASSERT_TRUE(server.Ready());
  ScopedEnv env(server.Env());
  const std::string dir = server.Dir().path();
  const beat::testing::ClickTrack kicks = beat::testing::MakeClickTrack(dir, 120, 6);
  ASSERT_FALSE(kicks.samples.empty()) << "sox could not make the click track";
  ASSERT_EQ(
      std::system(
          ("sox -n -r 44100 -c 1 -b 16 " + dir + "/noise.wav synth 8 whitenoise vol 0.5").c_str()),
      0);
  // The foreign player is started through a shell that exits at once: it ends up the child of
  // init, outside our tree, playing on the same sink.
  const pid_t shell = testing::Spawn(
      {"sh", "-c", "paplay " + dir + "/noise.wav & echo $! > " + dir + "/foreign.pid"},
      server.Env());
  ASSERT_GT(shell, 0);
  ::waitpid(shell, nullptr, 0);

  Heard heard;
  auto r = Start(heard.fn());
  ASSERT_TRUE(r.ok()) << r.error();
  std::shared_ptr<Capture> cap = *r;
  const pid_t own = testing::Spawn({"paplay", kicks.wav}, server.Env());
  ASSERT_GT(own, 0);
  // Both players on the sink at once, or the test would prove nothing.
  size_t players = 0;
  for (int i = 0; i < 100 && players < 2; i++) {
    const std::string list = beat::testing::run("pactl list short sink-inputs");
    players = std::count(list.begin(), list.end(), '\n');
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(players, 2u);
  ::waitpid(own, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cap->Stop();
  EXPECT_EQ(cap->Err(), "");
  std::ifstream pidFile(dir + "/foreign.pid");
  pid_t foreign = -1;
  pidFile >> foreign;
  if (foreign > 0) ::kill(foreign, SIGTERM);

  std::lock_guard lock(heard.mu);
  EXPECT_EQ(heard.badRate, 0);
  ASSERT_GT(heard.samples.size(), 44100u * 3) << "the own player's sound was not captured";
  const std::vector<double> got = envelope(heard.samples);
  std::vector<float> noise(44100 * 6);
  {
    std::ifstream in(dir + "/noise.wav", std::ios::binary);
    in.seekg(44);
    std::vector<int16_t> pcm(noise.size());
    in.read(reinterpret_cast<char*>(pcm.data()), pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); i++)
      noise[i] = pcm[i] / 32768.0f;
  }
  const std::vector<double> want = envelope(kicks.samples);
  const double withKicks = bestCorrelation(got, want, 300),
               withNoise = bestCorrelation(got, envelope(noise), 300);
  EXPECT_GT(withKicks, 0.8);
  EXPECT_LT(withNoise, 0.3);
  std::printf("envelope correlation with the own kicks %.3f, with the foreign noise %.3f\n",
              withKicks, withNoise);
  // The white noise would fill every gap between the kicks.
  int quiet = 0;
  for (double e : got)
    quiet += e < 0.05;
  EXPECT_GT(quiet, static_cast<int>(got.size()) / 2);
}

TEST(Loopback, StopOfAHungCaptureReturnsAfterOneSecond) {
  PulseServer server;
  ASSERT_TRUE(server.Ready());
  ScopedEnv env(server.Env());
  std::atomic<bool> inside{false};
  auto r = Start([&](std::span<const float>, int, int64_t) {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a callback that hangs
  });
  ASSERT_TRUE(r.ok()) << r.error();
  std::shared_ptr<Capture> cap = *r;
  while (!inside)
    std::this_thread::yield();
  const int64_t before = mono::NowMs();
  cap->Stop();
  const int64_t took = mono::NowMs() - before;
  EXPECT_GE(took, 990);
  EXPECT_LT(took, 1500);
  EXPECT_FALSE(cap->Done());
  EXPECT_TRUE(cap->WaitDone(3000));
  EXPECT_EQ(cap->Err(), "");
}

TEST(Loopback, FailingCallbackLosesOneDeliveryAndAServerThatGoesEndsTheCapture) {
  auto server = std::make_unique<PulseServer>();
  ASSERT_TRUE(server->Ready());
  ScopedEnv env(server->Env());
  std::atomic<int> calls{0};
  auto r = Start([&](std::span<const float>, int, int64_t) {
    if (calls++ == 0) throw std::runtime_error("the first delivery fails");
  });
  ASSERT_TRUE(r.ok()) << r.error();
  std::shared_ptr<Capture> cap = *r;
  while (calls < 2)
    std::this_thread::yield();
  EXPECT_EQ(cap->Counts().panics, 1);
  server.reset();
  ASSERT_TRUE(cap->WaitDone(3000));
  EXPECT_NE(cap->Err().find("loopback: the sound server went away"), std::string::npos)
      << cap->Err();
}

TEST(Loopback, MissingCaptureIsDone) {
  Capture none(nullptr);
  EXPECT_TRUE(none.Done());
  EXPECT_EQ(none.Err(), "");
  EXPECT_EQ(none.Info(), "");
  none.Stop();
}

// A process that ends between the listing and the read of its stat file makes the read itself
// fail after the open succeeded (ESRCH). A stat "file" that is a folder fails the same way
// (EISDIR): such a process is simply not in the tree, never a failure of the capture.
TEST(ProcessTreeRead, AStatThatFailsToReadIsSkipped) {
  const std::string proc = ::testing::TempDir() + "proctree-" + std::to_string(::getpid());
  auto dir = [](const std::string& d) { std::filesystem::create_directories(d); };
  auto stat = [&](int pid, int parent) {
    dir(proc + "/" + std::to_string(pid));
    std::ofstream(proc + "/" + std::to_string(pid) + "/stat")
        << pid << " (a (b) c) S " << parent << " 1 1 0\n";
  };
  stat(10, 1);
  stat(11, 10);
  dir(proc + "/12/stat");  // gone while read
  stat(13, 11);
  std::vector<int> tree;
  EXPECT_NO_THROW(tree = detail::ProcessTree(10, proc));
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(tree, (std::vector<int>{10, 11, 13}));
  std::filesystem::remove_all(proc);
}

}  // namespace loopback_test
}  // namespace palimbrosa::loopback

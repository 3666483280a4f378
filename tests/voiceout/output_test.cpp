// The output's own bookkeeping on a device with a hand clock: the clock its audio thread's
// wake-ups are stamped on, which the watch reads to tell a stuck driver; the periodic line, said
// only while a source is attached; and a Stop that a driver holding the stream cannot keep.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "handdevice.h"
#include "pulse_room.h"
#include "voiceout/output.h"

namespace palimbrosa::voiceout {
namespace output_test {

int64_t clockNs(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A step of the wall clock (a time sync, a resume) must neither fake a stuck driver nor hide
// one: the wake-ups are stamped on the monotonic clock, which no step moves.
TEST(VoiceOutWatch, WakeUpsAreStampedOnTheMonotonicClockNotTheWallClock) {
  const int64_t wake = Output::WakeClockNs();
  EXPECT_LT(std::abs(wake - clockNs(CLOCK_MONOTONIC)), 1'000'000'000);
  EXPECT_GT(std::abs(wake - clockNs(CLOCK_REALTIME)), int64_t{3600} * 1'000'000'000)
      << "the wall clock is decades away from the monotonic one";
  EXPECT_FALSE(Output::DriverStuck(wake, Output::WakeClockNs()));
  EXPECT_TRUE(Output::DriverStuck(wake, wake + 3'000'000'000));
  EXPECT_FALSE(Output::DriverStuck(0, wake)) << "no wake-up yet";
}

// What a test sees of the device the output opened: whether the driver lets go of a wait, and
// how often the stream was closed.
struct driver {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;  // under mu: a wait does not return until let go
  std::atomic<int> waits{0};
  std::atomic<int> closed{0};
  void hold() {
    std::lock_guard lock(mu);
    held = true;
  }
  void letGo() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  }
};

// A hand device whose engine asks for frames every 2 ms of real time, 10 ms of its own clock.
class pacedDevice : public testing::HandDevice {
 public:
  explicit pacedDevice(std::shared_ptr<driver> d) : drv(std::move(d)) {}
  base::Result<bool> Wait(int) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::unique_lock lock(drv->mu);
      drv->cv.wait(lock, [&] { return !drv->held; });
    }
    Advance(10);
    drv->waits++;
    return true;
  }
  void Close() override { drv->closed++; }

 private:
  std::shared_ptr<driver> drv;
};

class quietSource : public voice::Source {
 public:
  void PumpTo(int64_t) override {}
  void ReportUnderrun(int64_t) override {}
  void SetOutputLatencyMs(int64_t) override {}
};

// An output on a paced hand device: its clock is the party's, its lines collected, its watch
// always sees the same device, and its audio thread a plain one.
Config handConfig(const std::shared_ptr<driver>& d, testing::Lines& lines) {
  Config c;
  c.open = [d]() -> base::Result<std::unique_ptr<Stream>> {
    auto dev = std::make_unique<pacedDevice>(d);
    return std::unique_ptr<Stream>(std::move(dev));
  };
  c.Party = [] { return int64_t{5'000'000}; };
  c.OnLine = lines.Sink();
  c.thread = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  c.watch = []() -> base::Result<std::string> { return std::string("hand"); };
  c.watchRun = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  c.pause = [] {};
  c.lineEvery = std::chrono::milliseconds(50);
  return c;
}

TEST(VoiceOutLine, ThePeriodicLineIsSaidOnlyWhileASourceIsAttached) {
  const std::string periodic = "🔊 voice out (this PC's own): lead ";
  for (const bool withSource : {false, true}) {
    SCOPED_TRACE(withSource ? "with a source" : "without a source");
    auto d = std::make_shared<driver>();
    testing::Lines lines;
    base::Result<std::shared_ptr<Output>> o = Start(handConfig(d, lines));
    ASSERT_TRUE(o.ok()) << o.error();
    if (withSource) (*o)->Attach(std::make_shared<quietSource>());
    // Well past three line periods of steps.
    while (d->waits.load() < 150)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (*o)->Stop();
    if (withSource) {
      EXPECT_GE(lines.Count(periodic), 2) << lines.All();
      EXPECT_EQ(lines.Count("ms to the speaker; since the last line: underruns "),
                lines.Count(periodic));
    } else {
      EXPECT_EQ(lines.Count(periodic), 0) << lines.All();
    }
    EXPECT_GT((*o)->Stats().Steps, 100) << "the output kept writing all the same";
  }
}

TEST(VoiceOutStop, ADriverHoldingTheStreamCannotKeepStopWaiting) {
  auto d = std::make_shared<driver>();
  testing::Lines lines;
  Config c = handConfig(d, lines);
  c.stopWait = std::chrono::milliseconds(200);
  base::Result<std::shared_ptr<Output>> o = Start(c);
  ASSERT_TRUE(o.ok()) << o.error();
  while (d->waits.load() < 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  d->hold();
  const int held = d->waits.load();
  (*o)->Stop();
  EXPECT_EQ(lines.Count("🔊 voice out: the audio driver did not let go of the stream in time — "
                        "carrying on without it"),
            1)
      << lines.All();
  EXPECT_EQ(d->closed.load(), 0) << "the audio thread is still in the driver";
  EXPECT_LE(d->waits.load(), held + 1);
  d->letGo();
  for (int i = 0; i < 300 && d->closed.load() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(d->closed.load(), 1) << "closed once the driver lets go";
  (*o)->Stop();
  EXPECT_EQ(lines.Count("did not let go"), 1) << "a second Stop finds the thread gone";
}

}  // namespace output_test
}  // namespace palimbrosa::voiceout

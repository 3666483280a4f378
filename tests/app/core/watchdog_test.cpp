/*
 * Tests how a stalled UI thread is noticed and reported, and what the log says of the process's
 * health. The decision is tried alone first, from beats and ticks at given times; then the
 * Watchdog runs around it, sending beats to a fake UI thread that answers only when a test lets
 * it. Both use manual clocks and must be ticked about once a second, because a long gap between
 * ticks is read as the whole app having stood still. The stack dump and the thread count are
 * checked on real threads.
 */
#include "app/core/watchdog.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/core/health.h"
#include "app/core/threadstacks.h"
#include "tempdir.h"

namespace palimbrosa::app {
namespace watchdog_test {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;

// TickModal is given 0 when there is no modal wait, so the story's times are kept well away from
// 0.
constexpr int64_t kT0 = int64_t{1} << 30;

// ---- the decision alone ----

struct Step {
  int64_t at;       // ms after the start
  int64_t beatAt;   // the UI thread ran a beat at this offset just before the tick; -1 none
  int64_t modalAt;  // the UI thread entered a modal wait at this offset; -1 none
  UIWatch::Verdict verdict;
  // What the verdict should report: for a stall that begins or a modal wait that ends, the silence
  // so far; for a stall that ended, the time since it was reported; for a stand-still, the gap
  // since the tick before.
  int64_t ms;
};

struct Story {
  const char* name;
  std::vector<Step> steps;
};

TEST(TickModal, Stories) {
  using V = UIWatch::Verdict;
  // Ticks every second with no beat answered, up to and including `to`.
  auto silent = [](int64_t from, int64_t to, int64_t modalAt = -1) {
    std::vector<Step> s;
    for (int64_t t = from; t <= to; t += 1000)
      s.push_back({t, -1, modalAt, V::Nothing, t});
    return s;
  };
  auto join = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Silence is accepted at 4000 ms and is a stall at 5000. A modal wait that began at 500 still
  // excuses the tick at 60000, being 59.5 s old, but not the one at 61000, when it is 60.5 s old.
  // After a sleep or an excused wait the silence is counted afresh: the wait that ends at 31000
  // leaves 35000 quiet and makes 36000 a stall.
  const Story stories[] = {
      {"answering every second",
       {{1000, 900, -1, V::Nothing, 100}, {2000, 1900, -1, V::Nothing, 100}}},
      {"blocked for 5 s, then answers",
       join(silent(1000, 4000), {{5000, -1, -1, V::StallBegins, 5000},
                                 {6000, -1, -1, V::Nothing, 6000},  // reported once
                                 {7000, 6500, -1, V::StallEnded, 2000},
                                 {8000, 7500, -1, V::Nothing, 500}})},
      {"the PC slept for an hour",
       {{1000, 900, -1, V::Nothing, 100},
        {3601000, -1, -1, V::StoodStill, 3600000},
        {3602000, -1, -1, V::Nothing, 1000}}},  // no stall right after waking
      {"a title-bar button held for 30 s",
       join(silent(1000, 30000, 500),
            {{31000, -1, -1, V::ModalEnded, 31000},
             {32000, -1, -1, V::Nothing, 1000},  // a fresh 4 s after the wait
             {35000, -1, -1, V::Nothing, 4000},
             {36000, -1, -1, V::StallBegins, 5000}})},
      {"held for 70 s: past the excuse it is a stall",
       join(silent(1000, 60000, 500), {{61000, -1, 500, V::StallBegins, 61000},
                                       {62000, -1, 500, V::Nothing, 62000},
                                       {63000, 62500, -1, V::StallEnded, 2000}})},
      {"a modal wait that begins during a stall is no excuse",
       join(silent(1000, 4000),
            {{5000, -1, -1, V::StallBegins, 5000}, {6000, -1, 5500, V::Nothing, 6000}})},
  };
  for (const Story& story : stories) {
    // The start counts as the first answer, which is why a story without beats stalls at 5000.
    UIWatch w(kT0);
    for (const Step& s : story.steps) {
      // The beat goes in before the tick and carries its own earlier time, so the tick sees an age
      // and not zero.
      if (s.beatAt >= 0) w.Beat(kT0 + s.beatAt);
      UIWatch::Answer a = w.TickModal(kT0 + s.at, s.modalAt >= 0 ? kT0 + s.modalAt : 0);
      EXPECT_EQ(a.verdict, s.verdict) << story.name << " at " << s.at;
      // A "nothing" carries the age of the last beat, which only matters for the other verdicts.
      if (s.verdict != V::Nothing) {
        EXPECT_EQ(a.ms, s.ms) << story.name << " at " << s.at;
      }
    }
  }
}

// ---- the task around it ----

// The UI thread: beats wait in its queue until the test lets it run.
class FakeUI : public UIThread {
 public:
  void Dispatch(std::function<void()> fn) override { queued.push_back(std::move(fn)); }
  // Zero means that no modal wait is going on.
  int64_t ModalSince() const override { return modal; }
  int64_t Dropped() const override { return dropped; }
  int64_t EvalFailures() const override { return failed; }
  // Leaving the queue unrun is how a test plays a blocked UI thread. A queued function must not
  // call Dispatch from in here, since adding to the deque would invalidate the loop's iterators.
  void runQueued() {
    for (auto& fn : queued)
      fn();
    queued.clear();
  }
  std::deque<std::function<void()>> queued;
  int64_t modal = 0;
  int64_t dropped = 0;
  int64_t failed = 0;
};

class WatchdogTest : public ::testing::Test {
 protected:
  // The members below are initialized before this body runs, so the folder, recorder and app clock
  // it uses are ready.
  WatchdogTest() {
    crashFd = ::open((dir / "crash.log").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    application = App::New(std::make_shared<Settings>(), rec, "6.65.1", "Test PC");
    application->setClock(&appClock);
  }
  // A test's Watchdog is a local of the test body and so is gone before the descriptor it was
  // given is closed.
  ~WatchdogTest() override { ::close(crashFd); }

  // The inputs look at the fixture through `this`, so a test can change `attached` or `closing`
  // later and the Watchdog already made will see it. The fixture has to outlive the result.
  Watchdog make() {
    WatchdogInputs in;
    in.window = [this]() -> std::shared_ptr<UIThread> { return attached ? ui : nullptr; };
    in.closing = [this] { return closing; };
    in.rec = rec;
    in.app = application.get();
    in.crashLog = crashFd;
    in.clock = &clock;
    // A fixed text in place of real stacks, so the crash log can be compared word for word.
    in.stacks = [] { return std::string("thread 1 \"palimbrosa\" (S)\n  frame\n"); };
    return Watchdog(std::move(in));
  }
  // Ticks once a second from the next second up to and including `until` ms after the start.
  void tickUntil(Watchdog& dog, int64_t until) {
    // Continues from the clock's present time, so calls can follow one another, and stops before a
    // step that would pass `until`.
    while (clock.NowMs() + 1000 <= kT0 + until) {
      clock.Advance(1000);
      // A failed assertion here leaves only this helper, not the test that called it.
      ASSERT_TRUE(dog.Tick());
    }
  }
  std::vector<std::string> lines() { return rec->Tail(100); }

  TempDir dir;
  int crashFd = -1;
  mono::Manual clock{kT0};
  // A start unlike the other clock's, so a test can tell which of the two a time was taken from.
  mono::Manual appClock{5'000'000};
  // Must stay below `clock`, whose address it takes, so that the clock is built first and
  // destroyed last.
  std::shared_ptr<Recorder> rec = Recorder::NewRecorder("", 100, &clock);
  std::unique_ptr<App> application;
  std::shared_ptr<FakeUI> ui = std::make_shared<FakeUI>();
  bool attached = true;
  bool closing = false;
};

TEST_F(WatchdogTest, AFiveSecondBlockIsDumpedOnceAndItsEndIsTold) {
  Watchdog dog = make();
  tickUntil(dog, 4000);
  EXPECT_THAT(lines(), IsEmpty());
  // The tick at 5000 writes the warning and the one at 6000 must not repeat it.
  tickUntil(dog, 6000);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0], EndsWith("  WARN  the window has not answered for 5000 ms — writing "
                                   "every stack to the crash log now"));
  std::string crash = testing::readFile(dir / "crash.log");
  EXPECT_THAT(crash, StartsWith("\n==== UI THREAD STALLED 5000 ms at 20"));
  EXPECT_THAT(crash, HasSubstr(" ====\nthread 1 \"palimbrosa\" (S)\n  frame\n"));
  EXPECT_THAT(crash, EndsWith("\n==== END STALL DUMP ====\n"));

  ui->runQueued();  // the UI thread wakes and runs every beat it was sent
  // The stall was reported at 5000 and the first tick to see an answer is at 7000, hence the 2000
  // ms in the line.
  tickUntil(dog, 7000);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_THAT(lines()[1], EndsWith("  WARN  the window started answering again after 2000 ms — "
                                   "the stack dump is in crash.log"));
  tickUntil(dog, 9000);
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(WatchdogTest, AnHourAsleepIsAStandStillThatTellsTheApp) {
  Watchdog dog = make();
  // A single jump with no ticks in between is what a sleeping machine looks like from here.
  clock.Advance(3600 * 1000);
  ASSERT_TRUE(dog.Tick());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0], EndsWith("  UI  ⏸ the whole app stood still for 3600 s (the PC "
                                   "asleep?) — not a stall"));
  // The waking time is taken from the app's own clock, not from the one that drives the Watchdog.
  EXPECT_EQ(application->wokeAt.load(), 5'000'000);
  // Three more silent ticks stay quiet, because the silence is counted from the waking and not
  // from the start.
  tickUntil(dog, 3600 * 1000 + 3000);
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(testing::readFile(dir / "crash.log"), "");
}

TEST_F(WatchdogTest, ModalWaitsAreExcusedForAMinute) {
  Watchdog dog = make();
  ui->modal = kT0 + 500;
  tickUntil(dog, 30000);
  ui->modal = 0;
  tickUntil(dog, 31000);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(
      lines()[0],
      EndsWith("  UI  🪟 the window waited 31000 ms inside Windows' own loop (a title-bar "
               "button held, the window moved or sized, or a menu open) — not a stall"));

  // Answering now, at 31000, gives the second wait a fresh start. It begins at 31500, so at 92000
  // the silence is 61000 ms and the wait 60.5 s old, just past the excuse and told as 60 s.
  ui->runQueued();
  ui->modal = clock.NowMs() + 500;
  tickUntil(dog, 31000 + 61000);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_THAT(lines()[1], HasSubstr("the window has not answered for 61000 ms, 60 s of it inside "
                                    "Windows' own modal loop — writing every stack"));
}

TEST_F(WatchdogTest, NoStallBeforeTheWindowAndNoTickAfterClosing) {
  // With no window there is nobody to send beats to, and the 20 s of silence must not count as a
  // stall.
  attached = false;
  Watchdog dog = make();
  tickUntil(dog, 20000);
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_THAT(ui->queued, IsEmpty());

  attached = true;
  tickUntil(dog, 24000);  // the window is new: its first 4 s count as answering
  EXPECT_THAT(lines(), IsEmpty());
  // Counted from 20000, the last tick without a window, the silence is now 5000 ms.
  tickUntil(dog, 25000);
  EXPECT_EQ(lines().size(), 1u);

  closing = true;
  clock.Advance(1000);
  EXPECT_FALSE(dog.Tick());
}

TEST(ThreadStacks, EveryThreadIsListedWithItsFrames) {
  std::mutex m;
  std::condition_variable cv;
  bool parked = false, release = false;
  pid_t tid = 0;
  std::thread helper([&] {
    // The name is set before the helper says it is parked, so the dump is sure to find it.
    pthread_setname_np(pthread_self(), "parked-helper");
    std::unique_lock lock(m);
    // Written under the mutex that the test also holds when it sees `parked`, so the id can be
    // read afterwards without a race.
    tid = gettid();
    parked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return parked; });
  }
  // Having said it is parked, the helper still runs until the wait puts it to sleep; on a busy
  // machine the dump could otherwise catch it running.
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 5000; ++i) {
    const std::string text = testing::readFile(stat);
    // In this file the thread's name stands in parentheses and may contain one itself, so the last
    // one is searched for. The state letter follows it, and S means asleep.
    const size_t close = text.rfind(')');
    if (close != std::string::npos && text.compare(close, 4, ") S ") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string dump = threadStacks(size_t{1} << 20);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Joined ahead of the checks: a failed ASSERT returns from the test at once, and destroying a
  // std::thread that is still joinable ends the process.
  helper.join();

  EXPECT_THAT(dump, HasSubstr("the thread writing this dump\n  "));
  size_t at = dump.find("\"parked-helper\" (S)\n");
  ASSERT_NE(at, std::string::npos) << dump;
  // Its own frames follow, down in the wait it is parked in.
  std::string block = dump.substr(at, dump.find("\n\n", at) - at);
  EXPECT_THAT(block, HasSubstr("\n  "));
  // The wait on the condition sleeps inside the C library, so its name must show up among the
  // frames.
  EXPECT_THAT(block, HasSubstr("libc.so"));
  EXPECT_THAT(block, Not(HasSubstr("did not answer")));

  std::string small = threadStacks(300);
  // The closing notice counts towards the limit too.
  EXPECT_LE(small.size(), 300u);
  EXPECT_THAT(small, EndsWith("(cut here: the dump is limited)\n"));
}

// ---- the health line ----

TEST(Health, TheLineAndItsWarnings) {
  mono::Manual clock;
  auto rec = Recorder::NewRecorder("", 100, &clock);
  auto ui = std::make_shared<FakeUI>();
  ui->dropped = 2;
  ui->failed = 1;
  int64_t threads = 0, heapMb = 0;
  bool attached = false;
  HealthInputs in;
  // The sources read the test's local variables by reference, so changing one before a tick
  // changes what Health sees.
  in.window = [&]() -> std::shared_ptr<UIThread> { return attached ? ui : nullptr; };
  in.closing = [] { return false; };
  in.pageWaiting = [] { return int64_t{3}; };
  in.rec = rec;
  in.threads = [&] { return threads; };
  in.heapBytes = [&] { return heapMb << 20; };
  Health health(in);

  struct Tick {
    int64_t threads, heapMb;
    std::vector<std::string> warnings;
  };
  // A warning needs more than 40 threads above the earlier reading, or more than twice its memory
  // plus 64 MB. So 111 passes 70 + 40 = 110 and 600 passes 2 × 250 + 64 = 564, while 151 and 1264
  // only reach their limits. The last pair, 192 and 2593, is one above 191 and 2592.
  const Tick ticks[] = {
      {30, 100, {}},
      {70, 250, {}},  // 70 is not over 30 + 40, 250 not over 2 × 100 + 64
      {111,
       600,
       {"the live threads climbed from 70 to 111 — that is a leak; please send this log",
        "memory climbed from 250 MB to 600 MB — please send this log"}},
      {151, 1264, {}},  // the next warnings needed more than 151 and 1264
      {192,
       2593,
       {"the live threads climbed from 151 to 192 — that is a leak; please send this log",
        "memory climbed from 1264 MB to 2593 MB — please send this log"}},
      {10, 1, {}},
  };
  for (const Tick& t : ticks) {
    threads = t.threads;
    heapMb = t.heapMb;
    // Remembering the count lets each round look only at the lines its own tick added. The
    // recorder's 100 lines are enough that none falls out and shifts them.
    size_t before = rec->Tail(1000).size();
    ASSERT_TRUE(health.Tick());
    std::vector<std::string> got = rec->Tail(1000);
    got.erase(got.begin(), got.begin() + static_cast<ptrdiff_t>(before));
    ASSERT_EQ(got.size(), 1 + t.warnings.size()) << t.threads;
    EXPECT_THAT(got[0], HasSubstr("  UI  health: "));
    for (size_t i = 0; i < t.warnings.size(); i++) {
      EXPECT_THAT(got[1 + i], EndsWith("  WARN  " + t.warnings[i]));
    }
  }
  // The fake window already holds 2 dropped and 1 failed, but it is not attached yet, so both are
  // told as 0.
  EXPECT_THAT(rec->Tail(1000)[0], EndsWith("  UI  health: 30 threads, 100 MB heap, 3 page messages "
                                           "waiting, 0 dropped, 0 page calls failed"));
  attached = true;
  threads = 0;  // a reading of none still counts this thread
  ASSERT_TRUE(health.Tick());
  EXPECT_THAT(rec->Tail(1)[0], EndsWith("  UI  health: 1 threads, 1 MB heap, 3 page messages "
                                        "waiting, 2 dropped, 1 page calls failed"));
}

TEST(Health, LiveThreadsCountsThisProcess) {
  int64_t before = liveThreads();
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::thread extra([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return go; });
  });
  // The extra thread cannot end before `go` is set, so it is counted whether or not it has reached
  // its wait.
  EXPECT_EQ(liveThreads(), before + 1);
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  extra.join();
}

}  // namespace watchdog_test
}  // namespace palimbrosa::app

/*
 * Runs a real App against a recording page and window and checks what reaches the page, the log
 * and the settings file. The App and its Recorder share one hand-driven clock, which stands still
 * until a test advances it, so log stamps are exact text such as 00:00.0. Log lines reach the page
 * on another thread once Start has run, so those tests wait for them, while messages from emit and
 * HandleMessage are read straight after the call. The log window and the karaoke work queue are
 * also tested alone.
 */
#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>

#include "peer.h"
#include "tempdir.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace app_test {

using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// Collects what reaches the page; tests wait for the log pump's thread through it.
class FakeSender : public Sender {
 public:
  // The message is stored before the wait, so a stalled Send already counts as arrived for
  // waitFor. The wait gives up mu_ while it sleeps, which lets hold(false) and the readers in.
  void Send(const std::string& json) override {
    std::unique_lock lock(mu_);
    sent_.push_back(json);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
  }
  // While held, the page stalls: Send keeps the pump waiting after each message.
  void hold(bool on) {
    {
      std::lock_guard lock(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }
  // The first n messages, once they have arrived (empty after 10 s).
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The ten seconds are real time, not the manual clock. A timeout gives an empty list, so
    // callers check the size before they index it.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; })) return {};
    return {sent_.begin(), sent_.begin() + static_cast<ptrdiff_t>(n)};
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
  bool held_ = false;
};

// A window that keeps what it was told about the microphone.
class FakeShell : public testing::NullShell {
 public:
  void SetMicAllowed(bool on) override { mic.push_back(on); }
  std::vector<bool> mic;
};

std::string logText(const std::string& json) {
  auto m = wire::Decode(json);
  return m.ok() ? wire::OptString(&*m, "line", "") : "";
}

class AppTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so the folder and the clock exist before the
  // settings, recorder and App that use them, and are destroyed after them. Keep that order when
  // adding fields.
  AppTest()
      : settings(LoadSettings(tmp / "settings.json")),
        rec(Recorder::NewRecorder("", 2000, &clock)),
        app(App::New(settings, rec, "6.65.1", "test-pc")) {
    app->setClock(&clock);
  }
  TempDir tmp;
  mono::Manual clock;
  std::shared_ptr<Settings> settings;
  std::shared_ptr<Recorder> rec;
  std::unique_ptr<App> app;
  std::shared_ptr<FakeSender> page = std::make_shared<FakeSender>();
  std::shared_ptr<FakeShell> window = std::make_shared<FakeShell>();
};

TEST_F(AppTest, StartOpensTheLogWithTheStartLineAndTellsThePage) {
  app->Attach(page, window);
  app->Start();
  auto first = page->waitFor(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(logText(first[0]), "00:00.0  UI  Palimbrosa for Linux 6.65.1 started on test-pc");
  EXPECT_EQ(rec->Tail(1).at(0), "00:00.0  UI  Palimbrosa for Linux 6.65.1 started on test-pc");
}

// At 5000 ms 25 of 40 lines pass and 15 are dropped. "next" at 6001 opens a new window and is the
// first of its 25, so 24 of the following 30 pass and 6 are dropped. The line at 7001 makes 7, and
// with the 88 lost elsewhere the note at 7002 says 95.
TEST(LogWindow, TwentyFivePerWindowAndTheRestCountedInTheNext) {
  LogWindow w;
  int64_t lost = 0;
  // Reading the count also resets it, so the 88 are reported once and "quiet" comes out without a
  // note.
  auto takeLost = [&] { return std::exchange(lost, 0); };
  int sent = 0;
  for (int i = 0; i < 40; i++)
    sent += w.pass("line " + std::to_string(i), 5000, takeLost) ? 1 : 0;
  EXPECT_EQ(sent, 25);
  EXPECT_EQ(*w.pass("next", 6001, takeLost),
            "… 15 lines not shown (they are in the log file)\nnext");
  lost = 88;
  for (int i = 0; i < 30; i++)
    w.pass("more", 6500, takeLost);
  EXPECT_FALSE(w.pass("still the window", 7001, takeLost));  // 1000 ms is not past it
  EXPECT_EQ(*w.pass("later", 7002, takeLost),
            "… 95 lines not shown (they are in the log file)\nlater");
  EXPECT_EQ(*w.pass("quiet", 20000, takeLost), "quiet");
}

TEST_F(AppTest, AStalledFeedCountsTheLinesItCouldNotHold) {
  app->Attach(page, nullptr);
  page->hold(true);
  app->Start();
  ASSERT_EQ(page->waitFor(1).size(), 1u);  // the start line, and the pump now waits on the page
  // The pump has already taken the start line, so these 600 meet an empty feed. It holds 512 and
  // loses the other 88; the oldest are kept, since l0 is the next line sent.
  for (int i = 0; i < 600; i++)
    rec->Note("NET", "l" + std::to_string(i));
  // Advanced while the pump is still stalled, so that the window opened by the start line has
  // passed when sending resumes. The new window then takes exactly l0 to l24.
  clock.Advance(2000);
  page->hold(false);
  auto sent = page->waitFor(26);
  ASSERT_EQ(sent.size(), 26u);
  EXPECT_EQ(logText(sent[1]), "… 88 lines not shown (they are in the log file)\n00:00.0  NET  l0");
  EXPECT_EQ(logText(sent[25]), "00:00.0  NET  l24");
}

TEST_F(AppTest, AFailureEndsOnlyItsTask) {
  app->guarded("position rounds", [] { throw std::runtime_error("index 7 out of range"); });
  auto lines = rec->Tail(2);
  EXPECT_EQ(lines[0], "00:00.0  WARN  internal error in position rounds: index 7 out of range");
  EXPECT_THAT(lines[1], StartsWith("00:00.0  WARN  "));
  EXPECT_THAT(lines[1], HasSubstr(" | "));
  EXPECT_THAT(lines[1], ::testing::Not(HasSubstr("\n")));

  // The same on a task of its own, and on the karaoke work queue, which goes on.
  app->Start();
  app->go("the clock", [](std::stop_token) { throw std::logic_error("no clock"); });
  // Atomic because the queue's thread sets it while the test thread polls it.
  std::atomic<bool> after{false};
  app->post([] { throw 42; });
  app->post([&] { after = true; });
  EXPECT_TRUE(eventually([&] {
    auto all = rec->Tail(50);
    auto has = [&](const std::string& s) {
      return std::any_of(all.begin(), all.end(), [&](const auto& l) { return l.ends_with(s); });
    };
    return has("internal error in the clock: no clock") &&
           has("internal error in karaoke: a failure that is not a std::exception") && after;
  }));
}

TEST_F(AppTest, AttachAllowsTheMicrophoneOnlyWhenItIsOn) {
  app->Attach(page, window);
  EXPECT_TRUE(window->mic.empty());
  settings->Set([](SettingsFields& s) { s.MicEnabled = true; });
  app->Attach(page, window);
  EXPECT_THAT(window->mic, ElementsAre(true));
}

TEST_F(AppTest, EmitEscapesForThePageAndDropsWhatItCannotSend) {
  app->emit({{"m", "x"}});  // before Attach: dropped
  app->Attach(page, nullptr);
  // The input holds the real U+2028 and U+2029 characters; the raw string expected below holds
  // their six-character escapes.
  app->emit({{"m", "toast"}, {"text", "<b>Tom & Jerry</b>\u2028\u2029"}});
  // NaN has no JSON form, so the message cannot be encoded and nothing reaches the page.
  app->emit({{"m", "bad"}, {"v", std::nan("")}});
  EXPECT_THAT(
      page->all(),
      ElementsAre(
          R"({"m":"toast","text":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e\u2028\u2029"})"));
}

// The first Stop writes volume 33. The later change to 44 stays in memory, which shows that
// neither Set nor a second Stop writes the file.
TEST_F(AppTest, StopRunsOnce) {
  app->Start();
  settings->Set([](SettingsFields& s) { s.Volume = 33; });
  app->Stop();
  SettingsFields onDisk;
  decodeSettings(testing::readFile(tmp / "settings.json"), onDisk);
  EXPECT_EQ(onDisk.Volume, 33);

  settings->Set([](SettingsFields& s) { s.Volume = 44; });
  app->Stop();
  decodeSettings(testing::readFile(tmp / "settings.json"), onDisk);
  EXPECT_EQ(onDisk.Volume, 33);
}

TEST_F(AppTest, HandlesPageMessagesAndReplies) {
  app->Attach(page, nullptr);
  app->HandleMessage("not json");
  app->HandleMessage(R"(["m","record"])");
  app->HandleMessage(R"({"m":"clockProbe","p":3})");
  app->HandleMessage(R"({"m":"setVolume","pct":40})");
  app->HandleMessage(R"({"m":"setStartLead","ms":300})");
  // Neither 701 nor 5.0 replaces the 300 stored just before: one is too large, the other is
  // written as a fraction.
  app->HandleMessage(R"({"m":"setStartLead","ms":701})");
  app->HandleMessage(R"({"m":"setStartLead","ms":5.0})");
  EXPECT_THAT(page->all(),
              ElementsAre(R"({"g":1073741824,"m":"clock","off":0,"p":3,"q":0,"ready":false})"));
  SettingsFields onDisk;
  decodeSettings(testing::readFile(tmp / "settings.json"), onDisk);
  EXPECT_EQ(onDisk.Volume, 40);
  EXPECT_EQ(onDisk.StartLead, 300);

  app->HandleMessage(R"({"m":"songStart","nl":250,"st":1,"seq":2})");
  decodeSettings(testing::readFile(tmp / "settings.json"), onDisk);
  EXPECT_EQ(onDisk.StartLead, 250);
  EXPECT_THAT(rec->Tail(1).at(0), HasSubstr("SYNC  🎵 song start: not primed by the start"));
}

// Everything is queued first and run is then called on the test's own thread. It returns because
// one of the jobs requests the stop, and from then on post refuses work.
TEST(KarActor, RunsInOrderGoesOnAfterAFailureAndDrainsOnStop) {
  karActor q;
  std::vector<int> ran;
  std::vector<std::string> failures;
  std::stop_source stop;
  for (int i = 0; i < 3; i++)
    q.post([&, i] { ran.push_back(i); });
  q.post([] { throw std::runtime_error("bad job"); });
  q.post([&] { stop.request_stop(); });
  q.post([&] { ran.push_back(9); });  // queued before the stop: still runs
  q.run(stop.get_token(), [&](std::exception_ptr f) {
    try {
      std::rethrow_exception(f);
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
  });
  EXPECT_THAT(ran, ElementsAre(0, 1, 2, 9));
  EXPECT_THAT(failures, ElementsAre("bad job"));
  EXPECT_TRUE(q.started());
  EXPECT_FALSE(q.post([] {}));
}

}  // namespace app_test
}  // namespace palimbrosa::app

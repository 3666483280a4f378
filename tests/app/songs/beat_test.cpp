// The mascots' beat on a fake capture: when a capture runs, what the page hears, the retry after
// a failure, and a stop that overtakes a start.
#include "app/songs/beat.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "../../beat/clicktrack.h"
#include "../../loopback/pulse_server.h"
#include "app/songs/songs.h"
#include "peer.h"
#include "tempdir.h"

namespace palimbrosa::app {
namespace beat_test {

using testing::eventually;

class FakeCapture final : public beatCapture {
 public:
  bool Done() const override { return done; }
  std::string Err() const override { return err; }
  std::string Info() const override { return "a fake capture"; }
  void Stop() override { stopped = true; }
  std::atomic<bool> done{false}, stopped{false};
  std::string err;
};

// Stands in for the loopback layer for one test.
class FakePlatform {
 public:
  FakePlatform() : start_(beatCaptureStart), supported_(beatCaptureSupported) {
    beatCaptureSupported = [] { return true; };
    beatCaptureStart = [this](loopback::ChunkFn fn) -> base::Result<std::shared_ptr<beatCapture>> {
      std::unique_lock lock(mu);
      starts++;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      if (!failWith.empty()) return base::Fail(failWith);
      this->fn = std::move(fn);
      last = std::make_shared<FakeCapture>();
      return std::shared_ptr<beatCapture>(last);
    };
  }
  ~FakePlatform() {
    beatCaptureStart = start_;
    beatCaptureSupported = supported_;
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  int startsSoFar() {
    std::lock_guard lock(mu);
    return starts;
  }

  std::mutex mu;
  std::condition_variable cv;
  int starts = 0;
  bool hold = false;
  std::string failWith;
  loopback::ChunkFn fn;
  std::shared_ptr<FakeCapture> last;

 private:
  beatStartFn start_;
  std::function<bool()> supported_;
};

struct PlayingPeer : testing::Peer {
  PlayingPeer() : testing::Peer("pc-00000000000000b1", "Beat") {
    EXPECT_GT(host(false), 0);
    play(true);
  }
  void play(bool playing) {
    wire::PlaybackState st;
    st.VideoId = "dQw4w9WgXcQ";
    st.Playing = playing;
    st.Seq = ++seq;
    app->OnState(st);
  }
  // The page's switch and the pair on screen.
  void allow() {
    app->beatSetWant(true);
    app->beatListen(true);
  }
  std::vector<wire::Object> beats() { return page->named("beat"); }
  int64_t seq = 0;
};

// The fake goes last, after the App has joined the tasks that may still be calling it.
struct FakeFirst {
  FakePlatform fake;
};
struct BeatFixture : FakeFirst, PlayingPeer {};

TEST(BeatFold, PeriodsFoldIntoTheDancersPace) {
  struct Case {
    double in;
    int64_t out;
  };
  const Case cases[] = {{300, 600}, {1600, 400}, {760, 380},        {379.9, 760}, {500, 500},
                        {0, 0},     {-5, 0},     {std::nan(""), 0}, {INFINITY, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(std::llround(beatFold(c.in)), c.out) << c.in;
}

TEST(Beat, ListeningOffNeverStartsTheCapture) {
  BeatFixture f;
  f.app->beatSetWant(true);
  for (int i = 0; i < 3; i++)
    f.app->beatTick();
  EXPECT_EQ(f.fake.startsSoFar(), 0);
}

TEST(Beat, PauseStopsTheCaptureAndThePageHearsOkFalse) {
  BeatFixture f;
  f.allow();
  ASSERT_TRUE(eventually([&] {
    return f.fake.startsSoFar() == 1 && f.linesWith("listening to this PC's own music") == 1;
  }));
  EXPECT_EQ(f.page->named("beatListen").back().at("on").asBool(), true);
  EXPECT_EQ(f.notes("HUMAN").back().rfind("🕺 Tiko & Nuna may listen to this PC's own music", 0),
            0u);
  f.play(false);
  f.app->beatTick();
  ASSERT_TRUE(eventually([&] { return f.fake.last->stopped.load(); }));
  ASSERT_FALSE(f.beats().empty());
  EXPECT_EQ(f.beats().back().at("ok").asBool(), false);
  const size_t said = f.beats().size();
  f.app->beatTick();  // an unchanged ok false is not repeated
  EXPECT_EQ(f.beats().size(), said);
  EXPECT_EQ(f.fake.startsSoFar(), 1);
}

TEST(Beat, LeavingThePartyStopsTheCaptureAtOnce) {
  BeatFixture f;
  f.allow();
  ASSERT_TRUE(eventually([&] { return f.fake.last != nullptr; }));
  f.app->leaveParty("the test is over");
  // Not left to the beat's next tick (none runs here): leaving stops the capture itself, on a
  // task of its own, or when a capture still starting comes up.
  ASSERT_TRUE(eventually([&] { return f.fake.last->stopped.load(); }));
  ASSERT_FALSE(f.beats().empty());
  EXPECT_EQ(f.beats().back().at("ok").asBool(), false);
}

TEST(Beat, FailedStartIsRetriedAfterAMinuteAndLoggedOnce) {
  BeatFixture f;
  f.fake.failWith = std::string(loopback::kErrUnavailable) + ": no sound server answered";
  f.clock.Set(36000000);  // 10:00:00
  f.allow();
  ASSERT_TRUE(eventually([&] {
    auto b = f.beats();
    return !b.empty() && wire::OptString(&b.back(), "why", "") == "unavailable";
  }));
  ASSERT_TRUE(eventually([&] { return f.linesWith("keep the party's own beat") == 1; }));
  EXPECT_EQ(f.notes("SYNC").back(),
            "🕺 Tiko & Nuna keep the party's own beat: the sound server here cannot hand an app its "
            "own sound (" +
                f.fake.failWith + ")");
  f.clock.Set(36000000 + 59999);
  f.app->beatTick();
  EXPECT_EQ(f.fake.startsSoFar(), 1);
  f.clock.Set(36000000 + 60000);
  f.app->beatTick();
  ASSERT_TRUE(eventually([&] { return f.fake.startsSoFar() == 2; }));
  ASSERT_TRUE(eventually([&] {
    size_t why = 0;
    for (const wire::Object& b : f.beats())
      why += wire::OptString(&b, "why", "") == "unavailable";
    return why == 2;
  }));
  EXPECT_EQ(f.linesWith("keep the party's own beat"), 1);
}

TEST(Beat, StopDuringAStartStopsTheLateCaptureAtOnce) {
  BeatFixture f;
  f.fake.hold = true;
  f.allow();
  ASSERT_TRUE(eventually([&] { return f.fake.startsSoFar() == 1; }));
  f.app->songs().beatStop();
  EXPECT_EQ(f.beats().back().at("ok").asBool(), false);  // said even though nothing was heard yet
  f.fake.release();
  ASSERT_TRUE(eventually([&] { return f.fake.last && f.fake.last->stopped.load(); }));
  EXPECT_EQ(f.linesWith("listening to this PC's own music"), 0);
}

TEST(Beat, HeardBeatReachesThePageAndRepeatsEveryTwoSeconds) {
  BeatFixture f;
  f.settings->Set([](SettingsFields& s) { s.AudioPathMs = 40; });
  f.allow();
  ASSERT_TRUE(eventually([&] { return f.linesWith("listening to this PC's own music") == 1; }));
  app::testing::TempDir dir;
  const beat::testing::ClickTrack track = beat::testing::MakeClickTrack(dir.path(), 120, 8);
  ASSERT_FALSE(track.samples.empty()) << "sox could not make the click track";
  // The track through the capture's callback in 10 ms chunks, on the app's clock, round and round
  // (eight seconds are sixteen whole beats).
  size_t at = 0;
  auto feed = [&](int ms) {
    for (int k = 0; k < ms / 10; k++, at = (at + 441) % track.samples.size()) {
      f.clock.Advance(10);
      f.fake.fn(std::span<const float>(track.samples.data() + at, 441), loopback::kRate,
                f.clock.NowMs());
    }
  };
  feed(8000);
  f.app->beatTick();
  ASSERT_FALSE(f.beats().empty());
  wire::Object b = f.beats().back();
  ASSERT_TRUE(b.at("ok").asBool());
  EXPECT_EQ(b.at("period").asInt(), 500);
  EXPECT_EQ(b.at("bpm").asInt(), 120);
  EXPECT_GE(b.at("age").asInt(), -40);
  EXPECT_LT(b.at("age").asInt(), 500);
  EXPECT_EQ(f.linesWith("🕺 Tiko & Nuna dance to this PC's own music: 120 BPM (heard from its "
                        "own sound — no microphone)"),
            1);

  const size_t said = f.beats().size();
  feed(500);
  f.app->beatTick();
  EXPECT_EQ(f.beats().size(), said);
  feed(1500);
  f.app->beatTick();
  ASSERT_EQ(f.beats().size(), said + 1);
  // Fresh: measured from the latest beat heard, not the old one's age carried on.
  EXPECT_GE(f.beats().back().at("age").asInt(), -40);
  EXPECT_LT(f.beats().back().at("age").asInt(), 500);
  EXPECT_EQ(f.beats().back().at("period").asInt(), 500);
  EXPECT_EQ(f.linesWith("dance to this PC's own music"), 1);

  // A wrong rate never feeds the tracker and is said once.
  f.fake.fn(std::span<const float>(track.samples.data(), 480), 48000, f.clock.NowMs());
  f.fake.fn(std::span<const float>(track.samples.data(), 480), 48000, f.clock.NowMs());
  EXPECT_EQ(f.linesWith("came at 48000 Hz, the beat tracker expects 44100"), 1);
}

// A page that holds the first "beatListen" it is told until the test lets it through, and lets
// it through by itself at its end, so that a failed assertion leaves no task waiting.
class HoldingPage : public testing::PageLog {
 public:
  ~HoldingPage() override { let(); }
  void Send(const std::string& json) override {
    auto m = wire::Decode(json);
    if (m.ok() && wire::OptString(&*m, "m", "") == "beatListen" && !held_.exchange(true)) {
      holding_.set_value();
      go_.wait();
    }
    PageLog::Send(json);
  }
  bool holding() { return holdingF_.wait_for(testing::kWait) == std::future_status::ready; }
  void let() {
    if (!let_.exchange(true)) letGo_.set_value();
  }

 private:
  std::atomic<bool> held_{false}, let_{false};
  std::promise<void> holding_, letGo_;
  std::future<void> holdingF_ = holding_.get_future();
  std::shared_future<void> go_ = letGo_.get_future().share();
};

// The page's switch turned on and at once off again: the second change waits for the first to
// be told to the page, so the page is told last what stays saved.
TEST(BeatRace, TwoQuickSwitchesSaveAndTellTheSameLastValue) {
  // The clock loop never ticks here; its gate outlives the App that waits at it.
  testing::TickGate ticks;
  testing::Peer f("pc-00000000000000b2", "Switch");
  f.app->setClockPace(ticks.pace());
  auto page = std::make_shared<HoldingPage>();
  f.app->Attach(page, f.window);
  f.app->Start();
  const auto saved = [&] {
    bool on = false;
    f.settings->Read([&](const SettingsFields& s) { on = s.BeatListen; });
    return on;
  };

  f.app->HandleMessage(R"({"m":"beatListen","on":true})");
  ASSERT_TRUE(page->holding()) << "the first change never told the page";
  EXPECT_TRUE(saved());
  f.app->HandleMessage(R"({"m":"beatListen","on":false})");
  // Time for a second change that does not wait to be told before the first one is.
  for (int i = 0; i < 30 && page->count("beatListen") == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  page->let();

  ASSERT_TRUE(eventually([&] { return page->count("beatListen") == 2; }));
  ASSERT_TRUE(testing::drained(*f.app));
  EXPECT_FALSE(saved());
  EXPECT_FALSE(page->named("beatListen").back().at("on").asBool());
}

// The real capture on a real sound server: a browser started by this program plays a 120 BPM
// track, and the dancers get its beat.
TEST(BeatOnRealSound, BrowserPlayingA120BpmTrackReachesThePage) {
  loopback::testing::PulseServer server;
  ASSERT_TRUE(server.Ready());
  loopback::testing::ScopedEnv env(server.Env());
  PlayingPeer f;
  f.app->setClock(nullptr);  // real time: the capture stamps its samples on the real clock
  const std::string dir = server.Dir().path();
  const beat::testing::ClickTrack track = beat::testing::MakeClickTrack(dir, 120, 30);
  ASSERT_FALSE(track.samples.empty()) << "sox could not make the click track";
  std::ofstream(dir + "/page.html") << "<audio autoplay loop src=\"kick120.wav\"></audio>";
  const pid_t browser = loopback::testing::Spawn(
      {"sh", "-c",
       "exec chromium --headless --no-sandbox --autoplay-policy=no-user-gesture-required "
       "--user-data-dir='" +
           dir + "/browser' 'file://" + dir + "/page.html' 2>/dev/null"},
      server.Env());
  ASSERT_GT(browser, 0);
  f.allow();
  // The clock loop's ticks, by hand, until the beat is heard (at most 40 s of browser start-up
  // and listening).
  bool heard = false;
  for (int i = 0; i < 80 && !heard; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    f.app->beatTick();
    const auto b = f.beats();
    heard = !b.empty() && b.back().at("ok").asBool();
  }
  loopback::testing::Reap(browser);
  ASSERT_TRUE(heard) << "no beat; the log's last SYNC line: "
                     << (f.notes("SYNC").empty() ? "none" : f.notes("SYNC").back());
  const wire::Object b = f.beats().back();
  // A busy machine's capture can land the beat a millisecond off the track's 500 ms; the tempo
  // the dancers are given stays the track's.
  EXPECT_NEAR(b.at("period").asInt(), 500, 5);
  EXPECT_EQ(b.at("bpm").asInt(), 120);
  EXPECT_EQ(f.linesWith("🕺 listening to this PC's own music for its beat: PulseAudio monitor"),
            1);
  EXPECT_EQ(f.linesWith("🕺 Tiko & Nuna dance to this PC's own music: 120 BPM (heard from its "
                        "own sound — no microphone)"),
            1);
  f.app->songs().beatStop();
}

}  // namespace beat_test
}  // namespace palimbrosa::app

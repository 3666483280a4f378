// The rest lift: the arithmetic of how many steps make up for the resting devices, and the lift
// as a real App gives it to the page and the log.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include "app/party/restmath.h"
#include "app/timing/timing.h"
#include "power/power.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace restlift_test {

using namespace volumetest;
using testing::member;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RestMath, StepsForTheRoomsLoss) {
  struct Case {
    int total, playing, level, steps;
  };
  for (const Case& c : {
           Case{4, 2, 50, 2},   // 0.83 dB and 1.58 dB both stay below the 3.0 dB need
           Case{4, 2, 20, 1},   // two steps would gain 3.52 dB, past the 3.25 dB ceiling
           Case{4, 2, 100, 0},  // nothing above 100
           Case{2, 1, 100, 0},  // a step would gain nothing
           Case{2, 1, 96, 1},   // the one step up to 100 is all there is
           Case{4, 3, 50, 1},   // 1.25 dB: one step's 0.83 dB is near enough
           Case{3, 3, 50, 0},   // nobody rests
           Case{10, 1, 5, 0},   // even one step (6.0 dB) is past the ceiling
       }) {
    const restTable t = restVolumeTable(c.level);
    EXPECT_EQ(restSteps(&t, 0, t.n, restNeedDb(c.total, c.playing)), c.steps)
        << c.playing << " of " << c.total << " at " << c.level;
  }
}

TEST(RestMath, EdgesAndUnusableInputs) {
  EXPECT_NEAR(restNeedDb(4, 2), 3.0103, 1e-4);
  for (auto [total, playing] :
       {std::pair{0, 0}, std::pair{2, 0}, std::pair{1, 2}, std::pair{-1, -1}})
    EXPECT_TRUE(std::isnan(restNeedDb(total, playing))) << total << "," << playing;

  const restTable t = restVolumeTable(-10);  // counts as 0
  EXPECT_EQ(t.n, 20);
  ASSERT_EQ(t.db.size(), 21u);
  EXPECT_TRUE(std::isinf(t.db[0]));
  EXPECT_DOUBLE_EQ(t.db[20], 0.0);
  EXPECT_EQ(restVolumeTable(100).n, 0);
  EXPECT_EQ(restVolumeTable(99).n, 1);
  EXPECT_EQ(restVolumeTable(95).n, 1);
  EXPECT_EQ(restVolumeTable(94).n, 2);

  EXPECT_TRUE(std::isnan(restGainDb(&t, 0, 1)));  // from silence: not finite
  EXPECT_TRUE(std::isnan(restGainDb(&t, -1, 1)));
  EXPECT_TRUE(std::isnan(restGainDb(&t, 1, 21)));
  EXPECT_DOUBLE_EQ(restGainDb(nullptr, 1, 3), 6.0);
  EXPECT_EQ(restSteps(&t, 0, t.n, 3.0), 0);  // the first gain is NaN

  // Without a table: one step for a loss of 1.5 dB or more.
  EXPECT_EQ(restSteps(nullptr, 0, 5, 1.5), 1);
  EXPECT_EQ(restSteps(nullptr, 0, 5, 1.4), 0);
  const restTable fifty = restVolumeTable(50);
  for (double need : {kNaN, 0.4, -1.0})
    EXPECT_EQ(restSteps(&fifty, 0, fifty.n, need), 0) << need;
  EXPECT_EQ(restSteps(&fifty, 0, 0, 3.0), 0);  // no room above
  EXPECT_EQ(restSteps(&fifty, -1, 5, 3.0), 0);
  EXPECT_EQ(restSteps(&fifty, 0, 1, 3.0), 1);  // only one step allowed
}

// This PC and three others, the first `resting` of the others resting.
std::vector<wire::Member> room(int resting) {
  std::vector<wire::Member> list{member(kMe, false)};
  for (int i = 0; i < 3; i++)
    list.push_back(member("pc-000000000000000" + std::to_string(i + 1), i < resting));
  return list;
}

class RestLift : public ::testing::Test {
 public:
  void SetUp() override {
    oldPower = power::Read;
    power::Read = [this] {
      power::Status s;
      s.Known = true;
      s.HasBattery = battery.load();
      return s;
    };
  }
  void TearDown() override { power::Read = oldPower; }

  // This PC's default output as the sound-path watch reads it: the machine's own speakers or a
  // Bluetooth headset, as `speakers` says at the time of the read.
  void outputs(AppFixture& f) {
    f.app->timing().setOutProbe([this]() -> base::Result<audioout::Output> {
      if (speakers.load())
        return audioout::Output{"alsa_output.pci", "Built-in Speakers", 1, "HDAUDIO", true, "pci"};
      return audioout::Output{"bluez_sink.a2dp", "Travel Headset", 5, "BTHENUM", true, "bluetooth"};
    });
  }
  // The watch's reading has landed (and the lift it asked for was looked at).
  static void outputSeen(AppFixture& f) {
    ASSERT_TRUE(
        testing::eventually([&] { return f.linesWith("this PC's sound plays through") == 1; }));
    settled(f);
  }
  // A hosting PC whose karaoke work queue runs, where the lift is worked out.
  void hosting(AppFixture& f) {
    outputs(f);
    f.app->Start();
    ASSERT_GT(f.host(true), 0);
    outputSeen(f);
  }
  // Waits for what was handed to the karaoke work queue.
  static void settled(AppFixture& f) { ASSERT_TRUE(testing::drained(*f.app)); }
  // The room is told; the member list's callback has the lift looked at again.
  static void inRoom(AppFixture& f, int resting) {
    f.app->OnMembersChanged(room(resting));
    settled(f);
  }
  // What runs on the karaoke work queue only, as the page's messages hand it there.
  static void onQueue(AppFixture& f, std::function<void()> fn) {
    f.app->post(std::move(fn));
    settled(f);
  }

  std::function<power::Status()> oldPower;
  std::atomic<bool> speakers{true};
  std::atomic<bool> battery{true};
};

TEST_F(RestLift, TwoOfFourRestingLiftAndAllBackDropsItOnce) {
  AppFixture f(50);
  hosting(f);
  inRoom(f, 2);
  EXPECT_EQ(f.lifts(), std::vector<int64_t>{10});
  EXPECT_EQ(f.linesWith("🔊 louder while 2 of 4 rest: +2 step(s) of this PC's volume (50 → 60 "
                        "of 100; the room lost 3.0 dB)"),
            1);
  inRoom(f, 2);  // nothing new
  EXPECT_EQ(f.lifts(), std::vector<int64_t>{10});

  // A page reload gets the lift again.
  f.app->onPageReady();
  settled(f);
  EXPECT_EQ(f.lifts(), (std::vector<int64_t>{10, 10}));

  inRoom(f, 0);
  inRoom(f, 0);
  EXPECT_EQ(f.lifts(), (std::vector<int64_t>{10, 10, 0}));
  EXPECT_EQ(f.linesWith("🔊 the volume goes back to 50 of 100 (nobody rests now)"), 1);
  f.app->onPageReady();  // no lift: nothing to send again
  settled(f);
  EXPECT_EQ(f.lifts().size(), 3u);
}

TEST_F(RestLift, EachReasonToDropTheLiftIsSaid) {
  // Each act hands the new look at the lift to the karaoke work queue itself.
  struct Case {
    const char* why;
    std::function<void(AppFixture&, RestLift&)> act;
  };
  const std::vector<Case> cases = {
      {"the sound left this PC's own speakers",
       [](AppFixture& f, RestLift& t) {
         t.speakers = false;
         // The page says the outputs changed; the watch reads the headset.
         f.app->HandleMessage(R"({"m":"audioDevices"})");
         ASSERT_TRUE(testing::eventually([&] { return f.lifts().size() == 2; }));
       }},
      {"somebody sings",
       [](AppFixture& f, RestLift&) {
         wire::KaraokeState k;
         k.On = true;
         k.SingerId = "pc-0000000000000001";
         f.app->OnKaraoke(k);
       }},
      {"out of the party", [](AppFixture& f, RestLift&) { f.app->leaveParty("done"); }},
  };
  for (const Case& c : cases) {
    speakers = true;
    AppFixture f(50);
    hosting(f);
    inRoom(f, 2);
    ASSERT_EQ(f.lifts(), std::vector<int64_t>{10}) << c.why;
    c.act(f, *this);
    settled(f);
    EXPECT_EQ(f.lifts(), (std::vector<int64_t>{10, 0})) << c.why;
    EXPECT_EQ(f.linesWith(std::string("🔊 the volume goes back to 50 of 100 (") + c.why + ")"), 1)
        << c.why;
  }
}

TEST_F(RestLift, SteppingOutDropsTheLiftWithoutWaitingForTheHost) {
  // A member whose host never answers the step: only this PC's own step moves the lift.
  AppFixture f(50);
  outputs(f);
  f.app->Start();
  ScriptedHost host;
  f.join(host.port());
  ASSERT_TRUE(host.welcome(kMe));
  outputSeen(f);
  ASSERT_TRUE(f.viewBecomes([](const wire::Object& v) { return v.at("connected").asBool(); }));
  inRoom(f, 2);
  ASSERT_EQ(f.lifts(), std::vector<int64_t>{10});

  f.app->stepOut(true);
  settled(f);
  EXPECT_EQ(f.lifts(), (std::vector<int64_t>{10, 0}));
  EXPECT_EQ(f.linesWith("🔊 the volume goes back to 50 of 100 (this PC rests or stepped out)"), 1);
  auto step = host.next("step");
  ASSERT_TRUE(step);
  EXPECT_EQ(wire::OptInt(&*step, "out", -1), 1);

  f.app->stepOut(false);
  settled(f);
  EXPECT_EQ(f.lifts(), (std::vector<int64_t>{10, 0, 10}));
}

TEST_F(RestLift, NoLiftOffALaptopsOwnSpeakersOrAtLevelZero) {
  struct Case {
    bool own, laptop;
    int level;
  };
  // A desktop's sound card speakers are an outside speaker too: no battery, no lift.
  for (const Case c : {Case{false, true, 50}, Case{true, true, 0}, Case{true, false, 50}}) {
    speakers = c.own;
    battery = c.laptop;
    AppFixture f(c.level);
    hosting(f);
    inRoom(f, 2);
    EXPECT_TRUE(f.lifts().empty()) << c.own << " " << c.laptop << " " << c.level;
    EXPECT_EQ(f.linesWith("louder while"), 0);
  }
}

TEST_F(RestLift, MovingTheVolumeForgetsTheLiftUntilNobodyRests) {
  AppFixture f(50);
  hosting(f);
  inRoom(f, 2);
  onQueue(f, [&f] { f.app->restVolumeMoved(70); });
  f.settings->Set([](SettingsFields& s) { s.Volume = 70; });
  EXPECT_EQ(f.linesWith("🔊 the volume was moved (60 → 70): the rest's lift is forgotten, this "
                        "volume stands"),
            1);
  EXPECT_EQ(f.lifts(), (std::vector<int64_t>{10, 0}));

  inRoom(f, 2);
  inRoom(f, 1);
  EXPECT_EQ(f.lifts().size(), 2u);                   // kept off while anyone rests
  onQueue(f, [&f] { f.app->restVolumeMoved(80); });  // no lift in force: nothing to forget
  EXPECT_EQ(f.linesWith("🔊 the volume was moved"), 1);

  inRoom(f, 0);
  inRoom(f, 2);  // a new rest after everyone was back lifts again: 70 → 80
  EXPECT_EQ(f.lifts(), (std::vector<int64_t>{10, 0, 10}));
  EXPECT_EQ(f.linesWith("(70 → 80 of 100; the room lost 3.0 dB)"), 1);
}

}  // namespace restlift_test
}  // namespace palimbrosa::app

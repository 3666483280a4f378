// Reactions and the stage applause on the karaoke work queue: this PC's taps paced and shown at
// once, the room's batches without this PC's own taps twice, one applause per song and the
// singer's stage report from the voice sender's counters.
#include <gtest/gtest.h>

#include "app/songs/songs.h"
#include "phone.h"
#include "play_fixture.h"

namespace palimbrosa::app::playtest {
namespace react_test {

using testing::deadPort;

// Renders the batch as text so a case can state it in one string. The fallback -99 would show up
// as a mismatch if an element were not a number.
std::string counts(const wire::Object& m) {
  std::string out;
  const wire::List& c = m.at("c").list();
  for (size_t i = 0; i < c.size(); i++)
    out +=
        (out.empty() ? "[" : ",") + std::to_string(wire::ArrInt64(c, static_cast<int64_t>(i), -99));
  return out + "]";
}

// A member whose line never comes up: in the party, its taps go nowhere, the test hands in the
// room's batches itself.
struct Member : testing::Peer {
  Member() : Peer(kAlice, "Alice") {
    app->Start();
    join(deadPort());
  }
  // Runs before Peer's own members are destroyed, so the party is left and the app stopped while
  // the page, clock and settings it uses still exist.
  ~Member() {
    app->leaveParty("the test is over");
    app->Stop();
  }
  // Takes the same way in as a tap on the page, and waits for the work queue so the caller can
  // read the outcome at once.
  void tap(int e) {
    app->HandleMessage(R"({"m":"react","e":)" + std::to_string(e) + "}");
    EXPECT_TRUE(drained(*app));
  }
  void batch(wire::ReactCounts c, const std::string& by = "Bo") {
    app->OnReact(c, by);
    EXPECT_TRUE(drained(*app));
  }
  std::vector<wire::Object> room() {
    std::vector<wire::Object> out;
    // A message without "mine" is taken as this PC's own and left out, so only one that says false
    // counts as the room's.
    for (const wire::Object& m : page->named("react"))
      if (!wire::OptBool(&m, "mine", true)) out.push_back(m);
    return out;
  }
};

TEST(React, TapsShowAtOnceAndAtMostThreeAWindowGoOut) {
  Member f;
  for (int i = 0; i < 4; i++)
    f.tap(1);
  f.tap(7);   // no such kind
  f.tap(-1);  // an unusable "e"
  const std::vector<wire::Object> mine = f.page->named("react");
  // Showing and sending are separate: four valid taps give four messages on the page, while the
  // pending count for the room stops at three. The kinds 7 and -1 produce neither.
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(wire::Encode(mine[0]), R"({"by":"Alice","c":[0,1,0,0,0],"m":"react","mine":true})");
  int sent = 0;
  // myPending belongs to the work queue, so it is read there. The lambda writes to a local
  // variable, which makes the drain necessary before the value is used.
  f.app->post([&] { f.app->withPlay([&](playRun& p) { sent = p.myPending[1]; }); });
  ASSERT_TRUE(drained(*f.app));
  EXPECT_EQ(sent, 3);

  // A new window 300 ms on.
  f.clock.Advance(300);
  f.tap(1);
  f.app->post([&] { f.app->withPlay([&](playRun& p) { sent = p.myPending[1]; }); });
  ASSERT_TRUE(drained(*f.app));
  // The new window lets one more tap through. The line is down and nothing has been sent off, so
  // the count goes on from 3 to 4.
  EXPECT_EQ(sent, 4);
}

// "c" is the batch less this PC's recent taps, while "all" is the batch total before that. For
// {1,0,3,0,0} after one own tap of kind 2 the page gets [1,0,2,0,0] and 4. A tap made 2000 ms
// earlier is no longer subtracted, and negative counts add nothing to either.
TEST(React, RoomBatchesLeaveOutThisPCsOwnTaps) {
  struct Case {
    const char* name;
    int tapKind;  // -1: no tap
    int64_t laterMs;
    wire::ReactCounts batch;
    const char* shown;
    int64_t all;
  } cases[] = {
      {"own tap echoed", 2, 100, {0, 0, 1, 0, 0}, "[0,0,0,0,0]", 1},
      {"own tap and the room", 2, 100, {1, 0, 3, 0, 0}, "[1,0,2,0,0]", 4},
      {"echo 2 s later shows again", 2, 2000, {0, 0, 1, 0, 0}, "[0,0,1,0,0]", 1},
      {"negative counts show as 0", -1, 0, {-3, 0, 0, 0, 1}, "[0,0,0,0,1]", 1},
  };
  for (const Case& c : cases) {
    // A new Member for each case, so no tap from an earlier case is left to be subtracted.
    Member f;
    if (c.tapKind >= 0) f.tap(c.tapKind);
    f.clock.Advance(c.laterMs);
    f.batch(c.batch);
    const std::vector<wire::Object> room = f.room();
    ASSERT_EQ(room.size(), 1u) << c.name;
    EXPECT_EQ(counts(room[0]), c.shown) << c.name;
    EXPECT_EQ(wire::OptInt64(&room[0], "all", -1), c.all) << c.name;
    EXPECT_EQ(wire::OptString(&room[0], "by", ""), "Bo") << c.name;
  }
  Member quiet;
  quiet.batch({0, -2, 0, 0, 0});
  EXPECT_TRUE(quiet.room().empty()) << "a batch of nothing shows nothing";
}

// Four taps are shown but three are sent, so the host's batch totals 3 and all of it is this PC's
// own. The page still gets that one message, with zero counts, which makes 4 + 1 = 5 in all.
TEST(React, TheHostsEchoOfThreeTapsShowsNothingTwice) {
  Hosting f;
  for (int i = 0; i < 4; i++) {
    f.app->HandleMessage(R"({"m":"react","e":0})");
    ASSERT_TRUE(drained(*f.app));
  }
  std::vector<wire::Object> room;
  ASSERT_TRUE(eventually([&] {
    // The check runs repeatedly, so the list is emptied each time and does not collect the same
    // message twice.
    room.clear();
    for (const wire::Object& m : f.page->named("react"))
      if (!wire::OptBool(&m, "mine", true)) room.push_back(m);
    return !room.empty();
  }));
  EXPECT_EQ(wire::Encode(room[0]),
            R"({"all":3,"by":"Alice","c":[0,0,0,0,0],"m":"react","mine":false})");
  EXPECT_EQ(f.page->count("react"), 5u);
}

class FakeVoice : public stageVoiceCounters {
 public:
  int64_t VoiceFrames() const override { return frames.load(); }
  int64_t FeedbackProofs() const override { return proofs.load(); }
  // Atomic because the test sets them on its own thread and the app reads them on its work queue.
  std::atomic<int64_t> frames{0}, proofs{0};
};

struct Stage : Hosting {
  Stage() {
    load("dQw4w9WgXcQ", "Song");
    sing(kAlice, "Alice");
  }
  void sing(const std::string& id, const std::string& name) {
    wire::KaraokeState k;
    k.On = true;
    k.SingerId = id;
    k.SingerName = name;
    app->OnKaraoke(k);
    EXPECT_TRUE(drained(*app));
  }
  // The stage calls belong on the work queue; draining before the return keeps whatever fn
  // captured alive while it runs.
  void run(const std::function<void()>& fn) {
    app->post(fn);
    EXPECT_TRUE(drained(*app));
  }
  void ended() {
    run([&] { app->songs().stageOnSongEnded(); });
  }
  void newTrack() {
    run([&] { app->songs().stageOnNewTrack(); });
  }
};

TEST(StageApplause, OneApplausePerSongAndItsName) {
  Stage f;
  f.ended();
  // The second end of the same song must add no applause. Loading the next song is what allows
  // another one.
  f.ended();
  ASSERT_EQ(f.page->count("applause"), 1u);
  EXPECT_EQ(wire::Encode(f.page->named("applause")[0]),
            R"({"m":"applause","me":true,"name":"Alice"})");

  // Another singer's song, a name past 24 units cut, markup carried as plain text.
  f.load("9bZkp7q5VgU", "Next");
  f.sing("phone-1", "<b>Bo</b> the very long-named singer");
  f.ended();
  ASSERT_EQ(f.page->count("applause"), 2u);
  // Markup is counted like any other text: "<b>Bo</b>" takes 9 units and " the very long-" the
  // other 15.
  EXPECT_EQ(wire::Encode(f.page->named("applause")[1]),
            R"({"m":"applause","me":false,"name":"<b>Bo</b> the very long-"})");
  EXPECT_EQ(f.linesWith("🎤 stage:"), 0) << "only the singer's own PC reports";
}

// A hundred frames make a second, rounded down, counted from the value the sender had when the
// track began. The log line is written in each case, but the page gets its report only from 15 s
// on: 1490 frames give 14 s and no report, 1500 give 15 s.
TEST(StageApplause, TheSingersReportFromTheVoiceSendersCounters) {
  struct Case {
    const char* name;
    int64_t frames0, frames, proofs;
    bool replaced;  // another sender took over during the song
    const char* line;
    int64_t sec;  // -1: no report
  } cases[] = {
      {"14.9 s", 500, 500 + 1490, 2, false,
       "🎤 stage: sang 14 s, 3 reaction(s) from the room, 2 whistle(s) caught", -1},
      {"15.0 s", 500, 500 + 1500, 0, false,
       "🎤 stage: sang 15 s, 3 reaction(s) from the room, 0 whistle(s) caught", 15},
      {"replaced sender counts from 0", 5000, 1600, 1, true,
       "🎤 stage: sang 16 s, 3 reaction(s) from the room, 1 whistle(s) caught", 16},
  };
  for (const Case& c : cases) {
    Stage f;
    auto first = std::make_shared<FakeVoice>();
    first->frames = c.frames0;
    f.app->songs().useVoiceSender(first);
    // Comes after the first sender is set, so its frame count becomes the starting point, and
    // before the reactions, so that they count for this song: 1 + 2 = 3.
    f.newTrack();
    f.app->OnReact({1, 0, 2, 0, 0}, "Bo");
    auto now = c.replaced ? std::make_shared<FakeVoice>() : first;
    now->frames = c.frames;
    now->proofs = c.proofs;
    // Handing in the same sender again must not move the starting point. A different one starts
    // from 0, so 1600 frames give 16 s even though the old sender stood at 5000.
    f.app->songs().useVoiceSender(now);
    f.ended();
    EXPECT_TRUE(f.logged("PARTY", c.line)) << c.name;
    const std::vector<wire::Object> reports = f.page->named("stageReport");
    if (c.sec < 0) {
      EXPECT_TRUE(reports.empty()) << c.name;
    } else {
      ASSERT_EQ(reports.size(), 1u) << c.name;
      EXPECT_EQ(wire::OptInt64(&reports[0], "sec", -1), c.sec) << c.name;
      EXPECT_EQ(wire::OptInt64(&reports[0], "reacts", -1), 3) << c.name;
      EXPECT_EQ(wire::OptInt64(&reports[0], "whistles", -1), c.proofs) << c.name;
    }
  }
}

}  // namespace react_test
}  // namespace palimbrosa::app::playtest

// Stage calls and the way back to the song through the real App hosting a party, with two phones
// on real loopback lines: Ben's app plays stage calls ("kl" in its hello), Cat's does not.
#include <gtest/gtest.h>

#include "app/karaoke/karaoke.h"
#include "app/karaoke/stagecalls.h"
#include "phone.h"
#include "play_fixture.h"
#include "wire/codec.h"

namespace palimbrosa::app::playtest {
namespace stagecalls_test {

using testing::Phone;
using wire::Object;

// The next "kstage" line of that kind for that singer.
std::optional<Object> callFor(Phone& p, const std::string& k, const std::string& id) {
  return p.next("kstage", [&](const Object& l) {
    return wire::OptString(&l, "k", "") == k && wire::OptString(&l, "id", "") == id;
  });
}

TEST(StageCallsHosting, EveryPhoneReadsTheCallsAndTheWayBackIsLogged) {
  Hosting pc;
  Phone ben(pc.port, "ph-ben", "Ben");
  Phone cat(pc.port, "ph-cat", "Cat", {{"kl", nullptr}});
  ASSERT_TRUE(ben.next("welcome"));
  ASSERT_TRUE(cat.next("welcome"));
  ASSERT_TRUE(eventually([&] { return pc.app->karSnap().memberCount == 3; }));
  pc.load("thesong0001", "The Song");
  const auto approve = [&](Phone& p) {
    p.say({{"type", "sing_request"}, {"kw", 2}});
    ASSERT_TRUE(eventually([&] { return pc.partyHost()->KaraokeState().HasRequest(p.id); }));
    pc.say(R"({"m":"karaokeCmd","cmd":{"approve":")" + p.id + R"("}})");
  };

  approve(ben);
  for (Phone* p : {&ben, &cat}) {
    const std::optional<Object> call = callFor(*p, "in", "ph-ben");
    ASSERT_TRUE(call);
    EXPECT_EQ(wire::OptString(&*call, "n", ""), "Ben");
    EXPECT_GT(wire::OptInt64(&*call, "say", 0), 0);
    EXPECT_EQ(wire::OptInt(&*call, "sw", 0), 1);
  }
  approve(cat);
  for (Phone* p : {&ben, &cat}) {
    const std::optional<Object> call = callFor(*p, "in", "ph-cat");
    ASSERT_TRUE(call);
    EXPECT_FALSE(wire::Has(&*call, "say"));
  }

  // The next song has a version known: it plays in its place, and nobody hears it before the end.
  pc.partyHost()->SetKaraokeVersion("othersong01", "otherkar001", "Other (Karaoke)");
  pc.app->loadYt("othersong01", "Other");
  ASSERT_TRUE(eventually([&] { return pc.state().VideoId == "otherkar001"; }));
  pc.say(R"({"m":"karaokeCmd","cmd":{"on":false}})");
  for (Phone* p : {&ben, &cat}) {
    const std::optional<Object> call = callFor(*p, "out", "ph-cat");
    ASSERT_TRUE(call);
    EXPECT_EQ(wire::OptInt(&*call, "sw", 0), 1);
  }
  EXPECT_TRUE(pc.logged("PARTY",
                        "🎵 karaoke mode ended — the song itself (othersong01) plays "
                        "from the top (nobody had heard the version yet), in place of "
                        "its karaoke version"));
  EXPECT_EQ(pc.state().VideoId, "othersong01");
}

TEST(StageCallsHosting, TheWayBackLineTellsWhereTheSongGoesOn) {
  Hosting pc;
  pc.app->OnBackToSong("thesong0001", 75'400, true);
  pc.app->OnBackToSong("thesong0001", 165'000, false);
  EXPECT_TRUE(pc.logged("PARTY",
                        "🎵 karaoke mode ended — the song itself (thesong0001) plays on "
                        "from 1:15, in place of its karaoke version"));
  EXPECT_TRUE(pc.logged("PARTY",
                        "🎵 karaoke mode ended — the song itself (thesong0001) waits, "
                        "paused, at 2:45, in place of its karaoke version"));
  for (const auto& [ms, want] : std::vector<std::pair<int64_t, std::string>>{
           {125'999, "2:05"}, {-5, "0:00"}, {3'600'000, "60:00"}})
    EXPECT_EQ(Karaoke::mmss(ms), want) << ms;
}

// A speech engine that counts its lines and says each as a second of sound.
class countingEngine : public stagevoice::Engine {
 public:
  std::atomic<int> lines{0};
  void Close() override {}
  void Warm() override {}
  base::Result<stagevoice::Speech> Speak(const std::string&, const std::string&,
                                         const std::string& lang) override {
    lines++;
    return stagevoice::Speech{std::vector<int16_t>(22050, 100), 22050, lang, ""};
  }
};

// A stage call for this PC's own page, ending endsIn ms from now on the host's clock.
wire::KarStage callIn(Hosting& pc, int64_t seq, int64_t endsIn, const std::string& singer,
                      int64_t sayIn) {
  wire::KarStage c;
  c.Kind = wire::kStageIn;
  c.Seq = seq;
  c.SingerId = singer;
  c.SingerName = "Bo";
  c.EndHostMs = pc.app->now() + endsIn;
  c.SayHostMs = sayIn > 0 ? pc.app->now() + sayIn : 0;
  return c;
}

// How many notes of the channel are exactly line.
int noted(const Hosting& pc, const std::string& channel, const std::string& line) {
  const std::vector<std::string> n = pc.notes(channel);
  return int(std::count(n.begin(), n.end(), line));
}

void take(Hosting& pc, const wire::KarStage& c) {
  pc.app->post([&pc, c] { pc.app->karaoke().stageCall(c); });
  EXPECT_TRUE(drained(*pc.app));
}

TEST(StageCallsOnThisPC, ACountdownFurtherThan24sAheadIsNotShown) {
  for (auto [endsIn, shown] :
       std::vector<std::pair<int64_t, bool>>{{24001, false}, {24000, true}}) {
    Hosting pc;
    take(pc, callIn(pc, 1, endsIn, "ph-bo", 0));
    EXPECT_EQ(noted(pc, "WARN",
                    "🎤 a stage call ending 24001 ms from now — not a countdown (the "
                    "clock?); ignored"),
              shown ? 0 : 1);
    const std::vector<Object> bands = pc.page->named("kstage");
    ASSERT_EQ(bands.size(), shown ? 1u : 0u) << endsIn;
    if (shown) {
      EXPECT_EQ(wire::OptInt64(&bands[0], "ms", 0), 24000);
    }
  }
}

TEST(StageCallsOnThisPC, TheSameCallEndingLaterMovesTheBandAndSaysNoSecondLine) {
  Hosting pc;
  auto engine = std::make_shared<countingEngine>();
  stageEngineHook = [engine](auto) { return engine; };
  take(pc, callIn(pc, 7, 5000, "ph-bo", 4000));
  ASSERT_TRUE(eventually([&] { return engine->lines == 1; }));
  take(pc, callIn(pc, 7, 7000, "ph-bo", 4000));
  const std::vector<Object> bands = pc.page->named("kstage");
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_FALSE(wire::OptBool(&bands[0], "later", true));
  EXPECT_TRUE(wire::OptBool(&bands[1], "later", false));
  EXPECT_EQ(wire::OptInt64(&bands[1], "ms", 0), 7000);
  EXPECT_EQ(noted(pc, "PARTY",
                  "🎤 stage call #7: entering karaoke mode — Bo — the countdown now "
                  "ends in 7000 ms"),
            1);
  EXPECT_TRUE(drained(*pc.app));
  EXPECT_EQ(engine->lines, 1) << "the carried-on call said its line again";
}

// An engine whose line is not back before the test lets it go.
class slowEngine : public stagevoice::Engine {
 public:
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  void Close() override {}
  void Warm() override {}
  base::Result<stagevoice::Speech> Speak(const std::string&, const std::string&,
                                         const std::string&) override {
    gate.wait();
    return base::Fail(std::string(stagevoice::kNotReady));
  }
};

TEST(StageCallsOnThisPC, TheSingersMicrophoneWaitsForItsLineAtMost4sAfterTheCountdown) {
  Hosting pc;
  auto engine = std::make_shared<slowEngine>();
  stageEngineHook = [engine](auto) { return engine; };
  auto cmd = [&](const Object& c) {
    EXPECT_EQ(pc.partyHost()->KaraokeCommandWhy(&c), "");
    EXPECT_TRUE(drained(*pc.app));
    EXPECT_TRUE(drained(*pc.app));
  };
  cmd({{"on", true}});
  cmd({{"singer", kAlice}});
  // The host's stage call comes on a task of its own.
  ASSERT_TRUE(eventually(
      [&] { return pc.linesWith("🎤 the microphone opens when the countdown ends, in ") > 0; }));
  const std::vector<std::string> waits =
      pc.notesStarting("PARTY", "🎤 the microphone opens when the countdown ends, in ");
  ASSERT_EQ(waits.size(), 1u) << ::testing::PrintToString(pc.notes("PARTY"));
  const int64_t left = std::stoll(waits[0].substr(waits[0].find(", in ") + 5));
  pc.after(left);
  EXPECT_TRUE(drained(*pc.app));
  EXPECT_EQ(pc.page->count("voiceMic"), 0u) << "the line is not said yet: the microphone waits";
  EXPECT_EQ(
      pc.notesStarting("PARTY", "🎤 …and once this PC's own line has been said (at most ").size(),
      1u);
  pc.after(3999);
  EXPECT_TRUE(drained(*pc.app));
  EXPECT_EQ(pc.page->count("voiceMic"), 0u);
  pc.after(1);
  EXPECT_TRUE(drained(*pc.app));
  ASSERT_TRUE(eventually([&] { return pc.page->count("voiceMic") == 1; }))
      << "the microphone still waits 4 s after the countdown";
  engine->release.set_value();
}

}  // namespace stagecalls_test
}  // namespace palimbrosa::app::playtest

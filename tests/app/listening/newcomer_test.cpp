// Newcomers on the hosting PC: who is awaited after a join, the checks that give them up when no
// round can hear them, and the note that no other device plays aloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/listening/listening.h"
#include "livesync/envelope.h"
#include "phone.h"
#include "play_fixture.h"

namespace palimbrosa::app::playtest {
namespace newcomer_test {

using testing::Phone;

// An envelope every ear of a round reads alike: the round measures whoever sends it.
std::string envelope() {
  std::vector<float> env(2004);
  for (size_t i = 0; i < env.size(); ++i)
    env[i] = 0.2f + ((i % 100) < 6 ? 0.7f : 0.0f) + static_cast<float>((i * 7919) % 13) / 40.0f;
  return livesync::Encode(livesync::Quantise(env));
}

// Waits until the host has handled every join of its `members` in full: the party view is pushed
// last. A join the program takes in only after a song has started counts as one during the song,
// so a test that joins before its song waits for this first.
bool joinsHandled(Hosting& pc, size_t members) {
  return pc.viewBecomes(
      [&](const wire::Object& v) { return v.at("members").list().size() == members; });
}

std::vector<std::string> awaited(App& app) {
  std::vector<std::string> ids;
  app.listening().withLive([&](liveRun& lv) {
    for (const auto& [id, w] : lv.newcomers)
      ids.push_back(id);
  });
  return ids;
}

TEST(Newcomers, JoinsDuringASongAreAwaitedAndGivenUpInOneLineAfterThreeMinutes) {
  Hosting pc;
  // No campaign starts by itself here: every check finds the newcomers again.
  pc.settings->Set([](SettingsFields& s) { s.KeepSync = false; });
  Phone a(pc.port, "ph-a", "A");
  ASSERT_TRUE(a.next("welcome"));
  ASSERT_TRUE(joinsHandled(pc, 2));
  EXPECT_TRUE(awaited(*pc.app).empty()) << "nothing plays";

  pc.load("dQw4w9WgXcQ", "Song");
  Phone c(pc.port, "ph-c", "C");
  Phone b(pc.port, "ph-b", "B");
  for (Phone* p : {&b, &c})
    ASSERT_TRUE(p->next("welcome"));
  ASSERT_TRUE(eventually([&] { return awaited(*pc.app).size() == 2; }));
  EXPECT_EQ(awaited(*pc.app), (std::vector<std::string>{"ph-b", "ph-c"}));

  // The room hears them, but the campaign for them is refused: none counts against them.
  const std::string gaveUp =
      "🎧 sync: joined, and no round has heard it — left to the regular checks (is its sound "
      "on?): B (0 checks, 182 s), C (0 checks, 182 s)";
  pc.after(2000);
  for (int i = 0; i < 17; i++) pc.after(10000);
  EXPECT_EQ(awaited(*pc.app).size(), 2u) << "180 s waited, not more";
  EXPECT_EQ(pc.count("SYNC", gaveUp), 0);
  pc.after(10000);
  ASSERT_TRUE(pc.logged("SYNC", gaveUp));
  EXPECT_TRUE(awaited(*pc.app).empty());
  pc.after(10000);
  EXPECT_EQ(pc.count("SYNC", gaveUp), 1) << "nothing is armed any more";
}

TEST(Newcomers, AtAJoinTheCampaignRunsFirstAndTheCheckWaitsForItsEnd) {
  Hosting pc;
  Phone a(pc.port, "ph-a", "A");
  ASSERT_TRUE(a.next("welcome"));
  ASSERT_TRUE(joinsHandled(pc, 2));
  pc.load("dQw4w9WgXcQ", "Song");
  Phone b(pc.port, "ph-b", "B");
  ASSERT_TRUE(b.next("welcome"));
  ASSERT_TRUE(pc.logged("SYNC", "🎧 sync: listening to the room (somebody joined)"));
  ASSERT_TRUE(eventually([&] { return awaited(*pc.app).size() == 1; }));
  pc.after(2000);
  bool armed = true;
  int checks = -1;
  pc.app->listening().withLive([&](liveRun& lv) {
    armed = lv.newTimer != nullptr;
    checks = lv.newcomers.begin()->second.checks;
  });
  EXPECT_FALSE(armed) << "the check found the campaign running and left the next to its end";
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(pc.count("SYNC", "🎧 sync: listening to the room (B joined and no round has heard it "
                             "yet)"),
            0);
}

TEST(Newcomers, TheNoteThatNobodyElsePlaysAloudComesOnceEachWay) {
  Hosting pc;
  Phone b(pc.port, "ph-b", "B");
  ASSERT_TRUE(b.next("welcome"));
  const std::string none =
      "🎧 sync: every other device plays in earphones or on Bluetooth (or stepped out) — no "
      "microphone hears them, so no round runs: their timing is their person's ear, or their "
      "own Bluetooth check";
  b.say({{"type", "tune"}, {"nu", 0}, {"ea", 1}});
  ASSERT_TRUE(pc.logged("SYNC", none));
  // A member list that changes but keeps the state says nothing.
  b.say({{"type", "step"}, {"out", 1}});
  ASSERT_TRUE(eventually([&] { return pc.partyHost()->IsOut("ph-b"); }));
  pc.app->listening().hearableSay();
  EXPECT_EQ(pc.count("SYNC", none), 1);
  Phone c(pc.port, "ph-c", "C");
  ASSERT_TRUE(c.next("welcome"));
  EXPECT_TRUE(pc.logged("SYNC", "🎧 sync: a device plays aloud again — the rounds go on"));
  EXPECT_EQ(pc.count("SYNC", none), 1);
}

// A round that measures a newcomer between two checks drops it when its report arrives; one the
// room cannot hear yet is left out of the round and still awaited.
TEST(Newcomers, ARoundThatMeasuresANewcomerDropsItWhenTheReportArrives) {
  Hosting pc;
  Phone r(pc.port, "ph-r", "R");
  ASSERT_TRUE(r.next("welcome"));
  ASSERT_TRUE(joinsHandled(pc, 2));
  pc.load("dQw4w9WgXcQ", "Song");
  pc.say(R"({"m":"setMaster","id":"ph-r"})");
  ASSERT_TRUE(r.next(
      "set_dj", [](const wire::Object& l) { return wire::OptString(&l, "djId", "") == "ph-r"; }));
  Phone b(pc.port, "ph-b", "B");
  Phone d(pc.port, "ph-d", "D");
  for (Phone* p : {&b, &d})
    ASSERT_TRUE(p->next("welcome"));
  d.say({{"type", "net"}, {"pl", 1}, {"qn", 1}});
  ASSERT_TRUE(eventually([&] { return pc.partyHost()->NewcomerLeftOut("ph-d"); }));
  ASSERT_EQ(awaited(*pc.app), (std::vector<std::string>{"ph-b", "ph-d"}));

  r.say({{"type", "cmd_live"}, {"quiet", false}});
  int64_t t0 = 0;
  for (Phone* p : {&r, &b}) {
    std::optional<wire::Object> listen = p->next("listen");
    ASSERT_TRUE(listen);
    t0 = wire::OptInt64(&*listen, "t0", 0);
  }
  const std::string data = envelope();
  for (Phone* p : {&r, &b})
    p->say({{"type", "env"}, {"id", p->id}, {"t0", t0}, {"data", data}});
  std::optional<wire::Object> adj = r.next("cal_adj");
  ASSERT_TRUE(adj);
  ASSERT_EQ(pc.partyHost()->LiveLastMeasured(), party::IdSet{"ph-b"})
      << wire::OptString(&*adj, "report", "");
  // No check ran in between: the clock has not moved since the joins.
  EXPECT_TRUE(eventually([&] { return awaited(*pc.app) == std::vector<std::string>{"ph-d"}; }));
}

// A PC that is a member leaves newcomers to the host that runs the party.
TEST(Newcomers, AMemberPCAwaitsNobody) {
  Joined pc;
  pc.play("dQw4w9WgXcQ", 5);
  pc.bob.write({{"type", "members"},
                {"list", wire::List{wire::Object{{"id", "pc-00000000000000bb"}, {"name", "Bob"},
                                                 {"isHost", true}},
                                    wire::Object{{"id", kAlice}, {"name", "Alice"}},
                                    wire::Object{{"id", "ph-n"}, {"name", "N"}}}}});
  ASSERT_TRUE(eventually([&] { return pc.alice.app->karSnap().memberCount == 3; }));
  ASSERT_TRUE(drained(*pc.alice.app));
  bool armed = true;
  pc.alice.app->listening().withLive([&](liveRun& lv) { armed = lv.newTimer != nullptr; });
  EXPECT_TRUE(awaited(*pc.alice.app).empty());
  EXPECT_FALSE(armed);
}

}  // namespace newcomer_test
}  // namespace palimbrosa::app::playtest

// The sync light on the hosting PC and on a member, contesting a green light, and the de-sync
// log's notes and summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/timing/timing.h"
#include "phone.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace light_test {

using ::testing::ElementsAre;
using testing::eventually;
using ::testing::IsEmpty;
using volumetest::kMe;

constexpr const char* kSong = "dQw4w9WgXcQ";

// The hosting PC with its phones, playing a song whose music is due at A.
struct Lit : testing::Peer {
  explicit Lit(int phones) : Peer(kMe, "Alice") {
    // Starts the test clock at the monotonic clock's present value, since the host keeps its party
    // time on that clock. The song's anchor and the later clock moves then lie on one scale.
    clock.Set(mono::NowMs());
    port = host(false);
    for (int i = 0; i < phones; i++) {
      auto p = std::make_unique<testing::Phone>(port, "phone-" + std::to_string(i), "P");
      p->next("welcome");
      this->phones.push_back(std::move(p));
    }
    // The host itself is the 1 in the count. The song is loaded only after each phone shows up in
    // the party view, so the light has the full member list to judge from the first round on.
    eventually([&] { return lastParty().at("members").list().size() == 1u + phones; });
    app->loadYt(kSong, "Song");
    eventually([&] { return page->count("state") > 0 && linesWith("new song: Song") > 0; });
    // The anchor and seq are read back from the state the page was given, because the host picks
    // them itself when it loads the song. The phones must quote this seq in their reports.
    const wire::Object st = page->named("state").back().at("state").object();
    A = wire::OptInt64(&st, "anchorMs", 0);
    seq = wire::OptInt64(&st, "seq", 0);
  }
  // A position round at A + at, this PC on the schedule, each listed phone d ms off it.
  void roundAt(int64_t at, const std::vector<std::pair<int, int64_t>>& phoneOffsets = {}) {
    // Each report is followed by a ping, and the wait for its pong makes sure the host has got
    // past the pos line before the round runs. The clock has not moved yet, so the reports arrive
    // at the time of the previous round.
    for (const auto& [i, d] : phoneOffsets) {
      phones[i]->say({{"type", "pos"}, {"t0", A + d}, {"seq", seq}, {"spread", 0}});
      phones[i]->say({{"type", "ping"}, {"t0", 1}});
      phones[i]->next("pong");
    }
    // The time is counted from A, not from the last round, so a test has to give its rounds in
    // rising order. Passing A itself as the timeline puts this PC 0 ms off, which makes the
    // largest phone offset the expected span.
    clock.Set(A + at);
    app->setTimeline(A, 5, 0, 0);
    app->timing().posRound();
  }
  // The light as the page was last told, as "s/span".
  std::string light() {
    // Gives "none" until a first sync message is sent, "1/null" for a working light without a
    // span, and "2/20" for green with the players 20 ms apart.
    auto all = page->named("sync");
    if (all.empty()) return "none";
    const wire::Object& o = all.back();
    return std::to_string(wire::OptInt(&o, "s", -1)) + "/" +
           (wire::IsNull(&o, "span") ? "null" : std::to_string(wire::OptInt64(&o, "span", 0)));
  }

  int port = 0;
  std::vector<std::unique_ptr<testing::Phone>> phones;
  int64_t A = 0;
  int64_t seq = 0;
};

TEST(SyncLight, AHostAloneShowsIdleWhilePlaying) {
  // Both rounds lie past the 12 s relock window and are 4 s apart, so neither the window nor the 3
  // s limit on looks explains the silence. The light stays at its starting 0, and an unchanged
  // light is not sent.
  Lit f(0);
  f.roundAt(13000);
  f.roundAt(17000);
  EXPECT_EQ(f.light(), "none") << "the light never left 0";
  const wire::Object view = f.lastParty();
  EXPECT_EQ(wire::OptInt(&view, "sync", -1), 0);
}

TEST(SyncLight, TheHostEvaluatesAtMostEveryThreeSecondsAndTellsEveryPhone) {
  Lit f(1);
  f.roundAt(1000);  // the relock window runs: working
  EXPECT_EQ(f.light(), "1/null");
  // The window ran out, but this PC files its own reading only after the look.
  f.roundAt(13000, {{0, 20}});
  EXPECT_EQ(f.light(), "1/null");
  f.roundAt(14500, {{0, 20}});
  EXPECT_EQ(f.light(), "1/null") << "1.5 s after the last look";
  // Exactly 3000 ms after the look at 13000, which is enough for a new one. By now this PC's own 0
  // ms reading is on file, and with the phone at 20 ms the span is 20.
  f.roundAt(16000, {{0, 20}});
  EXPECT_EQ(f.light(), "2/20");
  // The filter asks for the green message, because the light already changed to 1 in the first
  // round and the phone may have been told that too.
  std::optional<wire::Object> synced = f.phones[0]->next("synced", [](const wire::Object& o) {
    return wire::OptInt(&o, "s", 0) == 2;
  });
  ASSERT_TRUE(synced);
  EXPECT_EQ(wire::Encode(*synced), R"({"s":2,"span":20,"type":"synced"})");
  // The same light again sends nothing more.
  const size_t pages = f.page->count("sync");
  f.app->timing().setLight(2, 20);
  EXPECT_EQ(f.page->count("sync"), pages);
  // The span is unchanged here, so a different s alone is enough to send the light again.
  f.app->timing().setLight(1, 20);
  EXPECT_EQ(f.page->count("sync"), pages + 1);
}

TEST(SyncLight, TheEarsTrustWindowAndSilentMembers) {
  struct Case {
    const char* what;
    int64_t span;
    bool earTrust;
    bool secondSilent;
    int64_t at;  // since the music was due
    int want;
  };
  // The limits are inclusive: 80 ms apart is still green while the ears are trusted, 40 ms
  // otherwise, and one more millisecond falls back to 1.
  const Case cases[] = {
      {"ears trusted, 80 ms", 80, true, false, 14000, 2},
      {"ears trusted, 81 ms", 81, true, false, 14000, 1},
      {"plain rule, 40 ms", 40, false, false, 14000, 2},
      {"plain rule, 41 ms", 41, false, false, 14000, 1},
      {"30 ms with a member silent past 9 s", 30, false, true, 14000, 1},
  };
  for (const Case& c : cases) {
    Lit f(2);
    if (c.earTrust) f.app->timing().withTiming([&](clockRun& t) { t.earTrustUntil = f.A + 60000; });
    std::vector<std::pair<int, int64_t>> offs{{0, c.span}};
    // A silent phone is in the party but sends no pos line at all, unlike one that reports 0 ms.
    if (!c.secondSilent) offs.emplace_back(1, 0);
    // With at = 14000 this round runs at 11000, still inside the 12 s window. The next comes 3 s
    // later, just enough for a new look, and finds the window run out and this PC's reading filed.
    f.roundAt(c.at - 3000, offs);  // this PC's own reading
    f.roundAt(c.at, offs);
    EXPECT_EQ(f.light().substr(0, 1), std::to_string(c.want)) << c.what << ": " << f.light();
  }
  // Within 9 s of the music being due, a silent member does not count yet; the window must
  // have closed for green, which a lock does early.
  Lit f(2);
  f.roundAt(3500, {{0, 30}});
  f.roundAt(5000, {{0, 30}});  // the players lock: the window closes
  EXPECT_EQ(f.light(), "1/null");
  // Without the early lock the window would run to 12000 and keep the light at 1. At 8500 the
  // second phone, which never reports, is still within its 9 s.
  f.roundAt(8500, {{0, 30}});
  EXPECT_EQ(f.light(), "2/30");
  f.roundAt(11500, {{0, 30}});
  EXPECT_EQ(f.light(), "1/30") << "past 9 s the silent phone counts";
}

TEST(SyncLight, AMembersContestChangesOnlyItsOwnLight) {
  volumetest::Welcomed f;
  ASSERT_TRUE(f.welcomed);
  f.host.write({{"type", "synced"}, {"s", 2}, {"span", 12}});
  ASSERT_TRUE(eventually([&] { return f.page->count("sync") == 1; }));
  f.host.write({{"type", "synced"}, {"s", 2}, {"span", 12}});
  // A member passes on each message from its host, even a repeated one, whereas setLight on the
  // host drops a light that has not changed.
  ASSERT_TRUE(eventually([&] { return f.page->count("sync") == 2; })) << "told every time";
  f.app->HandleMessage(R"({"m":"contestGreen"})");
  const auto syncs = f.page->named("sync");
  ASSERT_EQ(syncs.size(), 3u);
  EXPECT_EQ(wire::Encode(syncs.back()), R"({"m":"sync","s":1,"span":null})");
  EXPECT_THAT(f.notes("HUMAN"), ElementsAre("the person contested the green light — looking again"));
  clockTiming t;
  f.app->timing().withTiming([&](clockRun& c) { t = c; });
  // Contesting opens a fresh relock window of the usual 12 s, counted from now and not from when
  // the music was due.
  EXPECT_EQ(t.relockWhy, "contested");
  EXPECT_EQ(t.relockUntil - f.clock.NowMs(), 12000);
  // Nothing goes to the host: the next line it reads is the one sent after.
  f.app->sendToHost({{"type", "marker"}});
  std::optional<wire::Object> next = f.host.next("marker");
  EXPECT_TRUE(next);
}

TEST(SyncLight, ThePulseEveryMinuteOfAPlayingParty) {
  testing::TickGate gate;
  testing::Peer f(kMe, "Alice");
  f.app->setClockPace(gate.pace());
  f.app->Start();
  volumetest::ScriptedHost host;
  f.join(host.port());
  ASSERT_TRUE(host.welcome(kMe));
  // The welcome brings an empty state of its own. Waiting for it keeps it from landing after the
  // song below and ending the playback.
  ASSERT_TRUE(eventually([&] { return f.page->count("state") > 0; }));
  const auto pulses = [&] { return f.linesWith("📏 sync now"); };
  // As many ticks as a pulse takes, so it is the missing song that keeps the note away.
  gate.tick(120);
  EXPECT_EQ(pulses(), 0) << "nothing plays";
  f.app->timing().applyIncoming(wire::YtState(kSong, "Song", true, 0, f.clock.NowMs(), 4));
  // These two calls supply the parts of the note: light 2 reads as "in step" with its 17 ms span,
  // and the verdict with lv 0 reads as "ok (+0 ms)".
  f.app->OnSyncState(2, 17);
  f.app->OnDesync(R"({"v":[{"id":"pc-00000000000000aa","ms":0,"lv":0}]})");
  gate.tick(119);
  EXPECT_EQ(pulses(), 0);
  gate.tick(1);
  EXPECT_THAT(f.notes("DRIFT"),
              ::testing::Contains("📏 sync now: the light in step, the players' timelines 17 ms "
                                  "apart on the wire (not what the room hears); this PC ok (+0 "
                                  "ms) (each as of its last change of verdict)"));
}

TEST(DesyncLog, VerdictChangesAreNotedWithTheirOldWord) {
  testing::Peer f(kMe, "Alice");
  f.app->OnMembersChanged({testing::member(kMe), testing::member("phone-abcdefghij"),
                           testing::member("pc-00000000000000cc")});
  f.app->OnDesync(R"({"v":[{"id":"phone-abcdefghij","ms":10,"lv":0},{"id":"","ms":1,"lv":2}]})");
  // A bare list is taken as well as one under "v". The phone moves from 10 to 20 ms but stays at
  // lv 0, and only a change of verdict is noted.
  f.app->OnDesync(R"([{"id":"phone-abcdefghij","ms":20,"lv":0}])");
  // Two devices change in one message and share one note. The dash stands for a device that had no
  // verdict before.
  f.app->OnDesync(R"({"v":[{"id":"phone-abcdefghij","ms":300,"lv":2},)"
                  R"({"id":"pc-00000000000000aa","ms":-5,"lv":-1}]})");
  f.app->OnDesync("not a de-sync message");
  EXPECT_THAT(
      f.notes("DRIFT"),
      ElementsAre("📏 de-sync: phone-abcdefghij (phone-ab) — → ok (+10 ms)",
                  "📏 de-sync: phone-abcdefghij (phone-ab) ok → FAR OUT (+300 ms); this PC — → "
                  "no reading (-5 ms)"));
  EXPECT_EQ(f.page->count("desync"), 4u) << "the page gets every message, readable or not";
  EXPECT_EQ(wire::OptString(&f.page->named("desync")[1], "v", ""),
            R"([{"id":"phone-abcdefghij","ms":20,"lv":0}])");
}

TEST(DesyncLog, TheSummaryOfAMemberAndTheCapOnDevices) {
  volumetest::Welcomed f;
  ASSERT_TRUE(f.welcomed);
  // The summary takes the name Bob from the party view, so both members must be in it first.
  ASSERT_TRUE(
      f.viewBecomes([](const wire::Object& v) { return v.at("members").list().size() == 2; }));
  EXPECT_EQ(f.app->timing().desyncNow(), "no verdicts yet");
  f.app->timing().noteDesync(
      R"({"v":[{"id":"zz","ms":3,"lv":1},{"id":"pc-00000000000000bb","ms":-7,"lv":0},)"
      R"({"id":"pc-00000000000000aa","ms":0,"lv":0}]})");
  // This PC comes first although the message lists it last. A device that is not in the party,
  // like zz, goes by its bare id.
  EXPECT_EQ(f.app->timing().desyncNow(),
            "this PC ok (+0 ms) · Bob (pc-00000) ok (-7 ms) · zz drifting (+3 ms) (each as of its "
            "last change of verdict)");
  wire::List many;
  // The ids run from d100 to d169, so the 64 that are kept end at d163 and d164 is the first left
  // out.
  for (int i = 0; i < 70; i++)
    many.push_back(wire::Object{{"id", "d" + std::to_string(100 + i)}, {"ms", 0}, {"lv", 0}});
  f.app->timing().noteDesync(wire::Encode(wire::Object{{"v", many}}));
  const std::string all = f.app->timing().desyncNow();
  EXPECT_NE(all.find("d163 ok"), std::string::npos);
  EXPECT_EQ(all.find("d164 ok"), std::string::npos) << "64 devices at most";
  EXPECT_EQ(all.find("zz"), std::string::npos) << "a device missing from a message is forgotten";
}

}  // namespace light_test
}  // namespace palimbrosa::app

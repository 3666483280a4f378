// This PC's position rounds: which readings go to the host and which wait, the silence notes,
// the drift ring of a by-ear hold, the corrections that reach this PC, the person's "restart
// everyone", and on the hosting PC the relock window's close and the solve's pacing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/timing/timing.h"
#include "phone.h"
#include "restore.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace posround_test {

using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using volumetest::kMe;

constexpr const char* kSong = "dQw4w9WgXcQ";
constexpr const char* kOther = "pc-00000000000000bb";

// A member of a party the test hosts by hand, playing a song whose music was due when the
// fixture was made (at A).
struct Member : volumetest::Welcomed {
  explicit Member(const std::string& deck = kMe) : Welcomed(deck) {
    // The welcome's own (empty) state comes first.
    eventually([&] { return page->count("state") > 0; });
    A = clock.NowMs();
    app->timing().applyIncoming(wire::YtState(kSong, "Song", true, 0, A, 7));
  }
  // The page's reading d ms from the party's schedule, taken age ms before a round.
  void round(int64_t d, int64_t age = 0) {
    app->setTimeline(A + d - testing::nudgeOf(*settings), 10, 0, 0);
    clock.Advance(age);
    app->timing().posRound();
  }
  // The t0 of the next "pos" line, as the schedule's offset.
  int64_t nextPos() {
    std::optional<wire::Object> pos = host.next("pos");
    return pos ? wire::OptInt64(&*pos, "t0", 0) - A : -99999;
  }
  std::vector<std::string> silence() {
    std::vector<std::string> out;
    for (const std::string& n : notes("SYNC"))
      if (n.rfind("🔇", 0) == 0 || n.rfind("🔈", 0) == 0) out.push_back(n);
    return out;
  }

  int64_t A = 0;
};

TEST(PosRound, WhichReadingsAMemberSends) {
  Member f;
  ASSERT_TRUE(f.welcomed);
  f.clock.Advance(3500);  // past the new song's relock hold
  f.round(5);
  std::optional<wire::Object> first = f.host.next("pos");
  ASSERT_TRUE(first);
  EXPECT_EQ(wire::Encode(*first), "{\"id\":\"" + std::string(kMe) +
                                      "\",\"seq\":7,\"spread\":10,\"t0\":" +
                                      std::to_string(f.A + 5) + ",\"type\":\"pos\"}");
  struct Case {
    int64_t d, age;
    bool sent;
  };
  int64_t marker = 100;
  for (Case c : {Case{0, 2500, true}, Case{1, 2501, false}, Case{300, 0, true},
                 Case{301, 0, false}, Case{-300, 0, true}, Case{-301, 0, false}}) {
    f.round(c.d, c.age);
    if (!c.sent) f.round(++marker);  // the next line is this one when nothing came between
    EXPECT_EQ(f.nextPos(), c.sent ? c.d : marker) << c.d << " ms, " << c.age << " ms old";
  }
  // A move of this PC's own tune holds the readings while the player lands it.
  f.settings->Set([](SettingsFields& s) { s.NudgeMs = 40; });
  f.round(1);
  f.clock.Advance(5999);
  f.round(2);
  f.clock.Advance(1);
  f.round(3);
  EXPECT_EQ(f.nextPos(), 3);
}

TEST(PosRound, AReadingAtTheEndOfThe64BitRangeIsNoReading) {
  Member f;
  ASSERT_TRUE(f.welcomed);
  f.clock.Advance(3500);
  f.settings->Set([](SettingsFields& s) { s.NudgeMs = 100; });
  f.app->timing().posRound();  // the tune's move lands first
  f.clock.Advance(6000);
  // Added to the tune and the offset, this t0 would run past the 64-bit range.
  f.app->HandleMessage(R"({"m":"timeline","t0":9223372036854775807,"spread":10})");
  f.app->timing().posRound();
  f.round(7);
  EXPECT_EQ(f.nextPos(), 7) << "the round before sent nothing";
}

TEST(PosRound, ANewSongsLeadHoldsTheReadingsUntilTheMusicHasPlayedAWhile) {
  Member f;
  ASSERT_TRUE(f.welcomed);
  const int64_t open = f.clock.NowMs();
  f.app->timing().withTiming([&](clockRun& c) {
    c.relockFrom = open;
    c.relockMusicAt = open + 20000;
  });
  int k = 0;
  while (f.clock.NowMs() < open + 23500) {
    f.round(++k);
    f.clock.Advance(500);
  }
  ASSERT_EQ(f.clock.NowMs(), open + 23500);
  f.round(250);
  EXPECT_EQ(f.nextPos(), 250);
}

TEST(PosRound, SilenceIsNotedAfterTenSecondsAndOnlyWhenItsReasonChangesShape) {
  Member f;
  ASSERT_TRUE(f.welcomed);
  f.clock.Advance(3500);
  const int64_t start = f.clock.NowMs();
  f.app->timing().posRound();  // no reading at all: the silence begins
  f.clock.Set(start + 9900);
  f.app->timing().posRound();
  EXPECT_THAT(f.silence(), IsEmpty());
  f.clock.Set(start + 10000);
  f.app->timing().posRound();
  f.clock.Set(start + 11500);
  f.app->timing().posRound();  // the same reason with other figures
  f.clock.Set(start + 11700);
  f.round(500);       // another reason
  f.clock.Set(start + 12000);
  f.round(0);
  ASSERT_EQ(f.silence().size(), 3u);
  EXPECT_THAT(f.silence()[0], HasSubstr("🔇 not reporting my position for 10 s: the player's "
                                        "last timeline reading is "));
  EXPECT_EQ(f.silence()[1],
            "🔇 not reporting my position for 12 s: the player's timeline is +500 ms from the "
            "party's schedule (more than 300: still getting there)");
  EXPECT_EQ(f.silence()[2], "🔈 reporting my position again after 12 s");
}

TEST(PosRound, ByEarDriftIsConfirmedByThreeCloseSpansOnOneSide) {
  struct Case {
    std::vector<int64_t> spans;
    int64_t every;
    bool confirmed;
  };
  const Case cases[] = {
      {{100, 110, 120}, 4000, true},   {{100, 150, 120}, 4000, false},
      {{-100, 100, 90}, 4000, false},  {{-120, -100, -90}, 4000, true},
      {{100, 110, 79}, 4000, false},   {{100, 110, 120}, 8001, false},
      {{500, 100, 110, 120}, 4000, true},  // only the last three count
      {{100, 110}, 4000, false},
  };
  for (const Case& c : cases) {
    testing::Peer f(kMe, "Alice");
    f.app->timing().noteDrift(kNoMs);  // ignored
    for (int64_t s : c.spans) {
      f.app->timing().noteDrift(s);
      f.clock.Advance(c.every);
    }
    EXPECT_EQ(f.app->timing().driftConfirmed(), c.confirmed) << ::testing::PrintToString(c.spans);
  }
}

TEST(PosRound, DriftCorrectionsThisPCTakesAndRefuses) {
  struct Case {
    int64_t ms;
    const char* note;  // the last DRIFT or WARN note
    int64_t quiet;     // posQuietUntil - now, 0 for none
  };
  const Case cases[] = {
      {0, "", 0},
      {260, "DRIFT timeline +260 ms (span ?)", 3640},
      {-100, "DRIFT timeline -100 ms (span ?)", 3000},
      {-261, "WARN refused a -261 ms timeline move — further than any host should ask for", 0},
  };
  for (const Case& c : cases) {
    testing::Peer f(kMe, "Alice");
    f.app->OnDriftAdj({{kOther, 50}, {kMe, c.ms}});
    std::string last;
    for (const char* ch : {"DRIFT", "WARN"})
      for (const std::string& n : f.notes(ch)) last = std::string(ch) + " " + n;
    EXPECT_EQ(last, c.note) << c.ms;
    int64_t quiet = 0;
    f.app->timing().withPos([&](posRun& p) { quiet = p.posQuietUntil; });
    EXPECT_EQ(quiet == 0 ? 0 : quiet - f.clock.NowMs(), c.quiet) << c.ms;
    const auto drifts = f.page->named("drift");
    EXPECT_EQ(drifts.size(), c.quiet != 0 ? 1u : 0u) << c.ms;
    if (!drifts.empty()) {
      EXPECT_EQ(wire::OptInt64(&drifts[0], "ms", 0), c.ms);
    }
  }
  // While this PC's own tune lands, a move answers a report of where it no longer goes.
  testing::Peer f(kMe, "Alice");
  f.app->timing().posRound();  // in no party the round sees nothing, not even the tune
  f.app->timing().withPos([&](posRun& p) {
    p.ownTuneSeen = true;
    p.ownTuneLast = 0;
    p.ownTuneSettleUntil = f.clock.NowMs() + 1;
  });
  f.app->OnDriftAdj({{kMe, 100}});
  EXPECT_THAT(f.notes("DRIFT"),
              ElementsAre("🧭 a timeline move of +100 ms not taken: this PC's own tune just moved "
                          "and its player is still landing it — the report the move answers was "
                          "not where this PC is going"));
  EXPECT_EQ(f.page->count("drift"), 0u);
}

TEST(PosRound, TheHostsDriftLineReachesTheEngineAsATrim) {
  Member f;
  ASSERT_TRUE(f.welcomed);
  f.host.write({{"type", "drift"}, {"adj", wire::Object{{kOther, 90}, {kMe, 200}}}});
  ASSERT_TRUE(eventually([&] { return f.page->count("drift") == 1; }));
  EXPECT_EQ(wire::Encode(f.page->named("drift")[0]), R"({"m":"drift","ms":200})");
  EXPECT_THAT(f.notes("DRIFT"), ElementsAre("timeline +200 ms (span ?)"));
}

TEST(PosRound, OnlyTheDeckHolderRestartsEveryone) {
  {
    Member f(kOther);
    ASSERT_TRUE(f.welcomed);
    f.app->HandleMessage(R"({"m":"resync"})");
    EXPECT_EQ(pagewords::shown(f.page->named("toast").back()),
              "Only the master can restart everyone (🎛 Take control first)");
  }
  auto seen = std::make_shared<std::vector<std::string>>();
  testing::Restore hook(seamHookSeen, [seen](std::string_view h) {
    if (h == "liveAsked") seen->push_back(std::string(h));
  });
  {
    Member f;
    ASSERT_TRUE(f.welcomed);
    f.clock.Advance(2000);
    f.app->HandleMessage(R"({"m":"resync"})");
    std::optional<wire::Object> seek = f.host.next("cmd_seek");
    ASSERT_TRUE(seek);
    EXPECT_EQ(wire::OptInt64(&*seek, "posMs", 0), 2400);
    EXPECT_THAT(f.notes("HUMAN"), ElementsAre("restart everyone from 2400 ms"));
    f.after(2499);
    EXPECT_THAT(*seen, IsEmpty());
    f.after(1);
    EXPECT_THAT(*seen, ElementsAre("liveAsked"));
  }
}

// The hosting PC with one phone, on a clock that starts where the host's own does.
struct Hosting : testing::Peer {
  Hosting() : Peer(kMe, "Alice") {
    clock.Set(mono::NowMs());
    port = host(false);
    phone = std::make_unique<testing::Phone>(port, "phone-a", "Ann");
    phone->next("welcome");
    app->loadYt(kSong, "Song");
    eventually([&] { return page->count("state") > 0 && linesWith("new song: Song") > 0; });
    const wire::Object st = page->named("state").back().at("state").object();
    A = wire::OptInt64(&st, "anchorMs", 0);
    seq = wire::OptInt64(&st, "seq", 0);
  }
  int64_t lastSolve() {
    int64_t at = 0;
    app->timing().withPos([&](posRun& p) { at = p.lastSolveAt; });
    return at;
  }
  // A round at A + at with this PC's reading d ms off the schedule.
  void roundAt(int64_t at, int64_t d = 0) {
    clock.Set(A + at);
    app->setTimeline(A + d, 5, 0, 0);
    app->timing().posRound();
  }
  // The phone's report d ms off the schedule, handled by the host once this returns.
  void phonePos(int64_t d) {
    phone->say({{"type", "pos"}, {"id", "phone-a"}, {"t0", A + d}, {"seq", seq}, {"spread", 0}});
    phone->say({{"type", "ping"}, {"t0", 1}});
    phone->next("pong");
  }
  int port = 0;
  std::unique_ptr<testing::Phone> phone;
  int64_t A = 0;
  int64_t seq = 0;
};

TEST(PosRound, TheHostPacesItsSolveAndKeepsQuietAfterAMove) {
  Hosting f;
  ASSERT_GT(f.port, 0);
  int64_t until = 0;
  f.app->timing().withTiming([&](clockRun& c) { until = c.relockUntil; });
  ASSERT_NEAR(until - f.A, 12000, 50);
  // Inside the relock window: every 1.5 s.
  f.roundAt(4000);
  EXPECT_EQ(f.lastSolve(), f.A + 4000);
  f.roundAt(5499);
  EXPECT_EQ(f.lastSolve(), f.A + 4000);
  f.roundAt(5500);
  EXPECT_EQ(f.lastSolve(), f.A + 5500);
  // The window runs out without a lock: the phone never reported.
  f.roundAt(13000);
  EXPECT_THAT(f.notes("SYNC").back(),
              HasSubstr("new song: relock window closed 13.0 s after the music was due WITHOUT "
                        "a lock — span unknown, 1 phone(s) silent"));
  // Outside it: every 4 s.
  f.roundAt(16999);
  EXPECT_EQ(f.lastSolve(), f.A + 13000);
  f.roundAt(17000);
  EXPECT_EQ(f.lastSolve(), f.A + 17000);

  // A solve that moves the phone 200 ms keeps the host quiet 3400 ms.
  f.roundAt(19000);  // this PC's own reading, filed
  f.phonePos(200);
  f.roundAt(21000);
  std::optional<wire::Object> drift = f.phone->next("drift");
  ASSERT_TRUE(drift);
  EXPECT_EQ(wire::Encode(*drift), R"({"adj":{"phone-a":200},"type":"drift"})");
  int64_t quiet = 0;
  f.app->timing().withPos([&](posRun& p) { quiet = p.posQuietUntil; });
  EXPECT_EQ(quiet - (f.A + 21000), 3400);
  f.roundAt(24399);  // quiet: no reading of its own, no solve
  EXPECT_EQ(f.lastSolve(), f.A + 21000);
  EXPECT_THAT(f.notes("SYNC"), ::testing::Not(::testing::Contains(HasSubstr("🔇"))));
  f.roundAt(24400);  // quiet over, but the 4 s pacing still holds
  EXPECT_EQ(f.lastSolve(), f.A + 21000);
  f.roundAt(25000);
  EXPECT_EQ(f.lastSolve(), f.A + 25000);
}

TEST(PosRound, PlayersThatLockCloseTheWindow) {
  Hosting f;
  ASSERT_GT(f.port, 0);
  f.roundAt(3500, 0);
  f.phonePos(30);
  f.roundAt(5000, 0);
  EXPECT_THAT(f.notes("SYNC"), ::testing::Contains("new song: players locked in 5.0 s after the "
                                                   "music was due"));
  bool open = true;
  f.app->timing().withTiming([&](clockRun& c) { open = c.relockOpen || c.relockUntil != 0; });
  EXPECT_FALSE(open);
}

// A new song taken here drops the reports of the old one, even when its seq matches them.
TEST(PosRound, ANewSongTakenByTheHostForgetsThePositions) {
  Hosting f;
  ASSERT_GT(f.port, 0);
  f.roundAt(3500, 0);
  f.phonePos(30);
  const std::shared_ptr<party::Host> h = f.app->karSnap().host;
  ASSERT_TRUE(h);
  ASSERT_EQ(h->PosSpanMs(), 30);
  f.app->timing().applyIncoming(wire::YtState("9bZkp7q19f0", "Other", true, 0, f.A + 4000, f.seq));
  EXPECT_EQ(h->PosSpanMs(), party::kNoValue);
}

}  // namespace posround_test
}  // namespace palimbrosa::app

// The host's position books: which reports it files, the span and the silent count it reads
// from them, and the solve that grades, tells and moves the devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_play_fixture.h"

namespace palimbrosa::party {
namespace host_pos_test {

using namespace hosttest;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kVid = "dQw4w9WgXcQ";
constexpr const char* kMe = "pc-00000000000000aa";

class PosListener : public PlayListener {
 public:
  void OnDesync(const std::string& text) override { add(desyncs, text); }
  void OnDriftAdj(const MsById& adj) override {
    std::lock_guard lock(mu);
    drifts.push_back(adj);
  }
  std::vector<std::string> desyncs;
  std::vector<MsById> drifts;
};

struct PosFixture : PlayFixtureOf<PosListener> {
  PosFixture() {
    host->DjLoad(kVid, "Song");
    seq = host->State().Seq;
    t0 = clock.NowMs() - 30000;
  }
  // Files a report of the current song at t0 + off.
  void file(const std::string& id, int64_t off, int64_t spread = 0) {
    host->notePos(id, t0 + off, seq, spread);
  }
  size_t drifts() {
    std::lock_guard lock(events.mu);
    return events.drifts.size();
  }
  // How many reports the solve said it left out.
  size_t leftOut() {
    std::lock_guard lock(events.mu);
    return static_cast<size_t>(std::count_if(
        events.notes.begin(), events.notes.end(),
        [](const std::string& n) { return n.starts_with("🧭 the wire leaves out"); }));
  }
  // The last "drift" move of the device, 0 when it was not among them.
  int64_t lastMove(const std::string& id) {
    std::lock_guard lock(events.mu);
    if (events.drifts.empty()) return 0;
    const auto it = events.drifts.back().find(id);
    return it == events.drifts.back().end() ? 0 : it->second;
  }
  int64_t seq = 0;
  int64_t t0 = 0;
};

TEST(HostPos, WhichReportsAreFiled) {
  struct Case {
    const char* what;
    std::string id;
    int64_t t0Off;  // from now
    int64_t seqOff;
    int64_t spread;
    bool filed;
  };
  const Case cases[] = {
      {"a plain report", "x", -5000, 0, 30, true},
      {"spread 220", "x", -5000, 0, 220, true},
      {"spread 221", "x", -5000, 0, 221, false},
      {"spread -1", "x", -5000, 0, -1, false},
      {"another seq", "x", -5000, -1, 0, false},
      {"60 s ahead", "x", 60000, 0, 0, true},
      {"61 s ahead", "x", 61000, 0, 0, false},
      {"a day ago", "x", -86400000, 0, 0, true},
      {"more than a day ago", "x", -86400001, 0, 0, false},
      {"no id", "", -5000, 0, 0, false},
  };
  for (const Case& c : cases) {
    PosFixture f;
    const int64_t now = f.clock.NowMs();
    f.host->notePos(kMe, now, f.seq, 0);
    f.host->notePos(c.id, now + c.t0Off, f.seq + c.seqOff, c.spread);
    EXPECT_EQ(f.host->PosSpanMs(), c.filed ? std::llabs(c.t0Off) : kNoValue) << c.what;
  }
  PosFixture f;
  f.host->notePos("x", kNoValue, f.seq, 0);
  f.file(kMe, 0);
  EXPECT_EQ(f.host->PosSpanMs(), kNoValue) << "a t0 of none";
}

TEST(HostPos, TwentyFourDevicesAtMostAndAFiledOneIsAlwaysUpdated) {
  PosFixture f;
  for (int i = 0; i < 24; i++) f.file("d" + std::to_string(i), i);
  EXPECT_EQ(f.host->PosSpanMs(), 23);
  f.file("d25", 500);
  EXPECT_EQ(f.host->PosSpanMs(), 23);
  f.file("d0", -100);
  f.clock.Advance(2500);
  f.file("d0", -100);  // a step: the reports agree with it for 2.5 s
  EXPECT_EQ(f.host->PosSpanMs(), 123);
}

TEST(HostPos, ReportsGoStaleAfterNineSeconds) {
  PosFixture f;
  f.file(kMe, 0);
  f.file("x", 80);
  f.clock.Advance(9000);
  EXPECT_EQ(f.host->PosSpanMs(), 80);
  f.clock.Advance(1);
  EXPECT_EQ(f.host->PosSpanMs(), kNoValue);
}

TEST(HostPos, ATuneMoveKeepsTheReadingFromBeforeIt) {
  PosFixture f;
  f.file(kMe, 0);
  f.file("x", 100);
  f.host->tuneMoved("x", false);
  EXPECT_TRUE(f.host->TuneSettling("x"));
  f.clock.Advance(1000);
  f.file("x", 131);  // moved: not filed at all while the move counts
  EXPECT_EQ(f.host->PosSpanMs(), 100);
  f.file("x", 130);  // not landed yet: the old reading stays, with a new time
  f.clock.Advance(8500);
  f.file(kMe, 0);
  EXPECT_EQ(f.host->PosSpanMs(), 100) << "refiled 1 s after the move, so still fresh";

  f.host->tuneMoved("x", true);  // dropped at once
  EXPECT_EQ(f.host->PosSpanMs(), kNoValue);

  // A report of a new seq forgets the move.
  f.host->DjSeek(1000);
  f.seq = f.host->State().Seq;
  f.file(kMe, 0);
  f.file("x", 40);
  EXPECT_EQ(f.host->PosSpanMs(), 40);
  f.clock.Advance(6000);
  EXPECT_FALSE(f.host->TuneSettling("x"));
}

TEST(HostPos, SilentMembersAndTheMusicFilesExcuse) {
  PosFixture f;
  auto old = f.Join("127.0.0.130", "phone-old", wire::Object{{"av", "6.61.9"}});
  auto fresh = f.Join("127.0.0.131", "phone-new", wire::Object{{"av", "6.62"}});
  auto pc = f.Join("127.0.0.132", "pc-00000000000000cc");
  ASSERT_TRUE(old && fresh && pc);
  EXPECT_EQ(f.host->PosSilentCount(), 4);
  f.file(kMe, 0);
  f.file("phone-new", 10);
  EXPECT_EQ(f.host->PosSilentCount(), 2);
  EXPECT_EQ(f.host->PosFileExcused(), std::make_pair(0, 0)) << "no music file plays";

  f.host->DjLoadFile("f1", "Tune", 1000, "192.168.1.10", 8080, true);
  f.seq = f.host->State().Seq;
  f.file(kMe, 0);
  // The old phone sends no positions for files; the PC and the new phone should.
  EXPECT_EQ(f.host->PosFileExcused(), std::make_pair(1, 2));
  f.file("phone-new", 0);
  f.file("pc-00000000000000cc", 0);
  EXPECT_EQ(f.host->PosFileExcused(), std::make_pair(1, 0));

  f.host->DjPause();
  EXPECT_EQ(f.host->PosSilentCount(), 0);
}

// The reference is the host (it holds the deck); with one other device it anchors the place.
TEST(HostPos, HowFarTheSolveMovesADevice) {
  struct Case {
    int64_t off;
    bool moved;
    bool warned;
  };
  for (Case c : {Case{59, false, false}, Case{60, true, false}, Case{-260, true, false},
                 Case{261, false, true}}) {
    PosFixture f;
    f.file(kMe, 0);
    f.file("x", c.off);
    EXPECT_EQ(f.host->SolvePos(true), c.moved ? 1 : 0) << c.off;
    std::lock_guard lock(f.events.mu);
    if (c.moved) {
      ASSERT_EQ(f.events.drifts.size(), 1u);
      EXPECT_EQ(f.events.drifts[0], (MsById{{"x", c.off}}));
      EXPECT_THAT(f.events.notes,
                  ElementsAre("🧭 the wire moved x " + std::string(c.off > 0 ? "+" : "") +
                              std::to_string(c.off) +
                              " ms (their timelines against the party's, as their players report "
                              "them — the party's place is Host PC's, the rounds' reference, "
                              "which stays where it is; a device whose tune moved in the last 6 "
                              "s is not among them)"));
      EXPECT_EQ(f.host->PosSpanMs(), kNoValue) << "a move forgets the reports";
    } else {
      EXPECT_THAT(f.events.drifts, IsEmpty());
      EXPECT_EQ(f.host->PosSpanMs(), std::llabs(c.off));
    }
    if (c.warned) {
      EXPECT_THAT(f.events.errors,
                  ElementsAre("⚠ x is +261 ms out — further than the wire moves anybody in one "
                              "step"));
    }
  }
}

// Round after round the host reports at the party's place (spread 5) and x at its own offset
// and spread, and the host solves: x's moves, round by round (0 for none), and how many of x's
// reports the solve said it left out.
TEST(HostPos, AReportWhoseEstimateJumpedIsLeftOutUntilAnotherAgreesWithIt) {
  struct Report {
    int64_t off, spread;
  };
  struct Case {
    const char* what;
    std::vector<Report> reports;
    std::vector<int64_t> moves;
    size_t leftOut;
  };
  const Case cases[] = {
      {"one outlier", {{0, 5}, {70, 5}, {0, 5}}, {0, 0, 0}, 1},
      {"a step the reports bear out for 2.5 s", {{0, 5}, {70, 5}, {72, 5}, {71, 5}},
       {0, 0, 0, 71}, 1},
      {"two outliers that disagree", {{0, 5}, {70, 5}, {-70, 5}, {0, 5}}, {0, 0, 0, 0}, 2},
      {"a jump within its recent spread", {{0, 80}, {70, 80}}, {0, 70}, 0},
      {"a jump within the steady wobble", {{40, 5}, {65, 5}}, {0, 65}, 0},
      {"a spread that widened", {{40, 5}, {60, 45}, {40, 5}}, {0, 0, 0}, 1},
      {"a first report", {{-70, 5}}, {-70}, 0},
  };
  for (const Case& c : cases) {
    PosFixture f;
    std::vector<int64_t> moves;
    for (const Report& r : c.reports) {
      f.file(kMe, 0, 5);
      f.file("x", r.off, r.spread);
      const size_t before = f.drifts();
      f.host->SolvePos(true);
      moves.push_back(f.drifts() > before ? f.lastMove("x") : 0);
      f.clock.Advance(1500);
    }
    EXPECT_EQ(moves, c.moves) << c.what;
    EXPECT_EQ(f.leftOut(), c.leftOut) << c.what;
  }
}

TEST(HostPos, TheLeftOutReportIsSaidOnceWithItsJumpAndSpreads) {
  PosFixture f;
  auto peer = f.Join("127.0.0.142", "phone-a");
  ASSERT_TRUE(peer);
  f.file(kMe, 0, 5);
  f.file("phone-a", 10, 4);
  f.host->SolvePos(true);
  f.clock.Advance(1500);
  f.file("phone-a", 78, 6);
  f.host->SolvePos(true);
  f.host->SolvePos(false);
  std::lock_guard lock(f.events.mu);
  EXPECT_THAT(f.events.drifts, IsEmpty());
  std::vector<std::string> wire;
  for (const std::string& n : f.events.notes)
    if (n.starts_with("🧭")) wire.push_back(n);
  EXPECT_THAT(wire,
              ElementsAre("🧭 the wire leaves out Phone's report: its timeline jumped +68 ms "
                          "(spread ±6 ms, its last steady report's ±4 ms) — it is neither graded "
                          "nor moved until a later report agrees with the last steady one, or the "
                          "reports have agreed with the jump for 2.5 s"));
  EXPECT_EQ(f.host->PosSpanMs(), 10) << "the span reads the steady reports";
}

TEST(HostPos, AReferenceWhoseReportJumpedMovesNobody) {
  PosFixture f;
  f.file(kMe, 0, 5);
  f.file(kMe, 90, 5);
  f.file("a", 0, 5);
  f.file("b", 150, 5);
  EXPECT_EQ(f.host->SolvePos(true), 0);
  std::lock_guard lock(f.events.mu);
  EXPECT_THAT(f.events.notes.back(),
              HasSubstr("the party's place is Host PC's (the rounds' reference) and its last "
                        "report jumped — nobody is moved"));
}

// A busy PC whose player is within a few ms of the party reports a 70 ms jump of its estimate
// now and then; it takes every trim the wire sends it, as a real player would.
TEST(HostPos, ABusyPlayersJumpsNeverFlipItsTrims) {
  PosFixture f;
  int64_t trimmed = 0;  // how far the trims it took moved its timeline
  std::vector<int64_t> trims;
  for (int64_t read : {2, 0, 70, 3, 1, 74, -1, 2, 0, 68, 2, 1, 71, 0, 3, 2}) {
    f.file(kMe, 0, 5);
    f.file("x", read - trimmed, 5);
    const size_t before = f.drifts();
    f.host->SolvePos(true);
    if (f.drifts() > before) {
      trims.push_back(f.lastMove("x"));
      trimmed += trims.back();
    }
    f.clock.Advance(1500);
  }
  EXPECT_THAT(trims, IsEmpty());
}

// Round after round two players report what their estimates read, less the trims each took
// (a player takes every trim the wire sends it), and the host solves. The trims x took, and how
// many jumps the solve said it left out.
TEST(HostPos, AJumpIsTakenOnlyOnceItHoldsAndIsJudgedAfterAMoveToo) {
  struct Round {
    int64_t host, x;  // what each estimate reads against the party's schedule
  };
  struct Case {
    const char* what;
    std::vector<Round> rounds;
    std::vector<int64_t> trims;
    size_t leftOut;
  };
  const Case cases[] = {
      {"a jump that holds for one round more", {{0, 0}, {0, 70}, {0, 71}, {0, 1}, {0, 0}}, {}, 1},
      {"a lasting step", {{0, 0}, {0, 70}, {0, 71}, {0, 70}, {0, 70}, {0, 70}}, {70}, 1},
      {"a jump in the first report after a move", {{0, 100}, {0, 40}, {0, 101}, {0, 100}}, {100}, 1},
      {"the reference's jump in its first report after a move",
       {{0, 100}, {-70, 100}, {0, 100}, {0, 101}},
       {100},
       1},
      {"a player still where it stood after a move is moved again",
       {{0, 100}, {0, 200}, {0, 200}},
       {100, 100},
       0},
  };
  for (const Case& c : cases) {
    PosFixture f;
    int64_t hostTrim = 0, xTrim = 0;
    std::vector<int64_t> trims;
    for (const Round& r : c.rounds) {
      f.file(kMe, r.host - hostTrim, 5);
      f.file("x", r.x - xTrim, 5);
      const size_t before = f.drifts();
      f.host->SolvePos(true);
      if (f.drifts() > before) {
        std::lock_guard lock(f.events.mu);
        const MsById& moved = f.events.drifts.back();
        if (auto h = moved.find(kMe); h != moved.end()) hostTrim += h->second;
        if (auto x = moved.find("x"); x != moved.end()) {
          xTrim += x->second;
          trims.push_back(x->second);
        }
      }
      f.clock.Advance(1500);
    }
    EXPECT_EQ(trims, c.trims) << c.what;
    EXPECT_EQ(f.leftOut(), c.leftOut) << c.what;
  }
}

TEST(HostPos, OthersThatAgreeOverruleTheReferenceAndEveryLineHearsTheMove) {
  PosFixture f;
  auto peer = f.Join("127.0.0.140", "phone-a");
  ASSERT_TRUE(peer);
  f.file(kMe, 0);
  f.file("phone-a", 100);
  f.file("x", 110);
  EXPECT_EQ(f.host->SolvePos(true), 1);
  std::optional<wire::Object> drift = peer->NextOf("drift");
  ASSERT_TRUE(drift);
  EXPECT_EQ(wire::Encode(*drift), R"({"adj":{"pc-00000000000000aa":-100},"type":"drift"})");
  std::lock_guard lock(f.events.mu);
  ASSERT_EQ(f.events.drifts.size(), 1u);
  EXPECT_EQ(f.events.drifts[0], (MsById{{kMe, -100}}));
  const std::string& note = f.events.notes.back();
  EXPECT_THAT(note, HasSubstr("🧭 the wire moved Host PC -100 ms (their timelines"));
  EXPECT_THAT(note, ::testing::Not(HasSubstr("rounds' reference")));
}

TEST(HostPos, AReferenceUnsureOfItsPlaceMovesNobodyAndTheWaitIsNotedOnce) {
  PosFixture f;
  for (int round = 0; round < 2; round++) {
    f.file(kMe, 0, 60);
    f.file("a", 0);
    f.file("b", 300);
    EXPECT_EQ(f.host->SolvePos(true), 0);
  }
  // Without moving, nothing is said.
  f.host->SolvePos(false);
  std::lock_guard lock(f.events.mu);
  EXPECT_THAT(f.events.drifts, IsEmpty());
  EXPECT_THAT(f.events.notes,
              ElementsAre("🧭 the wire waits: 1 device(s) read apart, but the party's place is "
                          "Host PC's (the rounds' reference) and its own reading is ±60 ms (it "
                          "knows its place less well than the smallest trim) — nobody is moved "
                          "against the others' own median"));
}

TEST(HostPos, GradesGoOutOnlyWhenAVerdictChanges) {
  PosFixture f;
  auto peer = f.Join("127.0.0.141", "phone-a");
  ASSERT_TRUE(peer);
  auto solveAt = [&](int64_t off) {
    f.file(kMe, 0);
    f.file("phone-a", off);
    f.host->SolvePos(false);
  };
  solveAt(10);
  std::optional<wire::Object> first = peer->NextOf("desync");
  ASSERT_TRUE(first);
  EXPECT_EQ(wire::Encode(*first),
            R"({"type":"desync","v":[{"id":"pc-00000000000000aa","lv":0,"ms":0},)"
            R"({"id":"phone-a","lv":0,"ms":10}]})");
  solveAt(30);  // only the ms moved
  solveAt(50);
  solveAt(50);
  EXPECT_FALSE(peer->NextOf("desync", 200ms)) << "a changed ms alone is not news";
  solveAt(50);  // the third bad one in a row: drifting
  std::optional<wire::Object> next = peer->NextOf("desync");
  ASSERT_TRUE(next);
  EXPECT_THAT(wire::Encode(*next), HasSubstr(R"({"id":"phone-a","lv":1,"ms":50})"));
  EXPECT_EQ(f.host->SeatsNow(), (MsById{{kMe, 0}, {"phone-a", 50}}));
  std::lock_guard lock(f.events.mu);
  ASSERT_EQ(f.events.desyncs.size(), 2u);
  EXPECT_EQ(f.events.desyncs[1],
            R"({"v":[{"id":"pc-00000000000000aa","lv":0,"ms":0},{"id":"phone-a","lv":1,"ms":50}]})");
}

TEST(HostPos, AMembersPosLineSpeaksForItsOwnLineOnly) {
  PosFixture f;
  auto a = f.Join("127.0.0.150", "phone-a");
  auto b = f.Join("127.0.0.151", "phone-b");
  ASSERT_TRUE(a && b);
  f.file(kMe, 0);
  auto pos = [&](const char* id, int64_t off) {
    wire::Object line{{"type", "pos"}, {"t0", f.t0 + off}, {"seq", f.seq}, {"spread", 10}};
    if (id) line.emplace("id", id);
    return line;
  };
  ASSERT_TRUE(PosFixture::Handled(*b, pos("phone-a", 200)));
  EXPECT_EQ(f.host->PosSpanMs(), kNoValue) << "phone-b spoke for phone-a";
  ASSERT_TRUE(PosFixture::Handled(*a, pos("phone-a", 70)));
  EXPECT_EQ(f.host->PosSpanMs(), 70);
  ASSERT_TRUE(PosFixture::Handled(*b, pos(nullptr, 90)));
  EXPECT_EQ(f.host->PosSpanMs(), 90);

  // Restarting everyone is the deck holder's; a member without the deck moves nothing.
  const wire::PlaybackState before = f.host->State();
  ASSERT_TRUE(PosFixture::Handled(*a, wire::Object{{"type", "cmd_seek"}, {"posMs", 400}}));
  EXPECT_EQ(f.host->State().Seq, before.Seq);
  f.host->setDj("phone-a");
  ASSERT_TRUE(PosFixture::Handled(*a, wire::Object{{"type", "cmd_seek"}, {"posMs", 400}}));
  EXPECT_EQ(f.host->State().PosMs, 400);
}

TEST(HostPos, TheSyncedLineLeavesOutAnUnknownSpan) {
  PosFixture f;
  auto peer = f.Join("127.0.0.160", "phone-a");
  ASSERT_TRUE(peer);
  f.host->BroadcastSyncState(2, 17);
  f.host->BroadcastSyncState(1, kNoValue);
  std::optional<wire::Object> a = peer->NextOf("synced");
  std::optional<wire::Object> b = peer->NextOf("synced");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(wire::Encode(*a), R"({"s":2,"span":17,"type":"synced"})");
  EXPECT_EQ(wire::Encode(*b), R"({"s":1,"type":"synced"})");
}

}  // namespace host_pos_test
}  // namespace palimbrosa::party

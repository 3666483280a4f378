// The wire's marks on each device: quiet after a gap or a stall, graded but never moved while
// quiet, catching up after a stall as only the page hears it, and the device the wire anchors on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_play_fixture.h"

namespace palimbrosa::party {
namespace host_wire_test {

using namespace hosttest;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the host's wire on a clock the tests move by hand and checks what it records, decides and
// says. Each test files position reports, places quiet marks, or does both, and most then ask for
// a solve, its catching-up state or its reference. The listener keeps the notes and page texts
// that result, while the probe reaches marks the host does not publish. Reports count only
// relative to each other, because they all share one base time.
constexpr const char* kVid = "dQw4w9WgXcQ";
constexpr const char* kMe = "pc-00000000000000aa";

class WireListener : public PlayListener {
 public:
  void OnDesync(const std::string& text) override { add(desyncs, text); }
  // Texts are kept in the order they came, so the last one is the page's present state; read it
  // under the listener's mu.
  std::vector<std::string> desyncs;
};

struct WireFixture : PlayFixtureOf<WireListener> {
  // The song's seq and the base time are taken once here. A test that loads another song must take
  // them anew before it files again, or its reports still carry the first song's seq.
  WireFixture() {
    host->DjLoad(kVid, "Song");
    seq = host->State().Seq;
    t0 = clock.NowMs() - 30000;
  }
  // off is how far the device sits from the common base in ms: with the host filed at 0, an off of
  // 100 is graded as +100 ms.
  void file(const std::string& id, int64_t off) { host->notePos(id, t0 + off, seq, 0); }
  // True only for a mark stamped at this very clock reading. An older mark gives false, so a test
  // can tell a report that marks from one that merely follows a mark.
  bool quietNow(const std::string& id) {
    const std::optional<quietMark> m = HostProbe::WireQuiet(*host, id);
    return m && m->at == clock.NowMs();
  }
  int64_t seq = 0;
  int64_t t0 = 0;
};

TEST(HostWire, AReportAfterAGapIsQuietButNotTheSongsFirstAfterItsStart) {
  struct Case {
    const char* what;
    int64_t firstAfterDue;  // when the first report comes, from the start's due time
    int64_t gap;            // before the second report
    bool firstQuiet, secondQuiet;
  };
  // Both limits are tried on each side: 12000 ms after the start is still in time and 12001 is
  // not, while a gap of 8999 ms passes and 9000 already marks.
  const Case cases[] = {
      {"the song's first report at its start", 0, 8999, false, false},
      {"the song's first report 12 s after its start", 12000, 1000, false, false},
      {"a first report 12.001 s after the start", 12001, 1000, true, false},
      {"a report after a 9 s gap", 0, 9000, false, true},
  };
  for (const Case& c : cases) {
    WireFixture f;
    f.clock.Advance(f.host->State().AnchorMs + c.firstAfterDue - f.clock.NowMs());
    f.file("x", 0);
    EXPECT_EQ(f.quietNow("x"), c.firstQuiet) << c.what;
    f.clock.Advance(c.gap);
    f.file("x", 0);
    EXPECT_EQ(f.quietNow("x"), c.secondQuiet) << c.what;
  }
}

TEST(HostWire, AQuietReferenceMovesNobodyAndAQuietDeviceIsGradedNeverMoved) {
  {
    WireFixture f;
    f.file(kMe, 0);
    f.file("a", 0);
    f.file("b", 100);
    f.host->wireQuiet(kMe, "it came back in", true);
    EXPECT_EQ(f.host->SolvePos(true), 0);
    std::lock_guard lock(f.events.mu);
    EXPECT_THAT(f.events.notes,
                ElementsAre("🧭 the wire waits: 1 device(s) read apart, but the party's place "
                            "is Host PC's (the rounds' reference) and it is in its own transient "
                            "— nobody is moved against the others' own median"));
  }
  WireFixture f;
  f.file(kMe, 0);
  f.file("a", 100);
  f.file("q", 150);
  f.host->wireQuiet("q", "its sound moved", false);
  // Both a and q are off the host's place, but the count is 1 because q is in its transient; its
  // 150 ms still shows among the seats.
  EXPECT_EQ(f.host->SolvePos(true), 1);
  EXPECT_EQ(f.host->SeatsNow(), (MsById{{kMe, 0}, {"a", 100}, {"q", 150}})) << "q graded too";
  std::lock_guard lock(f.events.mu);
  ASSERT_EQ(f.events.notes.size(), 1u);
  EXPECT_THAT(f.events.notes[0], HasSubstr("🧭 the wire moved a +100 ms ("));
  EXPECT_THAT(f.events.notes[0],
              EndsWith(", nor 1 in its own transient (it reported again, stalled, caught up, "
                       "stepped or moved its sound in the last 10 s))"));
}

TEST(HostWire, CatchingUpAfterAStallIsThePagesOnlyAndEndsInStepSteppingOutOrANewSong) {
  WireFixture f;
  auto c = f.Join("127.0.0.160", "C", {{"name", "C"}});
  ASSERT_TRUE(c);
  // Time moves first, so both reports and the solve fall on the same instant. Steps of 1 s stay
  // well under the 9 s gap that would mark a device quiet by itself.
  auto solveAt = [&](int64_t off) {
    f.clock.Advance(1000);
    f.file(kMe, 0);
    f.file("C", off);
    f.host->SolvePos(false);
  };
  auto lastPage = [&] {
    std::lock_guard lock(f.events.mu);
    return f.events.desyncs.empty() ? std::string() : f.events.desyncs.back();
  };
  // The stall is marked at T and the solves run at T+1, T+2 and T+3 s, hence the "3 s ago" in the
  // note expected below.
  auto catchUp = [&] {
    f.host->wireQuiet("C", "its player stopped (a stall)", true);
    for (int i = 0; i < 3; i++) solveAt(100);
    return f.host->CatchingUp("C");
  };

  ASSERT_TRUE(catchUp());
  EXPECT_EQ(f.events.Count(f.events.notes,
                           "⏳ C is catching up (+100 ms on the wire; its player stopped (a stall) "
                           "3 s ago) — the desk says so, and asks before a tune there: it would "
                           "tune a passing stall"),
            1);
  EXPECT_THAT(lastPage(), HasSubstr(R"({"cu":1,"id":"C","lv":1,"ms":100})"));
  solveAt(100);
  EXPECT_EQ(f.events.Count(f.events.notes, "⏳"), 1) << "once";
  // These are the lines sent to C itself, as opposed to the listener's page text, and they must
  // not carry the catching-up mark.
  for (int i = 0; i < 2; i++) {
    std::optional<wire::Object> line = c->NextOf("desync");
    ASSERT_TRUE(line);
    EXPECT_THAT(wire::Encode(*line), Not(HasSubstr("cu")));
  }

  solveAt(0);
  EXPECT_FALSE(f.host->CatchingUp("C")) << "in step";
  EXPECT_THAT(lastPage(), Not(HasSubstr("cu")));

  // The next report comes 21 s after the last one, so it counts as a gap, yet a gap is no stall
  // and must not start catching up.
  f.clock.Advance(20000);  // the old stall is too old to count
  for (int i = 0; i < 3; i++) solveAt(100);
  EXPECT_FALSE(f.host->CatchingUp("C")) << "drifting, but no stall in the last 15 s";

  ASSERT_TRUE(catchUp());
  ASSERT_TRUE(PlayFixture::Handled(*c, wire::Object{{"type", "step"}, {"out", 1}}));
  EXPECT_FALSE(f.host->CatchingUp("C")) << "stepped out";
  EXPECT_THAT(lastPage(), Not(HasSubstr("cu")));
  ASSERT_TRUE(PlayFixture::Handled(*c, wire::Object{{"type", "step"}, {"out", 0}}));

  // 11 s outlast the 10 s in which a step still counts as a transient.
  f.clock.Advance(11000);
  ASSERT_TRUE(catchUp());
  f.host->DjLoad("aaaaaaaaaaa", "Another");
  EXPECT_FALSE(f.host->CatchingUp("C")) << "a new song";
  EXPECT_THAT(lastPage(), Not(HasSubstr("cu")));
  // The device's entry outlives the song change; only its stall time is cleared.
  EXPECT_EQ(HostProbe::WireDev(*f.host, "C")->stallAt, 0);
}

TEST(HostWire, PastTwentyFourEntriesTheUnseenAndTheLongGoneGo) {
  WireFixture f;
  for (int i = 0; i < 20; i++) f.file("seen" + std::to_string(i), 0);
  // These entries come from a quiet mark alone, with no report filed, and bring the table to 25.
  for (int i = 0; i < 5; i++) f.host->wireQuiet("never" + std::to_string(i), "its sound moved", false);
  // One millisecond past 90 s, so the reports filed above are now too old to keep their entries.
  f.clock.Advance(90001);
  f.file("seen0", 0);  // seen again: stays
  // This mark adds an entry to a table over its limit. The new entry stays although it has no
  // report either.
  f.host->wireQuiet("new", "its sound moved", false);
  EXPECT_TRUE(HostProbe::WireDev(*f.host, "seen0"));
  EXPECT_TRUE(HostProbe::WireDev(*f.host, "new"));
  EXPECT_FALSE(HostProbe::WireDev(*f.host, "seen1")) << "seen 90 s ago";
  EXPECT_FALSE(HostProbe::WireDev(*f.host, "never0")) << "never seen";
}

TEST(HostWire, TheWireAnchorsOnTheRoundsReferenceElseTheDeckHolderElseTheHost) {
  WireFixture f;
  auto b = f.Join("127.0.0.161", "B");
  auto c = f.Join("127.0.0.162", "C");
  ASSERT_TRUE(b && c);
  struct Case {
    std::string roundRef, deck, want;
  };
  // "gone" never joined, so a reference that names it is passed over just like an empty one.
  const Case cases[] = {
      {"B", "C", "B"},
      {"gone", "C", "C"},
      {"", "C", "C"},
      {"", kMe, kMe},
      {"gone", kMe, kMe},
  };
  for (const Case& k : cases) {
    {
      // The inner scope gives up live.mu before setDj and wireRef run, so neither can wait on a
      // lock this thread still holds.
      liveRound& live = HostProbe::Live(*f.host);
      std::lock_guard lock(live.mu);
      live.refId = k.roundRef;
    }
    ASSERT_TRUE(f.host->setDj(k.deck));
    EXPECT_EQ(f.host->wireRef(), k.want) << k.roundRef << " / " << k.deck;
  }
}

}  // namespace host_wire_test
}  // namespace palimbrosa::party

// A round's correction of this PC's tune: the refusals, the anchor's leash and its step, the
// clamp at the tune's end, and the hand hold after the deck left the hosting PC — one table of
// scripts, each with the tune it ends at, its log lines in order and the page's notes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "app/listening/listening.h"
#include "app/timing/timing.h"
#include "peer.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace calhold_test {

using ::testing::ElementsAre;
using testing::noteTexts;
using testing::nudgeOf;
using volumetest::kMe;

// Plays scripts of corrections, automatic moves, deck moves and clock steps against one PC's tune,
// then checks the tune, the log lines and the page's notes they leave. The parameterized test
// builds a fresh peer for a script, sets its starting state, marks how much was already logged,
// runs the steps in order and judges what came after the mark. The separate tests cover what the
// table doesn't reach: the median, the run kept inside a hold, and a member's answers to its host.
// This id is also spelled out in the expected log lines, so the two must change together.
constexpr const char* kBob = "pc-00000000000000bb";

// The record's lines on the timing channels, as "CHANNEL text".
std::vector<std::string> timingLines(const testing::Peer& p) {
  std::vector<std::string> out;
  // Tail hands back at most the last 1000 lines. The script test later cuts off its set-up by a
  // count of lines, which holds only while nothing has scrolled out of this range.
  for (const std::string& l : p.rec->Tail(1000))
    for (const char* ch : {"BRAIN", "SYNC", "WARN"})
      if (size_t at = l.find(std::string("  ") + ch + "  "); at != std::string::npos)
        out.push_back(std::string(ch) + " " + l.substr(at + std::string(ch).size() + 4));
  return out;
}

// want appears in got in this order, other lines between allowed.
bool inOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // i is the next wanted line still to be found. A logged line can satisfy one wanted line at
  // most, so a text wanted twice must be logged twice, and an empty want passes whatever was
  // logged.
  size_t i = 0;
  for (const std::string& g : got)
    if (i < want.size() && g == want[i]) i++;
  return i == want.size();
}

struct Step {
  enum Kind { cal, automatic, deckAway, wait } kind;
  // The correction for cal, the size of the move for automatic, the time the clock advances for
  // wait; deckAway leaves it at 0 and doesn't read it.
  int64_t ms = 0;
};
Step cal(int64_t ms) {
  return {Step::cal, ms};
}

struct Case {
  const char* name;
  int64_t tune = 0;
  bool held = false;
  // Empty means that no anchor is proposed, which differs from an anchor at 0: the leash script
  // needs a real anchor at 0.
  std::optional<int64_t> appAnchor = {};  // the app's own anchor at this value
  bool hosting = false;              // this PC hosts a party (the hold is armed only there)
  bool together = false;             // the rounds last found the party together
  std::vector<Step> steps = {};
  int64_t wantTune = 0;
  std::vector<std::string> wantLines = {};  // in order, among the timing lines of the script
  std::vector<std::string> wantNotes = {};  // the page's notes, exactly
  // Matched as parts of a line, unlike wantLines, which must equal whole lines.
  std::vector<std::string> never = {};      // no timing line contains these
};

const char* const kHoldOn =
    "BRAIN 🎛 the deck went to pc-00000000000000bb with the party found together around this "
    "PC — this PC's place holds: a round of pc-00000000000000bb's moves it only once 3 in a "
    "row agree";
// ms is the correction as logged, sign included, and n is the length of the agreeing run after
// this round. A disagreeing round is therefore expected with n back at 1.
std::string heldLine(const char* ms, int n) {
  return std::string("BRAIN 🎛 a round of pc-00000000000000bb's asked this PC for ") + ms +
         " ms — its place holds since the deck left it with the party together (" +
         std::to_string(n) + " of 3 agreeing rounds)";
}
// ms is the median of the three agreeing corrections, not the last one. After 90, 88 and 85 the
// line says +88, while the tune then moves by the last correction, +85.
std::string agreeLine(const char* ms) {
  return std::string("BRAIN 🎛 3 rounds of pc-00000000000000bb's in a row agree (") + ms +
         " ms): this PC's place no longer holds — this correction is judged as any other";
}

// Worked through for the leash script: from 60 with the anchor at 0, +50 would reach 110 but is
// cut to 90, a move of +30. The second +50 finds the tune at the leash's end and moves nothing.
// The third agreeing +50 steps the anchor, so the whole move is made and the tune ends at 140. In
// the shared count script, one automatic move and nine corrections make the tenth refusal, which
// is the one logged with its number.
const Case kCases[] = {
    {.name = "NoEntryForThisPC", .tune = 40, .steps = {}, .wantTune = 40},
    {.name = "InStep",
     .tune = 40,
     .steps = {cal(0)},
     .wantTune = 40,
     .wantLines = {"SYNC 🎤 auto-tune: this PC is in step"},
     .wantNotes = {"🎤 in step"}},
    {.name = "PastAnyMeasurement",
     .steps = {cal(600)},
     .wantTune = 0,
     .wantLines = {"WARN 🎤 a round's correction of +600 ms is past any measurement's reach — "
                   "refused"},
     .never = {"set to"}},
    {.name = "HeldFirstRefusalLogged",
     .held = true,
     .steps = {cal(30), cal(30)},
     .wantTune = 0,
     .wantLines = {"BRAIN tune LOCKED — a round's correction (+30 ms) was refused; 1 refused so "
                   "far"},
     .never = {"2 refused"}},
    {.name = "HeldCountSharedWithAutomaticMoves",
     .held = true,
     .steps = {{Step::automatic, 100},
               cal(-30),
               cal(-30),
               cal(-30),
               cal(-30),
               cal(-30),
               cal(-30),
               cal(-30),
               cal(-30),
               cal(-30)},
     .wantTune = 0,
     .wantLines = {"BRAIN tune LOCKED — a round's correction (-30 ms) was refused; 10 refused so "
                   "far"},
     .never = {"correction (-30 ms) was refused; 1 refused"}},
    {.name = "LeashCutsThenHoldsThenTheAnchorSteps",
     .tune = 60,
     .appAnchor = 0,
     .steps = {cal(50), cal(50), cal(50)},
     .wantTune = 140,
     .wantLines = {"SYNC 🎤 auto-tune moved this PC by +30 ms (the round asked +50 ms: the leash "
                   "of the app's own +0 ms)",
                   "SYNC this PC set to +90 ms (auto-tune)",
                   "SYNC 🎤 auto-tune asked +50 ms — this PC stays at +90 ms, on the leash of the "
                   "app's own +0 ms",
                   "BRAIN anchor stepped: 3 agreeing rounds wanted +50 ms, beyond the old leash — "
                   "the party had moved and the old verdict described a room that no longer exists",
                   "SYNC 🎤 auto-tune moved this PC by +50 ms",
                   "SYNC this PC set to +140 ms (auto-tune)"},
     .wantNotes = {"🎤 tuned +30 ms", "🎤 Re-tuned — the party had drifted beyond the old anchor",
                   "🎤 tuned +50 ms"}},
    {.name = "TheTuneEndClampsTheMove",
     .tune = 800,
     .appAnchor = 800,
     .steps = {cal(10)},
     .wantTune = 800,
     .wantLines = {"SYNC 🎤 auto-tune moved this PC by 0 ms (the round asked +10 ms: the leash of "
                   "the app's own +800 ms)"},
     .wantNotes = {"🎤 tuned 0 ms"},
     .never = {"this PC set to"}},
    {.name = "HandHoldEndsAtTheThirdAgreeingRound",
     .hosting = true,
     .together = true,
     .steps = {{Step::deckAway}, cal(20), cal(24), cal(22)},
     .wantTune = 22,
     .wantLines = {kHoldOn, heldLine("+20", 1), heldLine("+24", 2), agreeLine("+22"),
                   "SYNC 🎤 auto-tune moved this PC by +22 ms"},
     .wantNotes = {"🎤 tuned +22 ms"}},
    {.name = "HandHoldRunRestartsOnADisagreeingRound",
     .hosting = true,
     .together = true,
     .steps = {{Step::deckAway}, cal(20), cal(90), cal(88), cal(85)},
     .wantTune = 85,
     .wantLines = {kHoldOn, heldLine("+20", 1), heldLine("+90", 1), heldLine("+88", 2),
                   agreeLine("+88"), "SYNC this PC set to +85 ms (auto-tune)"},
     .wantNotes = {"🎤 tuned +85 ms"}},
    {.name = "AHoldElevenMinutesOldDropsSilently",
     .hosting = true,
     .together = true,
     .steps = {{Step::deckAway}, {Step::wait, 11 * 60000}, cal(30)},
     .wantTune = 30,
     .wantLines = {kHoldOn, "SYNC 🎤 auto-tune moved this PC by +30 ms"},
     .wantNotes = {"🎤 tuned +30 ms"},
     .never = {"asked this PC for", "no longer holds"}},
    {.name = "NoHoldWhenTheRoundsHadNotFoundThePartyTogether",
     .hosting = true,
     .steps = {{Step::deckAway}, cal(20)},
     .wantTune = 20,
     .wantLines = {"SYNC 🎤 auto-tune moved this PC by +20 ms"},
     .wantNotes = {"🎤 tuned +20 ms"},
     .never = {"the deck went to"}},
};

class CalHold : public ::testing::TestWithParam<Case> {};

// The order of the set-up matters: hosting, tune, lock, anchor and the party's state all come
// before the two counts, so what they log or show isn't judged as the script's doing.
TEST_P(CalHold, Script) {
  const Case& c = GetParam();
  testing::Peer p(kMe, "Alice");
  if (c.hosting) {
    ASSERT_GT(p.host(false), 0);
  }
  p.settings->Set([&](SettingsFields& s) { s.NudgeMs = c.tune; });
  if (c.held) p.app->setTuneLocked(true);
  if (c.appAnchor)
    p.app->timing().withTune([&](anchorRun& anc, tuneRun&) { anc.a.Propose(*c.appAnchor, 0, ""); });
  // Stands in for earlier rounds that found the party together; the deck's leaving arms the hold
  // in the scripts where this is true and the PC hosts.
  p.app->listening().withLive([&](liveRun& lv) { lv.settled = c.together; });
  const size_t linesBefore = timingLines(p).size();
  const size_t notesBefore = noteTexts(p).size();

  for (const Step& s : c.steps) {
    switch (s.kind) {
      case Step::cal:
        // The round also names another PC with +15. The expected tunes follow this PC's entry
        // alone, so picking up the wrong entry would show in the result.
        p.app->listening().anchorCalAdj({{kMe, s.ms}, {kBob, 15}});
        break;
      case Step::automatic:
        p.app->timing().applyTune(s.ms, TuneKind::automatic, "a test", false);
        break;
      case Step::deckAway:
        p.app->listening().handHoldDeck(kMe, kBob);
        break;
      case Step::wait:
        // The clock is moved by hand, so the eleven-minute script advances it by 660000 ms without
        // waiting.
        p.clock.Advance(s.ms);
        break;
    }
  }
  // A script without steps still gets one round, which names the other PC only. This is what makes
  // the first table entry a test: its tune must stay at 40.
  if (c.steps.empty()) p.app->listening().anchorCalAdj({{kBob, 30}});

  std::vector<std::string> lines = timingLines(p);
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
  std::vector<std::string> notes = noteTexts(p);
  notes.erase(notes.begin(), notes.begin() + static_cast<std::ptrdiff_t>(notesBefore));
  EXPECT_EQ(nudgeOf(*p.settings), c.wantTune);
  EXPECT_TRUE(inOrder(lines, c.wantLines)) << ::testing::PrintToString(lines);
  // inOrder accepts anything when no line is wanted, so silence has to be checked apart for the
  // script whose round doesn't name this PC.
  if (c.wantLines.empty() && c.steps.empty()) {
    EXPECT_THAT(lines, ::testing::IsEmpty());
  }
  // Notes are compared whole: an extra note, a missing one or another order fails, also where none
  // is expected.
  EXPECT_EQ(notes, c.wantNotes);
  for (const std::string& part : c.never)
    for (const std::string& l : lines)
      EXPECT_EQ(l.find(part), std::string::npos) << l;
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CalHold, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CalHoldPieces, MedianOfSortsAndTruncatesTheEvenMean) {
  EXPECT_EQ(medianOf({}), 0);
  EXPECT_EQ(medianOf({90, 20, 88}), 88);
  EXPECT_EQ(medianOf({90, 88}), 89);
  // The sum is -7, and half of it, -3.5, loses its fraction and gives -3 rather than -4.
  EXPECT_EQ(medianOf({-5, -2}), -3);  // toward zero
}

TEST(CalHoldPieces, TheDeckComingBackEndsTheHoldAndAnotherHolderEmptiesItsRun) {
  testing::Peer p(kMe, "Alice");
  ASSERT_GT(p.host(false), 0);
  // The hold is armed here from a last residual of 35, without settled being set by the test.
  p.app->listening().withLive([](liveRun& lv) { lv.lastResidual = 35; });
  p.app->listening().handHoldDeck(kMe, kBob);
  p.app->listening().anchorCalAdj({{kMe, 20}});
  p.app->listening().anchorCalAdj({{kMe, 22}});
  // Between others: the run starts again, the hold stays.
  p.app->listening().handHoldDeck(kBob, "pc-00000000000000cc");
  // Had the run survived the deck's move between two others, 20, 22 and 21 would be three agreeing
  // rounds and the tune would move. It must stay at 0, with 21 alone in the run.
  p.app->listening().anchorCalAdj({{kMe, 21}});
  EXPECT_EQ(nudgeOf(*p.settings), 0);
  p.app->timing().withTune([](anchorRun& anc, tuneRun&) {
    EXPECT_TRUE(anc.hand.on);
    EXPECT_EQ(anc.hand.run, (std::vector<int64_t>{21}));
  });
  // Back with this PC: the hold ends without a word, and the next round moves it.
  const size_t before = timingLines(p).size();
  p.app->listening().handHoldDeck("pc-00000000000000cc", kMe);
  EXPECT_EQ(timingLines(p).size(), before);
  p.app->listening().anchorCalAdj({{kMe, 21}});
  EXPECT_EQ(nudgeOf(*p.settings), 21);
  // A reason is said only for a hold that was on.
  p.app->listening().handHoldEnd("its sound moved to another output");
  EXPECT_EQ(p.linesWith("no longer holds: its sound moved"), 0);
}

// A member answers every correction that names it, refused or in step, and none that does not.
TEST(CalHoldPieces, AMemberAnswersEveryCorrectionThatNamesIt) {
  volumetest::Welcomed m;
  ASSERT_TRUE(m.welcomed);
  // Takes the answer to the welcome off the queue; left there, it would be read below as the
  // answer to a correction.
  ASSERT_TRUE(m.host.next("tune"));  // the welcome's answer
  m.app->OnCalAdj({{kBob, 40}});
  // If the correction for the other PC had been answered, that answer would arrive first and carry
  // "ca". The first message being the marker, without "ca", proves the silence without a timed
  // wait.
  m.app->timing().sendOwnTune();  // a marker: nothing was answered before it
  std::optional<wire::Object> t = m.host.next("tune");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->contains("ca")) << wire::Encode(*t);
  // 0 is the in-step case and 600 the refused one. Both must be answered with "ca" at 1 and the
  // tune still at 0; the default of -1 makes a missing "nu" fail.
  for (int64_t c : {0, 600}) {
    m.app->OnCalAdj({{kMe, c}});
    t = m.host.next("tune");
    ASSERT_TRUE(t) << c;
    EXPECT_EQ(wire::OptInt(&*t, "ca", 0), 1) << wire::Encode(*t);
    EXPECT_EQ(wire::OptInt64(&*t, "nu", -1), 0);
  }
  // A live proposal rides on the answer: the host's desk keeps it through the correction.
  m.app->timing().withTune([&](anchorRun& anc, tuneRun&) {
    anc.a.FollowManual(0, m.clock.NowMs(), "");
    // Three clamped requests for 200 make the proposal live. The refused +600 that follows must
    // still send it as "pp".
    for (int i = 0; i < 3; i++)
      anc.a.NoteClamped(200, m.clock.NowMs(), "");
  });
  m.app->OnCalAdj({{kMe, 600}});
  t = m.host.next("tune");
  ASSERT_TRUE(t);
  EXPECT_EQ(wire::OptInt(&*t, "ca", 0), 1) << wire::Encode(*t);
  EXPECT_EQ(wire::OptInt64(&*t, "pp", 0), 200) << wire::Encode(*t);
}

}  // namespace calhold_test
}  // namespace palimbrosa::app

// The anchor's leash, its steps on agreeing wishes, the proposals about a person's anchor and
// its stored form.
#include <gtest/gtest.h>

#include <string>

#include "livesync/anchor.h"

namespace palimbrosa::livesync {
namespace anchor_test {

// Checks how an anchor, an offset in milliseconds, limits automatic moves and when it gives way
// itself. AppsOwnAt and PersonsAt build the two kinds of anchor, and timed wishes then go to
// NoteClamped, whose result says whether the anchor stepped. Each wish builds on the streak or
// proposal left by the one before, so the order and times of the calls matter, and separate
// streaks get separate anchors. The later tests take an anchor through parties, a snapshot and its
// JSON text.
SyncAnchor AppsOwnAt(int64_t ms) {
  SyncAnchor a = NewSyncAnchor();
  a.Propose(ms, 1000, "y:song");
  return a;
}

// Confirm marks the anchor as a person's, so three agreeing wishes, enough to move an AppsOwnAt
// anchor, only begin a proposal here.
SyncAnchor PersonsAt(int64_t ms) {
  SyncAnchor a = NewSyncAnchor();
  a.Confirm(ms, 1000, "y:song");
  return a;
}

TEST(Anchor, AllowKeepsAutomaticMovesOnTheLeash) {
  struct Case {
    int64_t current, delta, allowed;
  };
  // With the anchor at 0 the leash ends at 90 ms on either side. From 80 a move of 30 would reach
  // 110, so 10 is left; from 200 a move of -300 would reach -100, so it stops at -90 after -290.
  const Case cases[] = {
      {80, 30, 10},      {80, -30, -30},  // inside: cut at the leash's edge
      {200, -50, -50},   {200, 10, 0},    // outside: back toward it in full, never further out
      {200, -300, -290}, {-95, -1, 0},   {0, 0, 0},
  };
  const SyncAnchor a = AppsOwnAt(0);
  for (const Case& c : cases)
    EXPECT_EQ(a.Allow(c.current, c.delta), c.allowed) << c.current << " + " << c.delta;
  EXPECT_EQ(NewSyncAnchor().Allow(500, 300), 300);  // no anchor, no leash
}

TEST(Anchor, AppsOwnAnchorStepsOnTheThirdAgreeingWish) {
  SyncAnchor a = AppsOwnAt(0);
  EXPECT_FALSE(a.NoteClamped(150, 2000, "y:next"));
  EXPECT_FALSE(a.NoteClamped(160, 3000, "y:next"));
  EXPECT_TRUE(a.NoteClamped(170, 4000, "y:next"));
  EXPECT_EQ(a.Ms(), 170);
  EXPECT_FALSE(a.IsHuman());
  EXPECT_EQ(a.Track(), "y:next");

  SyncAnchor b = AppsOwnAt(0);
  EXPECT_FALSE(b.NoteClamped(150, 2000, ""));
  EXPECT_FALSE(b.NoteClamped(200, 3000, ""));  // 50 ms from the last: the streak restarts
  EXPECT_FALSE(b.NoteClamped(160, 4000, ""));
  // 200 counts as the first wish of the new streak, 160 agrees with it at 40 ms apart, and 170 is
  // the third. The anchor takes the last wish, not a mean of the three.
  EXPECT_TRUE(b.NoteClamped(170, 5000, ""));
  EXPECT_EQ(b.Ms(), 170);
  EXPECT_EQ(b.Track(), "y:song");  // an empty track keeps the old one
}

TEST(Anchor, StreakBreaksOnTheOtherSideAfterTenMinutesAndInside) {
  SyncAnchor a = AppsOwnAt(0);
  a.NoteClamped(100, 1000, "");
  a.NoteClamped(-100, 2000, "");  // other side
  a.NoteClamped(-110, 3000, "");
  EXPECT_EQ(a.Ms(), 0);
  // -100 opened a new streak on its own side, which makes -120 the third wish there.
  EXPECT_TRUE(a.NoteClamped(-120, 4000, ""));

  SyncAnchor b = AppsOwnAt(0);
  b.NoteClamped(100, 1000, "");
  b.NoteClamped(110, 2000, "");
  EXPECT_FALSE(b.NoteClamped(120, 2000 + 600001, ""));  // the streak went stale
  SyncAnchor c = AppsOwnAt(0);
  c.NoteClamped(100, 1000, "");
  c.NoteClamped(110, 2000, "");
  EXPECT_FALSE(c.NoteClamped(50, 3000, ""));  // inside the leash
  // 120 lies only 10 ms from the earlier 110 and would be the third wish, had the 50 in between
  // not ended the streak.
  EXPECT_FALSE(c.NoteClamped(120, 4000, ""));
}

TEST(Anchor, PersonsAnchorStepsOnlyAfterAProposalStoodThirtySeconds) {
  // The wait runs from the wish that began the proposal at 12000, not from the later one at 20000.
  // One millisecond short of 30 s nothing moves; at 30 s the anchor takes the newest wish, 175,
  // and becomes the app's own.
  for (int64_t after : {29999, 30000}) {
    SyncAnchor a = PersonsAt(0);
    EXPECT_FALSE(a.NoteClamped(150, 10000, ""));
    EXPECT_FALSE(a.NoteClamped(160, 11000, ""));
    EXPECT_FALSE(a.NoteClamped(170, 12000, ""));  // begins the proposal
    EXPECT_TRUE(a.HasProposal(12000));
    EXPECT_EQ(a.ProposalMs(), 170);
    EXPECT_FALSE(a.NoteClamped(180, 20000, ""));  // near it: keeps it going
    EXPECT_EQ(a.NoteClamped(175, 12000 + after, "y:x"), after >= 30000) << after;
    EXPECT_EQ(a.Ms(), after >= 30000 ? 175 : 0);
    EXPECT_EQ(a.IsHuman(), after < 30000);
  }
}

TEST(Anchor, WishOnTheOtherSideCancelsAProposal) {
  SyncAnchor a = PersonsAt(0);
  a.NoteClamped(150, 10000, "");
  a.NoteClamped(160, 11000, "");
  a.NoteClamped(170, 12000, "");
  ASSERT_TRUE(a.HasProposal(12000));
  a.NoteClamped(-150, 13000, "");
  EXPECT_FALSE(a.HasProposal(13000));
  // With the proposal gone, wishes back on the first side start over.
  a.NoteClamped(170, 50000, "");
  a.NoteClamped(170, 51000, "");
  // This third wish begins a new proposal. It comes 40 s after the cancelled one began, so a start
  // time left over from 12000 would make it step here.
  EXPECT_FALSE(a.NoteClamped(170, 52000, ""));
  EXPECT_EQ(a.Ms(), 0);
}

TEST(Anchor, NoProposalsWhenUnattendedStepsAreOff) {
  SyncAnchor a = PersonsAt(0);
  a.UnattendedStepMs = 0;
  a.NoteClamped(150, 1000, "");
  a.NoteClamped(160, 2000, "");
  // With a zero wait the third wish moves even a person's anchor at once.
  EXPECT_TRUE(a.NoteClamped(170, 3000, ""));
}

TEST(Anchor, PeopleAndParties) {
  SyncAnchor a = NewSyncAnchor();
  a.Confirm(35, 100, "");
  a.Confirm(100, 200, "");  // within 90 ms of the last
  EXPECT_EQ(a.Confirms(), 2);
  // 200 ms from the last confirmation is a new choice, so the count starts again at 1.
  a.Confirm(300, 300, "");
  EXPECT_EQ(a.Confirms(), 1);
  a.Propose(0, 400, "");  // a person's anchor is left alone
  EXPECT_EQ(a.Ms(), 300);
  a.NewParty();
  EXPECT_TRUE(a.IsCarried());
  // Demoting changes only whose anchor it is: it stays set, but the next NewParty clears it.
  EXPECT_TRUE(a.DemoteCarried());
  EXPECT_FALSE(a.IsHuman());
  EXPECT_TRUE(a.IsSet());
  a.NewParty();  // the app's own anchor does not outlive a party
  EXPECT_FALSE(a.IsSet());
  a.FollowManual(-20, 500, "y:t");
  EXPECT_TRUE(a.IsHuman());
  EXPECT_EQ(a.Ms(), -20);
}

TEST(Anchor, SnapshotAndRestore) {
  SyncAnchor a = PersonsAt(40);
  a.SetPath(AnchorPathKey("Speakers\tHDMI"));
  const AnchorSnap snap = a.Snapshot();
  EXPECT_TRUE(a.Same(snap));
  a.FollowManual(200, 2000, "y:karaoke");
  a.NoteClamped(400, 3000, "");
  EXPECT_FALSE(a.Same(snap));
  a.Restore(snap);
  EXPECT_TRUE(a.Same(snap));
  EXPECT_EQ(a.Ms(), 40);
  EXPECT_EQ(a.Path(), "Speakers HDMI");
  EXPECT_FALSE(a.HasProposal(3000));
}

TEST(Anchor, StoredForm) {
  SyncAnchor a = NewSyncAnchor();
  a.Confirm(35, 1, "");
  a.Confirm(35, 2, "");
  EXPECT_EQ(a.ToJSON(), R"({"set":true,"ms":35,"n":2,"t":"","p":""})");
  // "set" is true only for a person's anchor. The app's own is written as false even with an
  // offset, and reads back as no anchor at all.
  EXPECT_EQ(AppsOwnAt(35).ToJSON(), R"({"set":false,"ms":35,"n":0,"t":"y:song","p":""})");

  // -40 is 75 ms from 35, within the 90 ms, so this is the third confirmation in a row.
  a.Confirm(-40, 3, "y:\"quoted\"");
  a.SetPath("Kitchen");
  const SyncAnchor back = SyncAnchorFromJSON(a.ToJSON());
  EXPECT_TRUE(back.IsSet());
  EXPECT_TRUE(back.IsHuman());
  EXPECT_TRUE(back.IsCarried());
  EXPECT_EQ(back.Ms(), -40);
  EXPECT_EQ(back.Confirms(), 3);
  EXPECT_EQ(back.Track(), "y:\"quoted\"");
  EXPECT_EQ(back.Path(), "Kitchen");
}

TEST(Anchor, ReadingTheStoredForm) {
  struct Case {
    const char* text;
    bool set;
    int64_t ms;
    int confirms;
  };
  // The count is held between 1 and 99, and an unreadable one becomes 1. An offset given as text
  // is cut toward zero, so -35.9 gives -35. An offset past 900 is not clamped but drops the whole
  // anchor.
  const Case cases[] = {
      {R"({"set":true,"ms":35,"n":0,"t":"","p":""})", true, 35, 1},
      {R"({"set":true,"ms":35,"n":250})", true, 35, 99},
      {R"({"set":"TRUE","ms":"-35.9","n":"x"})", true, -35, 1},
      {R"({"set":true,"ms":900})", true, 900, 1},
      {R"({"set":true,"ms":901})", false, 0, 0},
      {R"({"set":true,"ms":1e400})", false, 0, 0},
      {R"({"set":false,"ms":35,"n":2})", false, 0, 0},
      {R"({"ms":35})", false, 0, 0},
      {R"({"set":true})", true, 0, 1},
      {R"({"set":true,"ms":5} trailing text)", true, 5, 1},
      {"null", false, 0, 0},
      {"[1]", false, 0, 0},
      {"{", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    const SyncAnchor a = SyncAnchorFromJSON(c.text);
    EXPECT_EQ(a.IsSet(), c.set) << c.text;
    EXPECT_EQ(a.Ms(), c.ms) << c.text;
    EXPECT_EQ(a.Confirms(), c.confirms) << c.text;
    // Both settings keep their defaults whatever the text holds, even when it cannot be read.
    EXPECT_EQ(a.LeashMs, 90);
    EXPECT_EQ(a.UnattendedStepMs, 30000);
  }
  // Overlong names are cut, not refused: the track at 64 characters, the path at 48.
  const std::string longName(80, 'k');
  const SyncAnchor cut = SyncAnchorFromJSON(R"({"set":true,"ms":1,"t":")" + longName +
                                            R"(","p":")" + longName + "\"}");
  EXPECT_EQ(cut.Track(), std::string(64, 'k'));
  EXPECT_EQ(cut.Path(), std::string(48, 'k'));
}

}  // namespace anchor_test
}  // namespace palimbrosa::livesync

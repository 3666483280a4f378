// The wall door's books, driven by hand with the times each case names: refills, starts and
// changes spent, one countdown at a time, a leaver kept out, unchanged requests ignored and
// devices that asked brought in for free.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "party/wall_door.h"

namespace palimbrosa::party {
namespace wall_door_test {

constexpr int64_t kT = 1'000'000;  // any host time well after the start
const std::string kG = "ph-guest";

// A guest's wall as the judge takes it: the door's code, and on acceptance a change spent unless
// it only brought in devices that asked, and the countdown settled.
struct Guest {
  wallDoorBooks door;
  bool wallOn = false;
  wallIdSet panels;
  wallLayout standing;

  int merge(const wallAsk& ask, int64_t now) {
    const wallVerdict v = wallGuestMerge(door, kG, ask, wallOn, panels, standing, now);
    if (v.code == kWallOk && !v.onlyAskers) door.moves.move(kG, now);
    door.starts.raised(kG, ask.ids);
    if (v.code == kWallOk) stand(ask);
    return v.code;
  }
  void stand(const wallAsk& ask) {
    wallOn = true;
    panels = wallIdSet(ask.ids.begin(), ask.ids.end());
    standing = wallLayout{ask.ids, ask.gx, ask.gy, ask.seam, kG, ask.fill, ask.fillPct};
  }
  void split() {
    wallOn = false;
    panels.clear();
    standing = wallLayout{};
  }
  int startsLeft() { return door.starts.of(kG, kT).left; }
};

wallAsk row(std::vector<std::string> ids, int seam = 24) {
  wallAsk a;
  a.on = true;
  a.gx = wallRow(ids.size());
  a.gy = std::vector<int>(ids.size(), 0);
  a.ids = std::move(ids);
  a.seam = seam;
  return a;
}

TEST(WallDoor, BucketsRefillOneAtATimeKeepingTheirPhase) {
  struct Case {
    int full;
    int64_t step;
    int left;
    int64_t at, now;
    int wantLeft;
    int64_t wantAt;
  };
  const Case cases[] = {
      {3, 30000, 3, 0, 100, 3, 0},           // full stays full, at untouched
      {3, 30000, 5, 0, 100, 3, 0},           // above full is cut to full
      {3, 30000, 0, 1000, 30999, 0, 1000},   // not a whole step yet
      {3, 30000, 0, 1000, 31000, 1, 31000},  // one back, the phase kept
      {3, 30000, 0, 1000, 65000, 2, 61000},  // two back, at moves by two steps only
      {3, 30000, 1, 1000, 61000, 3, 61000},  // reaching full starts from now
      {3, 30000, -1, 0, 60000, 1, 60000},    // a debt is paid back first
      {3, 30000, 0, 5000, 4000, 0, 5000},    // a time before at changes nothing
      {8, 20000, 0, 0, 20000, 1, 20000},     // changes: one every 20 s
      {8, 20000, 7, 0, 19999, 7, 0},        {8, 20000, 6, 0, 45000, 8, 45000},
  };
  for (const Case& c : cases) {
    int left = c.left;
    int64_t at = c.at;
    wallRefill(left, at, c.now, c.full, c.step);
    EXPECT_EQ(left, c.wantLeft) << c.full << " " << c.left << " " << c.at << " " << c.now;
    EXPECT_EQ(at, c.wantAt) << c.full << " " << c.left << " " << c.at << " " << c.now;
  }
}

// Each wall raised and split by the guest itself: the fourth within 30 s of the first is refused
// with the seconds left, rounded up; at 30 s one start is back.
TEST(WallDoor, AFourthWallWithin30sIsRefusedWithTheSecondsLeft) {
  Guest g;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(g.merge(row({kG, "ph-x"}), kT + i * 1000), kWallOk) << i;
    g.split();
  }
  EXPECT_EQ(g.merge(row({kG, "ph-x"}), kT + 10'500), kWallStartsSpent);
  const int64_t wait = wallWaitMs(g.door, kG, kWallStartsSpent, kT + 10'500);
  EXPECT_EQ(wait, 19'500);
  EXPECT_EQ(wallDoorLine(kWallStartsSpent, wait),
            "🔒 Give the party a moment — this phone can start its next wall in 20 s.");
  EXPECT_EQ(g.merge(row({kG, "ph-x"}), kT + 29'999), kWallStartsSpent);
  EXPECT_EQ(g.merge(row({kG, "ph-x"}), kT + 30'000), kWallOk);
}

// The raise spends one change and 7 more pass; the 8th waits at most 20 s.
TEST(WallDoor, TheEighthChangeOfAGuestsWallWaits) {
  Guest g;
  ASSERT_EQ(g.merge(row({kG, "ph-x"}), kT), kWallOk);
  for (int i = 1; i <= 7; ++i)
    ASSERT_EQ(g.merge(row({kG, "ph-x"}, 24 + i), kT + i * 100), kWallOk) << i;
  const int64_t now = kT + 800;
  EXPECT_EQ(g.merge(row({kG, "ph-x"}, 40), now), kWallMovesSpent);
  const int64_t wait = wallWaitMs(g.door, kG, kWallMovesSpent, now);
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 20'000);
  EXPECT_EQ(wallDoorLine(kWallMovesSpent, wait),
            "🔒 Give the screens a moment — this phone can merge or change its wall again in 20 s.");
  EXPECT_EQ(g.startsLeft(), 2) << "changes spend no start";
}

// Bringing in a device that asked within the last 60 s spends nothing, even with every change
// spent; one that asked 60 s ago is a new wall.
TEST(WallDoor, BringingInADeviceThatAskedIsFree) {
  for (const int64_t askedAgo : {59'999, 60'000}) {
    SCOPED_TRACE(askedAgo);
    Guest g;
    ASSERT_EQ(g.merge(row({kG, "ph-x"}), kT), kWallOk);
    for (int i = 1; i <= 7; ++i)
      ASSERT_EQ(g.merge(row({kG, "ph-x"}, 24 + i), kT + i), kWallOk);
    const int64_t now = kT + 100'000;
    g.door.moves.guests[kG].at = now;  // all spent, none back yet
    g.door.askedAt["ph-y"] = now - askedAgo;
    const wallVerdict v =
        wallGuestMerge(g.door, kG, row({kG, "ph-x", "ph-y"}, 31), true, g.panels, g.standing, now);
    if (askedAgo < 60'000) {
      EXPECT_EQ(v.code, kWallOk);
      EXPECT_TRUE(v.onlyAskers);
      EXPECT_FALSE(v.counted);
      EXPECT_EQ(g.door.moves.left(kG, now), 0);
      EXPECT_EQ(g.startsLeft(), 2);
    } else {
      EXPECT_TRUE(v.counted) << "a device that did not ask makes it a new wall";
      EXPECT_EQ(v.code, kWallMovesSpent);
    }
  }
}

// The standing layout sent again, moved by whole cells or not, changes nothing and is ignored;
// another seam or fill is a change.
TEST(WallDoor, TheSameLayoutMovedByACellIsIgnored) {
  Guest g;
  wallAsk first = row({kG, "ph-x"});
  ASSERT_EQ(g.merge(first, kT), kWallOk);
  struct Case {
    const char* what;
    std::vector<int> gx, gy;
    int seam;
    bool fill;
    int want;
  };
  const Case cases[] = {
      {"the same", {0, 1}, {0, 0}, 24, false, kWallSame},
      {"one column right", {1, 2}, {0, 0}, 24, false, kWallSame},
      {"one row down", {0, 1}, {1, 1}, 24, false, kWallSame},
      {"a gap between", {0, 2}, {0, 0}, 24, false, kWallSame},
      {"swapped", {1, 0}, {0, 0}, 24, false, kWallOk},
      {"stacked", {0, 0}, {0, 1}, 24, false, kWallOk},
      {"another seam", {0, 1}, {0, 0}, 30, false, kWallOk},
      {"filled", {0, 1}, {0, 0}, 24, true, kWallOk},
  };
  for (const Case& c : cases) {
    wallAsk a = first;
    a.gx = c.gx;
    a.gy = c.gy;
    a.seam = c.seam;
    a.fill = c.fill;
    EXPECT_EQ(wallGuestMerge(g.door, kG, a, true, g.panels, g.standing, kT + 1).code, c.want)
        << c.what;
  }
}

// A guest's counted countdown spends the start; the wall that follows within 10 s of t0 costs
// no other, one that comes later costs the lapsed countdown and itself.
TEST(WallDoor, ACountdownsWallIsOneStartUnlessItComesLate) {
  struct Case {
    int64_t after;  // ms after t0 that the wall comes
    int startsLeft;
  };
  for (const Case c : {Case{0, 2}, Case{10'000, 2}, Case{12'000, 0}}) {
    SCOPED_TRACE(c.after);
    Guest g;
    const int64_t t0 = kT + 5'000;
    ASSERT_EQ(wallGuestCountdown(g.door, kG, {kG, "ph-x"}, {}, t0, kT), kWallOk);
    EXPECT_EQ(g.door.starts.prepBy, kG);
    ASSERT_EQ(g.merge(row({kG, "ph-x"}), t0 + c.after), kWallOk);
    EXPECT_EQ(g.startsLeft(), c.startsLeft);
    EXPECT_EQ(g.door.starts.prepBy, "");
  }
}

TEST(WallDoor, ACountdownHoldsTheNextOneAndGuestsStartsUntil2500msAfterItsT0) {
  const int64_t t0 = kT + 6'000;
  Guest g;
  // The deck holder's countdown, as the judge marks it for anyone who is not a guest.
  g.door.starts.prepBy = "ph-deck";
  g.door.starts.prepT0 = t0;
  g.door.starts.prepCounted = false;
  EXPECT_EQ(g.merge(row({kG, "ph-x"}), kT), kWallForming);
  EXPECT_EQ(g.merge(row({kG, "ph-x"}), t0 + 2'499), kWallForming);
  EXPECT_EQ(wallGuestCountdown(g.door, kG, {kG, "ph-x"}, {}, t0 + 5'000, t0 + 2'499), kWallForming);
  EXPECT_EQ(wallDoorLine(kWallForming, 0), "🧲 A wall is already forming — give it a moment.");
  EXPECT_EQ(g.startsLeft(), 3) << "a held request spends nothing";
  EXPECT_EQ(g.merge(row({kG, "ph-x"}), t0 + 2'500), kWallOk);

  // A guest's countdown further ahead than 8 s is not answered at all.
  Guest far;
  EXPECT_EQ(wallGuestCountdown(far.door, kG, {kG, "ph-x"}, {}, kT + 8'001, kT), kWallTooFar);
  EXPECT_EQ(wallDoorLine(kWallTooFar, 0), "");
  EXPECT_EQ(far.door.starts.prepBy, "");
}

// A device that took itself out of the guest's wall is not pulled back in for 30 s, unless it
// asks to join; then it comes in for free.
TEST(WallDoor, ALeaverIsKeptOutOfItsRaisersWallUntilItAsks) {
  Guest g;
  ASSERT_EQ(g.merge(row({kG, "ph-x", "ph-y"}), kT), kWallOk);
  // ph-y took itself out: the wall stands on without it.
  g.stand(row({kG, "ph-x"}));
  g.door.noAt["ph-y"] = kT + 1'000;
  g.door.noTo["ph-y"] = kG;
  const wallAsk back = row({kG, "ph-x", "ph-y"});
  EXPECT_EQ(wallGuestMerge(g.door, kG, back, true, g.panels, g.standing, kT + 30'999).code,
            kWallSaidNo);
  EXPECT_EQ(wallGuestCountdown(g.door, kG, back.ids, g.panels, kT + 35'000, kT + 30'000),
            kWallSaidNo);
  // Another guest's wall is none of its business.
  EXPECT_EQ(
      wallSaidNo(back.ids, "ph-other", {}, g.door.noAt, g.door.noTo, g.door.askedAt, kT + 2'000),
      "");
  g.door.askedAt["ph-y"] = kT + 10'000;
  const wallVerdict v = wallGuestMerge(g.door, kG, back, true, g.panels, g.standing, kT + 11'000);
  EXPECT_EQ(v.code, kWallOk);
  EXPECT_TRUE(v.onlyAskers);
  // 30 s on, no ask needed, but then it is a new wall.
  g.door.askedAt.clear();
  EXPECT_TRUE(wallGuestMerge(g.door, kG, back, true, g.panels, g.standing, kT + 31'000).counted);
}

// A full book of 64 guests makes room for the 65th by forgetting the idle ones; a book with
// none idle starts afresh.
TEST(WallDoor, TheSixtyFifthGuestFindsRoomAndTheIdleAreForgottenFirst) {
  wallDoorBooks d;
  for (int i = 0; i < 64; ++i) {
    const std::string id = "ph-" + std::to_string(i);
    if (i < 10) {
      ASSERT_EQ(d.starts.raise(id, kT, {id, "ph-x"}, true), kWallOk);
      ASSERT_EQ(d.moves.move(id, kT), kWallOk);
    } else {
      d.starts.of(id, kT);
      d.moves.of(id, kT);
    }
  }
  d.starts.of("ph-new", kT + 1);
  d.moves.of("ph-new", kT + 1);
  EXPECT_EQ(d.starts.guests.size(), 11u);
  EXPECT_EQ(d.moves.guests.size(), 11u);
  EXPECT_EQ(d.starts.guests.at("ph-3").left, 2);
  EXPECT_EQ(d.moves.guests.at("ph-3").left, 7);
  EXPECT_FALSE(d.starts.guests.contains("ph-30"));

  wallDoorBooks busy;
  for (int i = 0; i < 64; ++i) {
    const std::string id = "ph-" + std::to_string(i);
    ASSERT_EQ(busy.starts.raise(id, kT, {id, "ph-x"}, true), kWallOk);
  }
  busy.starts.of("ph-new", kT + 1);
  EXPECT_EQ(busy.starts.guests.size(), 1u) << "nobody idle: the book forgives them all";
}

TEST(WallDoor, TheReasonsNameTheSecondsRoundedUpAndAtLeastOne) {
  struct Case {
    int code;
    int64_t waitMs;
    std::string seconds;
  };
  const Case cases[] = {{kWallStartsSpent, 0, "1"},     {kWallStartsSpent, -5, "1"},
                        {kWallStartsSpent, 1, "1"},     {kWallStartsSpent, 1'000, "1"},
                        {kWallStartsSpent, 1'001, "2"}, {kWallMovesSpent, 0, "1"},
                        {kWallMovesSpent, 19'999, "20"}};
  for (const Case& c : cases) {
    const std::string line = wallDoorLine(c.code, c.waitMs);
    EXPECT_TRUE(line.ends_with(" in " + c.seconds + " s.")) << line;
    EXPECT_TRUE(wallDoorWords(c.code, c.waitMs).ends_with("(the next in " + c.seconds + " s)"));
  }
  EXPECT_EQ(wallDoorLine(kWallSaidNo, 0),
            "🔒 A phone you named took itself out of this phone's wall moments ago — it is not "
            "brought back in for half a minute, unless it asks to join (🧲).");
  EXPECT_EQ(wallDoorLine(kWallSame, 0), "");
}

}  // namespace wall_door_test
}  // namespace palimbrosa::party

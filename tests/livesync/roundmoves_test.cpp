// The host's move policy after a round: plain and through the brain, the lock and its held
// jumps, halving, the floor, the desk's locks and the report lines.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "livesync/roundmoves.h"

namespace palimbrosa::livesync {
namespace roundmoves_test {

const IdMap<bool> kNoDeskLocks;

Reading Usable(const std::string& id, int64_t adj) {
  Reading r = NewReading(id);
  r.LagMs = static_cast<double>(adj);
  r.Score = 0.9;
  r.AdjMs = adj;
  r.Usable = true;
  return r;
}

// A round of readings: the reference "ref" and one device per entry.
std::vector<Reading> Round(std::vector<std::pair<std::string, int64_t>> devices) {
  // The reference goes first, so the first device is at index 1; HeardAt110 relies on that.
  std::vector<Reading> rs = {Usable("ref", 0)};
  for (const auto& [id, adj] : devices)
    rs.push_back(Usable(id, adj));
  return rs;
}

// Runs one round without a brain. The call changes moves, so successive calls on the same object
// are successive rounds, and earlier decisions affect later ones.
IdMap<int64_t> Plain(RoundMoves& moves, const std::vector<Reading>& readings, int64_t minMs = 35,
                     const IdMap<bool>& desk = kNoDeskLocks) {
  return moves.DecideDesk(readings, "ref", nullptr, minMs, 1000, nullptr, desk, false);
}

TEST(RoundMoves, PlainSendsWhatIsOverTheFloor) {
  RoundMoves moves;
  const auto sent = Plain(moves, Round({{"a", 10}, {"b", -50}, {"c", 70}}));
  EXPECT_EQ(sent, (IdMap<int64_t>{{"b", -50}, {"c", 70}}));
  EXPECT_EQ(moves.BrainMoved, 3);  // a was proposed, then fell under the floor
  EXPECT_EQ(moves.BrainInPlace, 0);
  EXPECT_EQ(moves.BrainWorstEst, 70);
  EXPECT_FALSE(moves.Locked);
  EXPECT_TRUE(moves.BrainNote.empty());
  EXPECT_EQ(moves.LastApplied, sent);
}

TEST(RoundMoves, ALockedRoomChecksBigJumpsAgain) {
  RoundMoves moves;
  Plain(moves, Round({{"a", 0}}));  // the reference and one quiet device lock the room
  ASSERT_TRUE(moves.Locked);
  EXPECT_EQ(moves.InPlace, (IdMap<bool>{{"a", true}}));

  // 80 ms is too big a jump for a locked room, so it waits in Pending for a second reading;
  // further down, 60 goes straight out.
  EXPECT_TRUE(Plain(moves, Round({{"a", 80}})).empty());
  EXPECT_EQ(moves.Held, (IdMap<bool>{{"a", true}}));
  EXPECT_EQ(moves.Pending.at("a"), 80);
  EXPECT_TRUE(moves.Locked);  // nothing was sent, so the lock stands

  // The copy lets one held jump be followed two ways. Here 100 is near enough to the pending 80 to
  // confirm it, and the new reading is sent, not the old one.
  RoundMoves agreeing = moves;
  EXPECT_EQ(Plain(agreeing, Round({{"a", 100}})), (IdMap<int64_t>{{"a", 100}}));
  EXPECT_TRUE(agreeing.Pending.empty());
  EXPECT_TRUE(agreeing.Held.empty());
  EXPECT_FALSE(agreeing.Locked);

  EXPECT_TRUE(Plain(moves, Round({{"a", 200}})).empty());  // disagrees: held anew
  EXPECT_EQ(moves.Pending.at("a"), 200);

  EXPECT_EQ(Plain(moves, Round({{"a", 60}})), (IdMap<int64_t>{{"a", 60}}));  // small: sent
  EXPECT_TRUE(moves.Pending.empty());
}

TEST(RoundMoves, AFreshDeviceIsNotHeldAndItsMarkClears) {
  RoundMoves moves;
  Plain(moves, Round({{"a", 10}}));
  moves.ForgetId("a");
  // ForgetId has marked the device as fresh, which lets 150 through without a second look. The
  // mark is used up by this round.
  EXPECT_EQ(Plain(moves, Round({{"a", 150}})), (IdMap<int64_t>{{"a", 150}}));
  EXPECT_TRUE(moves.Fresh.empty());
}

TEST(RoundMoves, AReversalIsHalved) {
  RoundMoves moves;
  Plain(moves, Round({{"a", 40}, {"b", 40}}));
  EXPECT_TRUE(Plain(moves, Round({{"a", -30}, {"b", 5}}), 35).empty());  // -15: under 35
  RoundMoves lower;
  Plain(lower, Round({{"a", 40}}), 10);
  // -31 reverses the earlier +40, so only half goes out, and -15.5 is cut to -15. The floor of 10
  // lets that through.
  EXPECT_EQ(Plain(lower, Round({{"a", -31}}), 10), (IdMap<int64_t>{{"a", -15}}));
}

TEST(RoundMoves, DeskLockedDevicesStay) {
  const IdMap<bool> desk = {{"a", true}, {"b", false}};
  RoundMoves moves;
  // An entry with false does not lock: b is sent, while a, with the same reading, stays.
  EXPECT_EQ(Plain(moves, Round({{"a", 90}, {"b", 90}}), 35, desk), (IdMap<int64_t>{{"b", 90}}));
  EXPECT_EQ(moves.BrainInPlace, 1);
  EXPECT_TRUE(moves.InPlace.empty());  // counted in place, not marked

  // A desk-locked device's big reading does not keep the room from locking.
  RoundMoves quiet;
  Plain(quiet, Round({{"a", 90}, {"c", 3}}), 35, desk);
  EXPECT_TRUE(quiet.Locked);
}

TEST(RoundMoves, ForgettingUnlocks) {
  RoundMoves moves;
  Plain(moves, Round({{"a", 10}}));
  Plain(moves, Round({{"a", 80}}));
  // Unlocking also drops the waiting jumps, so a reading taken before it cannot confirm one taken
  // after.
  moves.Unlock();
  EXPECT_FALSE(moves.Locked);
  EXPECT_TRUE(moves.Pending.empty());
  moves.Forget();
  EXPECT_TRUE(moves.LastApplied.empty());
  EXPECT_EQ(signedText(5), "+5");
  EXPECT_EQ(signedText(0), "0");
  EXPECT_EQ(signedText(-5), "-5");
}

// A brain whose track of "d" sits surely at 110 ms, so that the next reading of 110 asks to
// move it by -105.05 (a correction of +105).
SyncBrain SureAt110() {
  SyncBrain brain = NewSyncBrain();
  // PersonSet has to come first: it creates the track, and at() throws for an id that has none. X
  // is then overwritten directly.
  brain.PersonSet("d", 1000);
  brain.tracks.at("d").X = 110;
  return brain;
}

// The 90% and 86% in the expected report lines belong to these values; changing one of them can
// change that text.
std::vector<Reading> HeardAt110() {
  std::vector<Reading> rs = Round({{"d", 110}});
  rs[1].Score = 1;
  rs[1].Liveliness = 0.25;
  rs[1].Flatness = 0;
  rs[1].SpreadMs = 0;
  return rs;
}

TEST(RoundMoves, ThroughTheBrainEachOutcomeHasItsTail) {
  const std::string head = "Kitchen: correction +105 ms (trust 90%, sure 86%; read 110 late)";
  struct Case {
    const char* what;
    std::function<void(RoundMoves&, SyncBrain&)> setUp;
    int64_t minMs;
    bool brainFloor;
    std::string tail;
    IdMap<int64_t> sent;
  };
  // The correction has the opposite sign of the brain's move: -105.05 planned goes out as +105. In
  // the halved case the last move was -20, so +105 reverses it and 105 / 2 is cut to 52.
  const Case cases[] = {
      {"sent", [](RoundMoves&, SyncBrain&) {}, 35, true, " → sent +105 ms", {{"d", 105}}},
      {"held",
       [](RoundMoves& m, SyncBrain&) { m.Locked = true; },
       35,
       true,
       " → held: a jump that big is checked again next round",
       {}},
      {"not proven",
       [](RoundMoves& m, SyncBrain&) { m.MinTrustToMove = 0.95; },
       35,
       true,
       " → not sent: readings in this room have not proven themselves yet (trust under 95%)",
       {}},
      {"walk used",
       [](RoundMoves& m, SyncBrain&) {
         // The walk so far equals the budget, so nothing is left to send. In the case with a
         // budget of 50 and no walk yet, the same correction is shortened to 50 instead.
         m.SongBudgetMs = 100;
         m.Walked["d"] = 100;
       },
       35,
       true,
       " → not sent: this song's walk of 100 ms is used — the readings keep asking for more than "
       "they can show",
       {}},
      {"held for the song",
       [](RoundMoves& m, SyncBrain& b) {
         // A count equal to the limit is already enough to hold the device.
         m.HoldAfterUnshown = 2;
         b.tracks.at("d").Unshown = 2;
       },
       35,
       true,
       " → held for this song: the last 2 moves did not show in the readings (the microphones "
       "hear the other speakers more than this phone)",
       {}},
      {"under the floor",
       [](RoundMoves&, SyncBrain&) {},
       200,
       false,
       " → not sent (under the 200 ms floor)",
       {}},
      {"walk reached",
       [](RoundMoves& m, SyncBrain&) { m.SongBudgetMs = 50; },
       35,
       true,
       " → sent +50 ms (the song's walk of 50 ms reached)",
       {{"d", 50}}},
      {"halved",
       [](RoundMoves& m, SyncBrain&) { m.LastApplied["d"] = -20; },
       35,
       true,
       " → sent halved, +52 ms (it reverses the last one)",
       {{"d", 52}}},
  };
  const RoundMoves::NameOf nameOf = [](std::string_view id) {
    return id == "d" ? std::string("Kitchen") : std::string();
  };
  for (const Case& c : cases) {
    // DecideDesk changes both objects, so each case starts from new ones, and setUp must run
    // before the call.
    RoundMoves moves;
    SyncBrain brain = SureAt110();
    c.setUp(moves, brain);
    const auto sent = moves.DecideDesk(HeardAt110(), "ref", &brain, c.minMs, 2000, nameOf,
                                       kNoDeskLocks, c.brainFloor);
    EXPECT_EQ(sent, c.sent) << c.what;
    EXPECT_EQ(moves.BrainNote, head + c.tail) << c.what;
    EXPECT_EQ(moves.BrainMoved, 1) << c.what;
    // The brain's estimate follows what was really sent: -105 planned, -sent[d] done.
    const int64_t done = c.sent.empty() ? 0 : -c.sent.begin()->second;
    // The plan takes the track from 110 to 4.95, and what was not sent is added back in whole
    // milliseconds. Sending 50 gives 4.95 + 55 = 59.95; sending nothing gives 109.95, not 110.
    EXPECT_NEAR(brain.TrackOf("d")->X, 110 - 105.05 + static_cast<double>(done + 105), 1e-9)
        << c.what;
    // A move sent in full leaves a band pending; a shortened or refused one leaves -1.
    EXPECT_EQ(brain.TrackOf("d")->PendingBand, done == -105 ? 4 : -1) << c.what;
  }
}

TEST(RoundMoves, ThroughTheBrainDeskLocksAndUnnamedDevices) {
  SyncBrain brain = SureAt110();
  RoundMoves moves;
  std::vector<Reading> rs = HeardAt110();
  rs.push_back(Usable("e", 3));
  const IdMap<bool> desk = {{"d", true}};
  // With no name function given, the report lines fall back to the ids.
  const auto sent = moves.DecideDesk(rs, "ref", &brain, 35, 2000, nullptr, desk, true);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(moves.BrainNote,
            "d: locked by the desk — left where the master put it (heard 110 ms)\n"
            "e: listening (±127 ms; read 3 late)");
  EXPECT_EQ(moves.BrainInPlace, 1);
  EXPECT_EQ(moves.BrainHeld, 1);
  // The worst estimate comes from e alone; the 110 ms of the desk-locked d is left out.
  EXPECT_EQ(moves.BrainWorstEst, 2);
  EXPECT_EQ(brain.TrackOf("d")->X, 110);  // the desk's device was not offered to the brain
}

}  // namespace roundmoves_test
}  // namespace palimbrosa::livesync

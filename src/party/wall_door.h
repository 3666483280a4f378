// The wall door: how often a guest under the master lock may raise or change a screen wall. Two
// refilling buckets per guest (starts and changes), one countdown at a time, a device that just
// took itself out of a guest's wall kept out of it for half a minute, requests that change
// nothing ignored, and devices that asked to join brought in for free.
//
// Plain books that take the time they are given and keep no lock and no clock: the host's wall
// judge holds its wallDoor lock around every call (wall_judge.cpp), and tests drive them by hand.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace palimbrosa::party {

using wallIdSet = std::set<std::string, std::less<>>;
using wallTimes = std::map<std::string, int64_t, std::less<>>;

// The refusal codes of the door.
enum wallCode : int {
  kWallOk = 0,
  kWallForming = 1,      // a countdown runs
  kWallStartsSpent = 2,  // the guest's starts are spent
  kWallTooFar = 3,       // a countdown too far ahead: ignored without a reply
  kWallSaidNo = 4,       // a device the guest named took itself out of its wall moments ago
  kWallMovesSpent = 5,   // the guest's changes are spent
  kWallSame = 6,         // the request changes nothing: ignored without a reply
};

// A wall's layout as last applied: its panels in order, their cells (empty when none were given),
// the seam, who made the change and the fill.
struct wallLayout {
  std::vector<std::string> ids;
  std::vector<int> gx;
  std::vector<int> gy;
  int seam = 24;
  std::string by;
  bool fill = false;
  int fillPct = 50;
};

// One guest's starts: at most 3, one back every 30 s from at; owed is the t0 of its counted
// countdown whose wall has not come yet (0 when none), plan that countdown's panels.
struct wallStart {
  int left = 3;
  int64_t at = 0;
  int64_t owed = 0;
  std::optional<wallIdSet> plan;
};

struct wallStarts {
  std::map<std::string, wallStart, std::less<>> guests;
  std::string prepBy;  // whose countdown runs; empty when none
  int64_t prepT0 = 0;
  bool prepCounted = false;  // that countdown was a guest's counted one

  // The guest's entry, made when missing; a full book forgets its idle guests first.
  wallStart& of(const std::string& id, int64_t now);
  // A guest counts down to a wall at t0: kWallOk, kWallForming, kWallStartsSpent or
  // kWallMovesSpent.
  int countdown(const std::string& id, int64_t now, int64_t t0, const std::vector<std::string>& ids,
                bool hasChanges);
  // The wall is the one the guest's own countdown announced, within 10 s of its t0.
  bool ownWall(const std::string& id, int64_t now, const std::vector<std::string>& ids) const;
  // A guest's wall that counts as a start: the same codes as countdown.
  int raise(const std::string& id, int64_t now, const std::vector<std::string>& ids,
            bool hasChanges);
  // A wall with these panels was just raised or refused for id: settles its countdown.
  void raised(const std::string& id, const std::vector<std::string>& ids);
  // The guest's starts drop to nothing; the next one is a full 30 s away.
  void emptied(const std::string& id, int64_t now);
  // The wait in ms until the guest's next start; 0 when it has one.
  int64_t waitMs(const std::string& id, int64_t now) const;
};

// One guest's changes: at most 8, one back every 20 s from at.
struct wallMove {
  int left = 8;
  int64_t at = 0;
};

struct wallMoves {
  std::map<std::string, wallMove, std::less<>> guests;

  wallMove& of(const std::string& id, int64_t now);
  // Spends one change: kWallOk, or kWallMovesSpent when none is left.
  int move(const std::string& id, int64_t now);
  // Changes left, refilled; 8 for a guest without an entry, which is not made.
  int left(const std::string& id, int64_t now);
  // The wait in ms until the guest's next change; 0 when it has one.
  int64_t waitMs(const std::string& id, int64_t now) const;
};

// Both buckets refilled to now: full, one back every stepMs, the phase kept.
void wallRefill(int& left, int64_t& at, int64_t now, int full, int64_t stepMs);

// Everything the door remembers, all under the host's wallDoor.
struct wallDoorBooks {
  wallStarts starts;
  wallMoves moves;
  wallTimes noAt;                                        // when a device took itself out of a wall
  std::map<std::string, std::string, std::less<>> noTo;  // the raiser of the wall it left
  wallTimes askedAt;                                     // when a device last asked to join
  wallTimes said;                                        // door notes by "id/code"
  std::string startBy;  // the guest whose counted start raised the standing wall
};

// The first requested device (not the sender, not a panel) that took itself out of the sender's
// wall within 30 s and has not asked to join since; empty when none.
std::string wallSaidNo(const std::vector<std::string>& ids, const std::string& sender,
                       const wallIdSet& panels, const wallTimes& noAt,
                       const std::map<std::string, std::string, std::less<>>& noTo,
                       const wallTimes& askedAt, int64_t now);

// The request describes the standing layout: the same panels in order, the same arrangement up to
// whole cells, seam and fill.
bool wallSame(const std::vector<std::string>& ids, const std::vector<int>& gx,
              const std::vector<int>& gy, int seam, bool fill, int fillPct,
              const wallLayout& standing);
// The request is the standing layout with new devices added around it.
bool wallOnlyBringsIn(const std::vector<std::string>& ids, const std::vector<int>& gx,
                      const std::vector<int>& gy, int seam, bool fill, int fillPct,
                      const wallLayout& standing);

// The default layout of n panels: one row, in their order.
std::vector<int> wallRow(size_t n);

// The leave book: when a panel last took itself out of the wall. An entry older than 15 s
// counts as none, so each write drops those first, and the book never holds more than 64.
void wallLeftNote(wallTimes& left, const std::string& id, int64_t now);
// The leave book's entry for id when it still counts (at most 15 s old), else none.
std::optional<int64_t> wallLeftAt(const wallTimes& left, const std::string& id, int64_t now);

// A guest's wall request as the judge read it.
struct wallAsk {
  bool on = false;
  std::vector<std::string> ids;
  std::vector<int> gx;
  std::vector<int> gy;
  int seam = 24;
  bool fill = false;
  int fillPct = 50;
};

// The door's verdict on a guest's "cmd_merge" that is on: the code, whether it counts as a start
// and whether it only brings in devices that asked (which costs nothing).
struct wallVerdict {
  int code = kWallOk;
  bool counted = false;
  bool onlyAskers = false;
};
wallVerdict wallGuestMerge(wallDoorBooks& door, const std::string& sender, const wallAsk& ask,
                           bool wallOn, const wallIdSet& panels, const wallLayout& standing,
                           int64_t now);
// The door's code for a guest's countdown to t0.
int wallGuestCountdown(wallDoorBooks& door, const std::string& sender,
                       const std::vector<std::string>& ids, const wallIdSet& panels, int64_t t0,
                       int64_t now);
// The wait behind a refusal of that code.
int64_t wallWaitMs(const wallDoorBooks& door, const std::string& sender, int code, int64_t now);

// The "deny" reason of a refusal, empty for the codes that get none.
std::string wallDoorLine(int code, int64_t waitMs);
std::string wallRestLine(int64_t waitMs);
std::string wallMoveLine(int64_t waitMs);
// The host log's words for a refusal, empty for the codes that get none.
std::string wallDoorWords(int code, int64_t waitMs);

}  // namespace palimbrosa::party

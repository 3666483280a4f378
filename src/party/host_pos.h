// The host's books of where every device's player stands on the party's timeline: the position
// reports of the current song, the recent tune moves that make a report stale, and one grading
// seat per device. The solve (SolvePos in host_pos.cpp) works out the party's place from the
// reports, grades every device, tells everyone the grades and moves the ones that drifted a
// little. Host holds one wireBooks.
//
// Locks: posMu guards the reports, the devices' steady places, the moves, the devices' marks,
// the song's start and the wait note's key; seatsMu the seats and the keys of the last de-sync
// data. The two are never held together, and neither while calling the listener, broadcasting
// or noting.
#pragma once

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "engine/desync.h"

namespace palimbrosa::party {

// At most this many devices' reports are filed.
inline constexpr size_t kMaxPosReports = 24;
// A report older than this is not fresh: it counts for neither the span nor the solve.
inline constexpr int64_t kPosFreshMs = 9000;
// A device's tune move makes its reports stale for this long.
inline constexpr int64_t kTuneMoveMs = 6000;
// The solve moves devices this far off (in magnitude) and no further.
inline constexpr int64_t kMoveFromMs = 60;
inline constexpr int64_t kMoveUpToMs = 260;

// A number of ms with its sign, "+0" for none: how the wire's notes write offsets and tunes.
inline std::string signedMs(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%+" PRId64, ms);
  return text;
}

// Two reports of one device agree when neither the t0 nor the spread of the later one moved
// further than the earlier one's spread, or than this: the round-to-round wobble of a steady
// player's estimate.
inline constexpr int64_t kSteadyWithinMs = 30;
// A jumped report is taken as the device's new place once reports that agree with it have come
// for this long (the next round's report and one more): a busy PC's estimate that stays jumped
// for a round or two is not a player that moved.
inline constexpr int64_t kJumpHoldsMs = 2500;

// A device's latest report when it did not agree with its last steady one: its fine estimate
// jumped (a busy PC's player reads its media late for a while), or the player really stepped.
// It is filed only once the reports have agreed with it for kJumpHoldsMs; until then the solve
// leaves the device out, and a report that agrees with the steady one again drops it as the
// outlier it was.
struct jumpedReport {
  int64_t t0 = 0;
  int64_t spread = 0;
  int64_t at = 0;     // host time it came
  bool said = false;  // the solve has said it left it out
};

// The last accepted report of one device.
struct posReport {
  int64_t t0 = 0;      // party time at which its song's position 0 played
  int64_t seq = 0;     // the playback state it belongs to
  int64_t spread = 0;  // its own uncertainty of t0, 0..220 ms
  int64_t at = 0;      // host time it was filed
};

// What a device's next report is judged against: its last steady report, with the jump that
// came after it. It outlives the reports a move makes the solve forget (shifted by the move the
// device was sent), so the first report after a move is judged like any other; a report still
// where the device stood before the move is steady too (the move has not landed, or was not
// taken).
struct steadyPlace {
  posReport steady;
  std::optional<jumpedReport> jumped;
  std::optional<int64_t> unmovedT0;  // where it stood before the move it was sent
};

// A recent change of one device's tune, with the report it had just before.
struct tuneMove {
  int64_t at = 0;
  int64_t seq = 0;
  bool has = false;
  int64_t t0 = 0;
  int64_t spread = 0;
  int64_t placeSeq = 0;
};

// A device's last quiet moment on the wire, as the marks' readers see it.
struct quietMark {
  int64_t at = 0;
  std::string reason;
  int64_t stallAt = 0;  // 0 when it never stalled
};

// A device's readings do not count for this long after a quiet mark ("in its own transient").
inline constexpr int64_t kQuietMs = 10000;
// At most this many devices' marks are kept before stale ones are pruned.
inline constexpr size_t kMaxWireDevs = 24;

// The wire's marks on one device. Times are host ms; 0 is none.
struct wireDev {
  int64_t quietAt = 0;
  std::string quietWhy;  // the last mark's reason, for the log and the marks' readers
  int64_t stallAt = 0;
  std::string stallWhy;
  int64_t seenAt = 0;
  int64_t seenSeq = 0;
  bool seen = false;
  bool cu = false;  // catching up after a stall
};

// The current song's start from its top, which every device is expected to begin reporting for.
struct wireStart {
  int64_t seq = 0;
  int64_t due = 0;
  bool on = false;
};

// A device newly found catching up.
struct wireCaught {
  std::string id;
  int64_t ms = 0;
  int64_t age = 0;
  std::string why;
};

// One input of the solve.
struct wireReading {
  std::string id;
  int64_t t0 = 0;
  int64_t spread = 0;
};

struct wireBooks {
  std::mutex posMu;
  std::map<std::string, posReport, std::less<>> posReports;
  std::map<std::string, steadyPlace, std::less<>> steadyOf;
  std::map<std::string, tuneMove, std::less<>> moves;
  std::string wsaid;  // the key of the last "the wire waits" note

  std::mutex seatsMu;
  std::map<std::string, engine::Seat, std::less<>> seats;
  std::string lastDesync;
  std::string lastDesyncPage;

  // The screen wall is on: the grading's in-step band narrows.
  std::atomic<bool> wallOn{false};

  // Under posMu: the marks on each device (quiet, stalled, seen, catching up) and the song's
  // start from the top.
  std::map<std::string, wireDev, std::less<>> wdev;
  wireStart wstart;
};

}  // namespace palimbrosa::party

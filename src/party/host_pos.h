// The host's books of where every device's player stands on the party's timeline: the position
// reports of the current song, the recent tune moves that make a report stale, and one grading
// seat per device. The solve (SolvePos in host_pos.cpp) works out the party's place from the
// reports, grades every device, tells everyone the grades and moves the ones that drifted a
// little. Host holds one wireBooks.
//
// Locks: posMu guards the reports, the moves and the wait note's key; seatsMu the seats and the
// keys of the last de-sync data. The two are never held together, and neither while calling the
// listener, broadcasting or noting.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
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

// The last accepted report of one device.
struct posReport {
  int64_t t0 = 0;      // party time at which its song's position 0 played
  int64_t seq = 0;     // the playback state it belongs to
  int64_t spread = 0;  // its own uncertainty of t0, 0..220 ms
  int64_t at = 0;      // host time it was filed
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

// A device's last quiet moment on the wire.
struct quietMark {
  int64_t at = 0;
  std::string reason;
  int64_t stallAt = 0;  // 0 when it never stalled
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
  std::map<std::string, tuneMove, std::less<>> moves;
  std::string wsaid;  // the key of the last "the wire waits" note

  std::mutex seatsMu;
  std::map<std::string, engine::Seat, std::less<>> seats;
  std::string lastDesync;
  std::string lastDesyncPage;

  // The screen wall is on: the grading's in-step band narrows.
  std::atomic<bool> wallOn{false};

  // Under posMu: when each device last went quiet on the wire (its player stopped, stepped out,
  // …) and why, and when it last stalled; the solve is to leave its readings out for a while.
  std::map<std::string, quietMark, std::less<>> quiet;
};

}  // namespace palimbrosa::party

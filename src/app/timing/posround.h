// This PC's position rounds: every 1.5 s the page's timeline reading becomes a party-time start
// that goes to the host (a member's "pos" line, the host's own books), and on the hosting PC the
// round also closes the relock window and paces the solve. App holds one posRun; its methods
// live in posround.cpp. lastPosSpan and driftSeen are the relock window's, in clockTiming.
//
// Threads: the fields are under App::mu; the rounds run on the task "position rounds", one at a
// time, and never call the host, the client, the page or the recorder with App::mu held.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace palimbrosa::app {

// A reading older than this is not reported.
inline constexpr int64_t kReadingFreshMs = 2500;
// After a relock window opens, readings wait until this long after the music was due.
inline constexpr int64_t kRelockHoldMs = 3500;
// A reading this far from the party's schedule is still getting there and is not reported.
inline constexpr int64_t kOffScheduleMs = 300;
// The player lands a move of this PC's own tune within this time.
inline constexpr int64_t kOwnTuneLandMs = 6000;
// The host solves at most this often while a relock window runs, and otherwise.
inline constexpr int64_t kSolveRelockMs = 1500;
inline constexpr int64_t kSolveEveryMs = 4000;
// A drift correction larger than this is refused.
inline constexpr int64_t kMaxDriftMs = 260;
// Silence is noted only once it lasts this long.
inline constexpr int64_t kSilenceSayMs = 10000;

// The quiet time after a correction of that many ms (or a solve with that span): the player
// needs longer to settle a bigger move.
int64_t settleMs(int64_t ms);

struct driftSample {
  int64_t span = 0;
  int64_t at = 0;  // local
};

struct posRun {
  // This PC's own tune as the last round saw it, and until when its player lands a move of it.
  int64_t ownTuneLast = 0;
  bool ownTuneSeen = false;
  int64_t ownTuneSettleUntil = 0;
  // No reading is sent and the host does not solve before this (a correction is settling).
  int64_t posQuietUntil = 0;
  int64_t lastSolveAt = 0;
  // The spans seen during a by-ear hold; clockTiming::driftSeen counts the samples.
  std::array<driftSample, 8> driftRing{};
  // Since when this PC has not reported (0 while it reports), whether that was noted, and why.
  int64_t posSilentSince = 0;
  bool posSilentSaid = false;
  std::string posSilentWhy;
  // When the host last evaluated the sync light.
  int64_t lastLightEval = 0;

  // For a new party or none: everything but the own tune, which a move between parties keeps.
  void resetLocked();
};

}  // namespace palimbrosa::app

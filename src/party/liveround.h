// The host's books of the listening rounds: the round in flight with its envelopes, the move
// policy's books, the corrections sent and the marks of windows to drop; and the party's brain
// behind its own lock. Host holds one liveRound as live and the brain in an atomic cell.
//
// Locks: liveRound::mu before the brain's lock and before the room book's lock, never both of
// those at once; nothing takes liveRound::mu while holding either. Nothing is broadcast, told to
// the listener or noted while liveRound::mu is held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "livesync/brain.h"
#include "livesync/ears.h"
#include "livesync/livesync.h"
#include "livesync/roundmoves.h"

namespace palimbrosa::party {

class Timer;

// Envelopes a round holds from members; this PC's own comes on top.
inline constexpr size_t kMaxRoundEnvelopes = 24;
// Values an envelope may have.
inline constexpr size_t kMaxEnvelopeValues = 8000;
// The longest "data" of an "env" line, in bytes.
inline constexpr size_t kMaxEnvelopeText = 65536;

// One correction sent to a member, kept to match its answer.
struct sentCorr {
  int64_t sent = 0;      // ms
  int64_t nuBefore = 0;  // its tune when the correction went out
  int64_t at = 0;        // host ms it went out
  bool baseKnown = false;
  double sure = 0;  // the brain's trust in the member's readings, 0..1
  bool ours = false;
  std::string ref;
};

using IdSet = std::set<std::string, std::less<>>;

struct liveRound {
  std::mutex mu;
  int64_t t0 = 0;  // the round in flight; 0 when none
  std::string refId;
  bool quiet = false;
  int32_t windowMs = 10000;
  int32_t maxLagMs = 600;
  int64_t askSeq = 0;
  livesync::Envelopes envs;
  IdSet leftOut;  // newcomers this round does not hear
  bool ours = false;
  std::shared_ptr<Timer> timer;
  // An envelope has started the solve of the round in flight; the envelopes after it that
  // find the round complete leave the solve to that task.
  bool solveStarted = false;
  // Seam for tests: runs first on each solve task an envelope starts, with the round's t0.
  std::function<void(int64_t)> solveTaskSeam;
  livesync::RoundMoves moves;
  std::map<std::string, sentCorr, std::less<>> corr;  // only while the party has a brain
  std::string lastRef;
  bool lastRefHeard = false;
  IdSet lastMeasured;
  int64_t voidT0 = 0;
  std::map<std::string, int64_t, std::less<>> voidIds;
  // One solver for every round, so that a warm host solves without allocating.
  livesync::RoundSolver solver;
  std::vector<livesync::Reading> judged;
  // Every device's last listening windows, by how lively its envelope was.
  livesync::EarBook ears;
};

// The party's brain behind its own lock.
class Brain {
 public:
  Brain() = default;
  explicit Brain(livesync::SyncBrain b) : sb(std::move(b)) {}
  template <typename Fn>
  void Use(Fn&& fn) {
    std::lock_guard lock(mu);
    fn(sb);
  }

 private:
  std::mutex mu;
  livesync::SyncBrain sb;
};

// What the leash exit makes of a member's answer to a correction.
struct leashWish {
  int64_t wish = 0;
  int agreeing = 0;
  bool due = false;  // a step is to follow
};

}  // namespace palimbrosa::party

// The host's DJ set: the records of the effects relay (the kept effects of the song that plays,
// the running beat roll, each member's coalescing of its effects) and of the mixes on the beat.
// The host's operations on them live in djset.cpp (effects), djmix.cpp (mixes and jumps) and
// djconsole.cpp (the console's load and handover).
//
// Lock: djSet.mu guards every field below but plays, and every member's djFxCo. It is a leaf,
// taken last: broadcastQueue takes it under queueMu, so head records follow the order of the
// queue lines. Nothing is sent, told or read of the playback state under it, and it is never held
// with stateMu or commitMu.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "party/djmix.h"
#include "wire/djfx.h"

namespace palimbrosa::party {

class Timer;
struct remote;

// One member's effects on their way to the party: each effect at most once per 100 ms, and a
// bucket of 30 tokens refilled at 30 a second; what may not go yet waits, newest only.
struct djFxCo {
  std::array<int64_t, wire::kDjFxCount> last{};  // host ms of each effect's last publication
  std::array<bool, wire::kDjFxCount> sent{};     // whether last holds one
  std::array<std::optional<wire::DjFx>, wire::kDjFxCount> pend;
  double tokens = 0;
  int64_t tokAt = 0;         // host ms of the last refill; 0 never filled
  std::shared_ptr<Timer> t;  // the armed flush
  int64_t gen = 0;           // a flush of another generation does nothing

  // Tokens for the time since the last refill; the first use fills the bucket.
  void refill(int64_t now);
  // Whether the effect at i was published less than 100 ms before now.
  bool tooSoon(size_t i, int64_t now) const;
  // Spends a token on the effect at i and stamps its publication at now, when it may go now:
  // not too soon and a token left. False changes nothing.
  bool take(size_t i, int64_t now);
};

// The running beat roll: it ends everywhere when the party's timeline moves.
struct djRollRun {
  bool on = false;
  std::string key;  // the song key
  int64_t seq = 0;  // the playback state it started on
  double div = 0;
  double bpm = 0;
};

struct djSet {
  mutable std::mutex mu;
  int64_t mgen = 0;  // the mix timer's generation
  // The kept effects of the song fxKey; fxSet is false until the first publication.
  wire::DjFxMap fx;
  std::string fxKey;
  bool fxSet = false;
  djMixRun mix;
  djRollRun roll;
  djHead head;
  // Members whose flush is armed.
  std::set<std::shared_ptr<remote>> coLive;
  // The newest playback state handled: an older one told late changes nothing.
  int64_t stateSeq = 0;
  bool stopped = false;           // the host stopped: nothing arms again
  std::atomic<int64_t> plays{0};  // songs started anew, read by the auto-mix
};

}  // namespace palimbrosa::party

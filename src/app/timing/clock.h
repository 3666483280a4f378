// The party clock on this PC and the intake of the party's playback states: the fields of the
// relock window a new song opens and the clock notes that outlive a party. App holds one
// clockRun; its methods live in clock.cpp.
//
// Threads: the window's fields are under App::mu; the notes under their own lock, never taken
// together with App::mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/core/seams.h"
#include "base/queue.h"
#include "clock/sync.h"

namespace palimbrosa::app {

// A millisecond quantity that is absent or not known.
inline constexpr int64_t kNoMs = std::numeric_limits<int64_t>::min();
// The spread the page's timeline reading stands for when it gives none: 2^30 ms.
inline constexpr int64_t kNoSpread = 1073741824;
// A new song's relock window stays open this long after its music is due.
inline constexpr int64_t kRelockRunMs = 12000;
// Leads beyond this are not believed: the window opens as if the music were due now.
inline constexpr int64_t kMaxLeadMs = 30000;
// A moved party clock is noted from this many ms on, at most once per kClockSayEveryMs.
inline constexpr int64_t kClockMoveMs = 15;
inline constexpr int64_t kClockSayEveryMs = 30000;

// The fields under App::mu.
struct clockTiming {
  // The page engine's last timeline reading: the local time at which the song's position 0
  // plays here (kNoMs: none), its uncertainty, the trim and the singer's lead it had, and when it
  // arrived.
  int64_t uiT0 = kNoMs;
  int64_t uiSpread = kNoSpread;
  int64_t uiTrim = 0;
  int64_t uiLead = 0;
  int64_t uiT0At = 0;
  int64_t relockFrom = 0;  // now() when the window was last opened; 0 never
  int64_t relockMusicAt = 0;
  int64_t relockUntil = 0;
  bool relockOpen = false;
  std::string relockWhy;  // "new song" or "contested"
  bool relockLeadUnknown = false;
  int64_t relockLeadSeq = 0;
  int64_t earHoldUntil = 0;
  int64_t earTrustUntil = 0;
  int64_t lastPosSpan = kNoMs;
  int driftSeen = 0;

  // Clears the reading, the window, the ear hold and the drift count.
  void resetLocked();
};

struct clockRun : clockTiming {
  // ---- the clock notes, under notesMu only; they survive leaving a party ----
  std::mutex notesMu;
  std::weak_ptr<const clock::Sync> said;  // the estimate whose readiness was last announced
  int64_t saidMs = 0;
  int64_t saidAt = 0;
  int64_t last = 0;
  bool haveLast = false;
  std::string lastHost;
};

// Tests watch the features' hooks that the intake and the clock tasks call, in their order; the
// program never replaces it.
extern seam<std::function<void(std::string_view hook)>> seamHookSeen;

}  // namespace palimbrosa::app

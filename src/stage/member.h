// This device's book of the stage call in force: which call it shows, whether its countdown is
// believable on this device's clock, whether it is this PC's own turn (its microphone then waits
// for the countdown and for this PC's own spoken line), and which calls the party's karaoke state
// has called off.
//
// Threads: one owner's; the App's stage side keeps it on the karaoke work queue.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "wire/kar_stage.h"
#include "wire/karaoke_state.h"

namespace palimbrosa::stage {

inline constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

// What a call means on this device.
struct CallVerdict {
  enum Code { kShow = 0, kNotCountdown = 1, kStale = 2, kCalledOff = 3 };
  int code = kShow;
  wire::KarStage call;
  int64_t endLocal = 0;  // the countdown's end on this device's clock, ms
  int64_t msLeft = 0;
  bool same = false;      // the call in force, carried on
  bool mine = false;      // this PC is the call's singer
  int64_t micOpenAt = 0;  // local ms at which this PC's microphone may open; 0 none
  bool say = false;       // say the line here
  int64_t sayLocal = 0;   // the line's instant on this device's clock
};

class Member {
 public:
  // A countdown ending more than this far ahead, or this far behind, is not believed.
  static constexpr int64_t kMaxAheadMs = 24000;
  static constexpr int64_t kMaxBehindMs = 500;
  // The singer's microphone waits for its own line at most this long after the countdown.
  static constexpr int64_t kLineCapMs = 4000;

  // offset: this device's clock minus the party's.
  CallVerdict OnCall(int64_t now, int64_t offset, const std::string& myId, bool steppedOut,
                     const wire::KarStage& call);
  // Whether the party's karaoke state calls the call in force off; its number when it does.
  struct Off {
    bool off = false;
    int64_t seq = 0;
  };
  Off CheckState(int64_t now, const wire::KaraokeState& st);
  // Back to a fresh book.
  void Reset() { *this = Member(); }

  wire::KarStage here;
  bool has = false;
  int64_t endLocal = 0;
  int64_t offSeq = kNone;
  int64_t micOpenAt = 0;
  bool micWaitNoted = false;
  bool linePending = false;
  int64_t lineSeq = kNone;
  int64_t lineCapAt = 0;
  int64_t riserSeq = kNone;
};

}  // namespace palimbrosa::stage

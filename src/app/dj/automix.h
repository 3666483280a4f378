// The auto-mix planner: while this PC hosts, holds the deck and the DJ option "auto-mix" is on,
// it arms a mix on the beat from the music file that plays into the queue's next music file, on
// the latest bar line of the playing song that the chosen transition still fits before its last
// sound. It mixes nothing itself: it asks the host's mix operations and keeps the mix it armed
// in line with what happens next, standing back for a person's own mix, the DJ console, the floor
// (karaoke, a speech, a stage call) and another member's deck.
//
// Threads: djAutoKickIn from any task; a run on the App's timers, one at a time (runMu);
// djAutoOnMix from the host's callers and its mix timer, also from inside the planner's own
// DjMixNextWith. mu guards only the planner's fields and is never held across a call into the
// host, the page, the crate or app.mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/dj/crate.h"

namespace palimbrosa::party {
class Timer;
}

namespace palimbrosa::app {

// A kick waits this long before its run.
inline constexpr int64_t kDjAutoKickMs = 150;

struct djAutoRun {
  std::mutex mu;
  std::shared_ptr<party::Timer> t;  // the pending run
  int64_t due = 0;                  // when it falls due, App ms
  int64_t gen = 0;                  // the latest schedule; an older timer does nothing
  // The mix the planner armed: out of armedFile's song (at its state armedSeq) into the queue
  // item armedQid, with that transition. armedFile is empty when none is armed.
  std::string armedFile;
  int64_t armedSeq = 0;
  std::string armedQid;
  std::string armedStyle;
  double armedBeats = 0;
  // The song (a file id and the host's song-start count) in which the planner stays out.
  std::string asideFile;
  int64_t asidePlay = 0;
  // The key of the last message said, for the song saidFor ("file id|song-start count").
  std::string said;
  std::string saidFor;
  // True while the planner is inside the host's DjMixNextWith (not under mu): the host reports
  // the new mix from inside it, and the report must tell that the mix is the planner's.
  std::atomic<bool> arming{false};
  // Held across a whole run: a run that falls due during another starts after it.
  std::mutex runMu;

  // Whether the host's armed mix, as MixArmed describes it, is the one the planner armed.
  bool mine(bool armed, const std::string& qid, int64_t seq);
  void forget();
  void asideOff();
  // mu held.
  void forgetLocked();
};

// Where the planner aims in the playing song: the bar line for the next song's first beat (0:
// none chosen, the host takes the first it can reach) and the song's end; ok false when no bar
// line is left before the end.
struct djAutoAim {
  int64_t bar = 0;
  int64_t end = 0;
  bool ok = false;
};
// From a usable grid, the song's position now and the transition's tail in beats (0 for a cut).
djAutoAim djAutoTarget(const djGrid& g, int64_t posMs, double tailBeats);

// What holds the floor, in words: "a stage call counts down", "a speech has the floor", or
// "karaoke has the floor" for any other word of the host's.
std::string djFloorText(const std::string& word);

// A span as "m:ss", rounded to the nearest second (half up); a negative span counts as 0.
std::string fmtMs(int64_t ms);

}  // namespace palimbrosa::app

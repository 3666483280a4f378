/*
 * Groups a device's play and stop words into stalls by a running debt: Note adds the stopped time
 * when play resumes and takes the played time off at the next stop.
 */
#include "netbook/stallclock.h"

#include <algorithm>

namespace palimbrosa::netbook {

void StallClock::init() {
  ready = true;
  since = kNever;
  playingSince = kNever;
  lastStop = kNever;
}

void StallClock::Reset() {
  init();
  known = false;
  playing = false;
  owed = 0;
  firstWord = false;
}

bool StallClock::Note(bool nowPlaying, int64_t now, int64_t timelineAt) {
  if (!ready) init();
  if (!known) {
    known = true;
    playing = nowPlaying;
    if (nowPlaying) {
      // With kNever as its start, this play is so long that the first stop drives owed below zero
      // and begins a fresh stall.
      playingSince = kNever;
    } else {
      // A device that joins while loading: its stall began before we heard of it.
      since = now;
      owed = 0;
      firstWord = true;
      lastStop = now;
    }
    return true;
  }
  if (nowPlaying == playing) return false;
  playing = nowPlaying;
  if (nowPlaying) {
    playingSince = now;
    // Stops of 2000 ms around 500 ms of play owe 2000, then 1500, then 3500 cut to 3000.
    if (since != kNever) owed = std::min(owed + (now - lastStop), kOwedMaxMs);
    return true;
  }
  owed -= now - playingSince;
  lastStop = now;
  if (owed <= 0 || firstWord || since < timelineAt) {
    since = now;
    owed = 0;
    firstWord = false;
  }
  return true;
}

}  // namespace palimbrosa::netbook

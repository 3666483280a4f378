// Mixes on the beat and beat jumps: the arithmetic that puts the next file's first beat on a bar
// line of the song that plays (a bar is 4 beats from the song's first beat), and moves the party's
// place by whole beats. The host's side of both (arming, firing, the transition event, the jump
// itself) is in djmix.cpp with the Host; these functions only count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wire/playback_state.h"

namespace palimbrosa::party {

class Timer;

// Where a mix lands: the instant its state is published and the bar line the next file's first
// beat plays on, both host ms; ok false (and zeros) when no bar can be reached.
struct MixTimes {
  int64_t pubAt = 0;
  int64_t barAt = 0;
  bool ok = false;
};

// The next bar line of the playing song st that a state published leadMs (rounded up to whole
// beats, at least one) ahead of it can still reach from nowMs; aFirst is the song's first beat
// and aDur its length (0 unknown), in ms; aBpm its tempo, 40..250.
MixTimes MixPlan(double aFirst, double aDur, int64_t nowMs, int64_t leadMs, double aBpm,
                 const wire::PlaybackState& st);
// The same for the bar nearest atPos (ms into the song); atPos <= 0 is MixPlan.
MixTimes MixPlanAt(double aFirst, double aDur, int64_t nowMs, int64_t leadMs, double atPos,
                   double aBpm, const wire::PlaybackState& st);

// What DjMixNextWith answers: the mix's instants when armed, else the ms the next file still
// needs to reach the members when that is what refused it (0 for any other refusal).
struct MixArm {
  int64_t pubAt = 0;
  int64_t barAt = 0;
  int64_t waitMs = 0;
  bool ok = false;
};

// The armed mix, under djSet.mu.
struct djMixRun {
  bool armed = false;
  int64_t seq = 0;      // the playback state it was armed on
  std::string qid;      // the queue item it plays
  int64_t firstMs = 0;  // the next file's first beat, 0..60000 ms into it
  int64_t pubAt = 0;    // host ms: the mix fires and the new state goes out
  int64_t barAt = 0;    // host ms: the next file's first beat plays
  std::shared_ptr<Timer> t;
  std::string style;  // a transition style, or empty: no transition event
  double beats = 0;   // 4, 8 or 16; 0 without a style
  double aBpm = 0;    // the outgoing song's tempo, 40..250, else 0
  double bBpm = 0;    // the incoming song's
};

// The queue's head and since when (host ms): from then on the members copy its file.
struct djHead {
  std::string qid;
  int64_t at = 0;
};

// Where a jump of n whole beats from pos lands, kept inside the song (at least one beat left
// before dur when dur > 0; never before the first beat): (target, beats moved, negative back).
struct BeatJump {
  int64_t target = 0;
  int64_t moved = 0;
};
BeatJump BeatJumpTarget(int64_t pos, int64_t n, double first, double dur, double beatMs);

// A tempo a transition can lock to: 40..250 bpm, else 0.
double MixTempo(double bpm);
// A transition needs both a known style and its length (4, 8 or 16 beats).
bool MixTransition(const std::string& style, double beats);

// What DjBeatJump did: the new place and the beats moved; ok false when nothing moved.
struct BeatJumped {
  int64_t target = 0;
  int64_t moved = 0;
  bool ok = false;
};

}  // namespace palimbrosa::party

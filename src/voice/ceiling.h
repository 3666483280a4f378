// The ceilings: the most gain the level stage may give the singer's voice, so that the voice
// never gets louder than the room can take without howling. Until the room has proven a howl,
// the ceiling is the start ceiling (lower the more speakers play the voice) raised by the lift the
// singer asked for; once a howl is proven, the ceiling that proof taught rules and the lift no
// longer counts. The singer's own trim moves the loudness aimed at, within the ceiling.
//
// CeilingMemory carries what the room taught from one sender of a turn to the next.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "voice/level.h"

namespace palimbrosa::voice {

// The ceiling state of one capture chain. Threads: changed only under the voice sender's lock,
// through the rules below; proofs is also read without it.
struct CeilingState {
  double trimDb = 0;        // the singer's trim, a multiple of 3 in -12..+6
  double startDb = 0;       // the start ceiling, -6..0, from how many speakers play the voice
  double liftDb = 0;        // the lift of the start ceiling asked for in this turn, 0..6
  double ceilingDb = 0;     // the ceiling this room taught, -20..0 at the start
  bool roomProven = false;  // a howl was proven earlier in this turn
  std::atomic<int64_t> proofs{0};  // howls proven by this chain's guard
  double inForceDb = 0;            // the level stage's ceiling in dB
  bool levelLimitedNow = false;    // the level stage's limited flag after the last open frame
};

// A chain's start: the ceiling remembered in this room (kept within -20..0 dB, NaN as 0), then
// the ceilings applied once.
void StartCeilings(CeilingState& c, Level& level, double rememberedDb);
// The trim, the ceiling in force and its dB onto the level stage, after any change of trim,
// start, lift or proven-room flag.
void ApplyCeilings(CeilingState& c, Level& level);

// Each setting is kept within its range, stored, and the ceilings applied. The trim is rounded
// to the nearest multiple of 3 (-4 gives -3, -5 gives -6); NaN counts as 0 for the start and the
// lift, and a negative lift as 0.
void SetTrimDb(CeilingState& c, Level& level, int db);
void SetStartDb(CeilingState& c, Level& level, double db);
void SetLiftDb(CeilingState& c, Level& level, double db);
void SetRoomProven(CeilingState& c, Level& level, bool proven);

// The guard's count of proven howls after a frame. When it moved, the level stage's ceiling,
// which the guard has just lowered, becomes both the taught and the in-force ceiling; true then.
bool NoteProofs(CeilingState& c, const Level& level, int64_t proven);

// A howl was proven by this chain or earlier in the turn, or the room taught a ceiling below
// 0 dB.
bool ProvenRoom(const CeilingState& c);
// A proven room holds the level stage at its ceiling now: asking for more cannot make it louder.
bool LouderBlocked(const CeilingState& c);

// What the room taught during one singer's turn, kept for the party by the karaoke side and
// handed to every voice sender it builds. Ready as constructed. Threads: any; one mutex of its
// own, taken inside a sender's lock and never the other way about.
class CeilingMemory {
 public:
  // The lowest ceiling learned in this turn, dB; 0 when nothing was learned.
  double Db() const;
  // A sender's ceiling for the next sender in this room; the lowest of the turn stays.
  void Learn(double db);
  void NoteProven();
  bool Proven() const;
  double LiftDb() const;
  // Kept within 0..6 dB; NaN and negatives as 0.
  void SetLiftDb(double db);
  uint64_t Turn() const;
  // A new singer: the learned ceiling, the proof and the lift are forgotten and the turn counts.
  void SingerChanged();

 private:
  mutable std::mutex mu;
  bool learned = false;
  double db = 0;
  bool proven = false;
  double liftDb = 0;
  uint64_t turn = 0;
};

}  // namespace palimbrosa::voice

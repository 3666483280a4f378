// The rule book of one game at one table. The table host runs every game through this contract
// without knowing which game it is; chess, poker, dominoes and rummy each implement it.
//
// Seats are numbered 0..n-1 in the table's play order and n never changes for the life of the
// rule book. Every time given or answered is on the hub's one game clock, in milliseconds.
//
// What the table host relies on:
// - Act: the empty text when the action was taken, else a short refusal word of the game's own,
//   sent back to the asker unchanged. A failure thrown out of Act is answered as "bad".
// - Turn: the seat the game waits for, or -1 when it waits for nobody (over, between hands or
//   rounds, during a run-out).
// - Deadline: when the seat to act runs out of time, 0 when no limit runs; at the first tick at or
//   past it the host calls Timeout, which applies the game's consequence (a flag fall in chess,
//   the forced move of the other games).
// - NextAt: when the rule book next takes a step by itself (the next hand or round, the next
//   street of a run-out), 0 when none is due; at the first tick at or past it the host calls
//   Tick, which checks the time again itself and does nothing when it is early.
// - Abandon: once per seat, when its player stands up during the game or has been gone from the
//   party 60 s; the seat is out of the game for good.
// - Over: true once the game has ended. From then on Deadline and NextAt answer 0, because the
//   tick in which the game ended still runs its remaining timer checks.
// - Outcome: the one-line outcome text, read once when the host first sees Over.
// - View: what the seat may see (seat -1: a watcher), as a new object on every call, because the
//   host adds keys of its own to what it gets back.
// - Game and Seats complete the book: "chess", "poker", "dominoes" or "rummy", and n.
//
// Thread: the games task only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/value.h"

namespace palimbrosa::games {

class Rules {
 public:
  virtual ~Rules() = default;

  virtual void Abandon(int seat, int64_t now) = 0;
  virtual std::string Act(int seat, const wire::Object& action, int64_t now) = 0;
  virtual int64_t Deadline() const = 0;
  virtual std::string_view Game() const = 0;
  virtual int64_t NextAt() const = 0;
  virtual std::string Outcome() const = 0;
  virtual bool Over() const = 0;
  virtual int Seats() const = 0;
  virtual void Tick(int64_t now) = 0;
  virtual void Timeout(int64_t now) = 0;
  virtual int Turn() const = 0;
  virtual wire::Object View(int seat, int64_t now) const = 0;
};

}  // namespace palimbrosa::games

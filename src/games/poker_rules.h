// The rule book of a no-limit Texas hold'em table of 2 to 5 seats, played as a freeze-out: every
// seat starts with the same stack, hands follow one another with blinds that double on a
// schedule, and the game ends when fewer than two seats still seated hold chips. It deals, judges
// every action, settles the main and side pots and keeps every time itself (the turn's 30 s, the
// run-out of an all-in, the pause between hands); it sends nothing and knows nothing of its table.
// Chips are play chips only.
//
// Actions: {"k":"fold"}, {"k":"check"}, {"k":"call"} with an optional "amt" (the chips the caller
// believes the call takes) and {"k":"raise","to":T} (the seat's whole bet for the street after
// it). Refusals: "phase" (no betting round runs), "seat", "turn", "kind", "illegal", "stale" (the
// call's "amt" is no longer what the call takes).
//
// Thread: the games task only. Bots get views; the all-seeing one gets WholeBoard() and Hole()
// copied by the bot runner, never the rule book.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "games/rand.h"
#include "games/rules.h"

namespace palimbrosa::games {

class PokerRules : public Rules {
 public:
  // seats clamped to 2..5, stack to 100..100000, upEvery (hands between blind doublings, 0 for
  // never) to 0..100. The big blind is stack / 50 but at least 2, the small blind half of it. The
  // first hand is dealt at once from rng, which must outlive the rule book; it draws the first
  // button and every shuffle.
  PokerRules(int seats, int64_t stack, int upEvery, Rand& rng, int64_t now);

  void Abandon(int seat, int64_t now) override;
  std::string Act(int seat, const wire::Object& action, int64_t now) override;
  int64_t Deadline() const override;
  std::string_view Game() const override { return "poker"; }
  int64_t NextAt() const override;
  std::string Outcome() const override;
  bool Over() const override { return phase_ == kOver; }
  int Seats() const override { return n_; }
  void Tick(int64_t now) override;
  void Timeout(int64_t now) override;
  int Turn() const override { return phase_ == kPlay ? toAct_ : -1; }
  wire::Object View(int seat, int64_t now) const override;

  // "play" (a betting round runs), "run" (at most one seat can still bet: the board is dealt
  // out a street at a time), "done" (the hand is paid out; the next starts at NextAt) or "over".
  std::string_view Phase() const { return phase_; }
  // The seat that won the game once it is over, else -1.
  int Winner() const { return winner_; }
  // Every seat's chips behind, not counting what it has put in this hand.
  const std::vector<int64_t>& Stacks() const { return stack_; }
  // The seat's two hole cards; -1, -1 when it was not dealt in (or is no seat).
  std::array<int, 2> Hole(int seat) const;
  // The board dealt so far, then the cards the streets still to come will take from the deck.
  std::vector<int> WholeBoard() const;
  // Ends the game at once: the first seat holding the most chips among those still seated (or
  // among all, when every seat is gone) wins.
  void EndNow();

 private:
  static constexpr std::string_view kPlay = "play";
  static constexpr std::string_view kRun = "run";
  static constexpr std::string_view kDone = "done";
  static constexpr std::string_view kOver = "over";

  bool live(int seat) const { return !gone_[seat] && stack_[seat] > 0; }
  int liveCount() const;
  // The first live seat after seat, going round the table; seat itself when no other is live.
  int nextLive(int seat) const;
  bool canBet(int seat) const { return inHand_[seat] && !folded_[seat] && !allIn_[seat]; }
  int canBetCount() const;
  // Seats dealt in that have not folded.
  int contenders() const;
  // The first seat holding the largest stack among those the filter takes.
  template <typename Filter>
  int richest(Filter takes) const;

  void startHand(int64_t now);
  // Moves up to amount from the seat's stack into its bet; taking the whole stack is all-in.
  void put(int seat, int64_t amount);
  // The seat that must act next after s, -1 when the street is complete.
  int needsToAct(int s) const;
  bool canRaise(int seat) const;
  void afterAction(int seat, int64_t now);
  // The part of the street's largest bet that no other seat matched goes back to its owner.
  void returnUncalled();
  void endStreet(int64_t now);
  // Burns one card, then deals the flop, the turn or the river.
  void dealStreet();
  void winUncontested(int64_t now);
  void showdown(int64_t now);
  void endHand(int64_t now, int64_t pause);
  // What the seat to act may do: "call", "chk", "raise" and, when it may raise, "rmin", "rmax".
  wire::Object options(int seat) const;

  int n_;
  Rand& rng_;
  std::vector<int64_t> stack_;
  std::vector<bool> gone_;
  int upEvery_;
  int64_t sb_ = 0;
  int64_t bb_ = 0;
  int button_ = -1;
  int handNo_ = 0;
  std::vector<int> deck_;
  int deckPos_ = 0;
  std::vector<std::array<int, 2>> hole_;
  std::array<int, 5> board_{-1, -1, -1, -1, -1};
  int boardN_ = 0;
  std::vector<bool> inHand_;
  std::vector<bool> folded_;
  std::vector<bool> allIn_;
  std::vector<bool> shown_;
  std::vector<int64_t> bet_;
  std::vector<int64_t> contrib_;
  // The street's currentBet_ at the seat's last check, call or raise; -1 before it acted.
  std::vector<int64_t> acted_;
  int64_t currentBet_ = 0;
  int64_t minRaise_ = 0;
  int street_ = 0;
  int toAct_ = -1;
  std::string_view phase_ = kDone;
  int64_t deadline_ = 0;
  int64_t nextAt_ = 0;
  int64_t turnStart_ = 0;
  std::vector<std::string_view> lastAct_;
  std::vector<int> handValue_;
  wire::List results_;
  int winner_ = -1;
};

// A table's poker game with its options; see the constructor.
std::unique_ptr<PokerRules> NewPoker(int seats, int64_t stack, int upEvery, Rand& rng, int64_t now);

// Each seat's winnings at a showdown, the main pot first and then each side pot: a pot per
// distinct contribution of a seat still in, shared by the best hands among the seats that put in
// that much, odd chips to the first winners after the button; one pot record ("amt", "w", "h")
// per pot is appended to records. What a seat put in above every level comes back to it.
std::vector<int64_t> pokerSettle(int n, std::span<const int64_t> contrib,
                                 const std::vector<bool>& folded, int button, wire::List& records,
                                 std::span<const int> handValue);

}  // namespace palimbrosa::games

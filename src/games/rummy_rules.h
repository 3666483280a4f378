// The rule book of a rummy table: one deck for 2 to 4 seats, 10 cards a seat with 2, 7 with 3
// or 4. On its turn a seat draws from the stock or takes the discard pile's top, may put down sets
// and runs and lay cards off on any meld, and discards; the seat that empties its hand scores the
// points left in the other hands, and the game ends when a score reaches the target. The rule
// book deals, judges, scores and times everything itself; it sends nothing and knows nothing of
// its table.
//
// Thread: the games task only. The all-seeing bot gets Hands() and Stock() copied by the bot
// runner, never the rule book.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "games/rand.h"
#include "games/rules.h"
#include "games/rummy_melds.h"

namespace palimbrosa::games {

class RummyRules : public Rules {
 public:
  // seats clamped to 2..4 and target to 0..1000 (0: the first round with a winner ends the
  // game). The first round is dealt at once; rng, which must outlive the rule book, draws the
  // first dealer and every shuffle.
  RummyRules(int seats, int target, Rand& rng, int64_t now);

  void Abandon(int seat, int64_t now) override;
  std::string Act(int seat, const wire::Object& action, int64_t now) override;
  int64_t Deadline() const override;
  std::string_view Game() const override { return "rummy"; }
  int64_t NextAt() const override { return phase_ == Stage::Done ? nextAt_ : 0; }
  std::string Outcome() const override;
  bool Over() const override { return phase_ == Stage::Over; }
  int Seats() const override { return n_; }
  void Tick(int64_t now) override;
  void Timeout(int64_t now) override;
  int Turn() const override { return onTurn() ? turn_ : -1; }
  wire::Object View(int seat, int64_t now) const override;

  // "draw", "play", "done" or "over".
  std::string_view Phase() const;
  // The seat that won the game once it is over, else -1.
  int Winner() const { return winner_; }
  // Every seat's cards in the order they came.
  const std::vector<std::vector<int>>& Hands() const { return hands_; }
  // The face-down stock; its last card is drawn next.
  const std::vector<int>& Stock() const { return stock_; }
  // The discard pile; its last card lies face up.
  const std::vector<int>& Discard() const { return discard_; }
  // The melds on the table, in the order they were put down.
  const std::vector<RummyMeld>& Melds() const { return melds_; }

 private:
  enum class Stage { Draw, Play, Done, Over };

  bool onTurn() const { return phase_ == Stage::Draw || phase_ == Stage::Play; }
  void deal(int64_t now);
  // Turns the discard pile under its top card over into the stock; false when the pile is too
  // small or the stock has already been turned over twice this round.
  bool refill();
  // w: the seat that went out, -1 when the stock ran out for good.
  void endRound(int w, int64_t now);

  // The taken actions, once Act has judged them.
  std::string draw(int seat, bool fromDiscard, int64_t now);
  std::string meld(int seat, const wire::Object& action, int64_t now);
  std::string lay(int seat, const wire::Object& action, int64_t now);
  std::string discard(int seat, const wire::Object& action, int64_t now);
  void firstMelded(int seat);
  // After a meld, lay-off or discard: an empty hand goes out.
  void wentOutIfEmpty(int seat, int64_t now);

  int n_;
  int target_;
  Rand& rng_;
  std::vector<std::vector<int>> hands_;
  std::vector<int> stock_;
  std::vector<int> discard_;
  std::vector<RummyMeld> melds_;
  std::vector<int> score_;
  std::vector<bool> gone_;
  // Each seat's first meld turn of the round. No action records one, so a round's points are
  // never doubled and its "rummy" stays 0, as a phone host scores it.
  std::vector<int> firstMeldTurn_;  // the turn of each seat's first meld or lay-off; -1 none yet
  std::vector<std::string> lastAct_;
  int dealer_ = -1;
  int turn_ = -1;
  int round_ = 0;
  int turnNo_ = 0;
  int tookDiscard_ = -1;
  Stage phase_ = Stage::Draw;
  int64_t turnStart_ = 0;
  int64_t nextAt_ = 0;
  wire::Object lastRound_;  // empty until the first round ends
  int winner_ = -1;
  int turnovers_ = 0;
};

std::unique_ptr<RummyRules> NewRummy(int seats, int target, Rand& rng, int64_t now);

}  // namespace palimbrosa::games

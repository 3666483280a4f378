// The rule book of a dominoes table: double-six for 2 to 4 seats, with 4 seats optionally as two
// teams of partners (seats 0 and 2 against 1 and 3). In the block game a seat that cannot play
// passes; in the draw game it first draws from the bone pile until a tile fits. Rounds of 7 tiles
// a seat go on until a side reaches the target score. The rule book judges, scores and times
// everything itself; it sends nothing and knows nothing of its table.
//
// Thread: the games task only. Bots get views; the all-seeing one gets Hands() and Bone() copied
// by the bot runner, never the rule book.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/dominoes_tiles.h"
#include "games/rand.h"
#include "games/rules.h"

namespace palimbrosa::games {

// One tile on the line of play, which runs left to right: the r of an entry is the l of the next.
struct domLine {
  int t;  // tile id
  int l;  // the pip facing the left end
  int r;  // the pip facing the right end
};

class DominoRules : public Rules {
 public:
  // n clamped to 2..4, teams only with 4 seats, target to 0..500 (0: the first round with a
  // winner ends the game). The first round is dealt at once from rng, which must outlive the
  // rule book and is used for the shuffles only.
  DominoRules(int n, bool teams, bool drawGame, int target, Rand& rng, int64_t now);

  void Abandon(int seat, int64_t now) override;
  std::string Act(int seat, const wire::Object& action, int64_t now) override;
  int64_t Deadline() const override;
  std::string_view Game() const override { return "dominoes"; }
  int64_t NextAt() const override { return phase_ == Phase::Done ? nextAt_ : 0; }
  std::string Outcome() const override;
  bool Over() const override { return phase_ == Phase::Over; }
  int Seats() const override { return n_; }
  void Tick(int64_t now) override;
  void Timeout(int64_t now) override;
  int Turn() const override { return phase_ == Phase::Play ? turn_ : -1; }
  wire::Object View(int seat, int64_t now) const override;

  // A seat's side: seat mod 2 with teams, else the seat itself.
  int TeamOf(int seat) const { return teams_ ? seat % 2 : seat; }
  bool Teams() const { return teams_; }
  // The winning side once over, else -1.
  int Winner() const { return winner_; }
  // Every seat's tiles in hand order.
  const std::vector<std::vector<int>>& Hands() const { return hands_; }
  // The bone pile; draws take its last tile.
  const std::vector<int>& Bone() const { return bone_; }

 private:
  enum class Phase { Play, Done, Over };

  // 3 when the tile may open the line (any tile, or the one that must lead), 0 when another must;
  // on a line: bit 1 when it matches the left end, bit 2 when it matches the right end.
  int fits(int tile) const;
  bool canPlay(int seat) const;
  // The draw game, a pile left and nothing in hand that fits.
  bool canDraw(int seat) const;
  int handPips(int seat) const;
  void next(int64_t now);
  void place(int tile, bool right);
  // seat: the one that went out, -1 when the round is blocked.
  void endRound(int seat, bool blocked, int64_t now);
  void deal(int64_t now);

  // The taken actions, once Act has judged them.
  void draw(int seat, int64_t now);
  void pass(int64_t now);
  void play(int seat, int tile, bool right, int64_t now);
  // The seat to act's heaviest fitting tile, the first in hand order of equals; -1 for none.
  int heaviestFit() const;

  int n_;
  bool teams_;
  bool drawGame_;
  int target_;
  Rand& rng_;
  std::vector<std::vector<int>> hands_;
  std::vector<int> bone_;
  std::vector<domLine> line_;
  int leftEnd_ = -1;
  int rightEnd_ = -1;
  int rootAt_ = 0;
  int turn_ = -1;
  int passes_ = 0;
  int round_ = 0;
  int leader_ = -1;
  int mustLead_ = -1;
  std::vector<int> score_;
  std::vector<bool> gone_;
  std::vector<std::string> lastAct_;
  Phase phase_ = Phase::Play;
  int64_t turnStart_ = 0;
  int64_t nextAt_ = 0;
  std::optional<wire::Object> lastRound_;
  int winner_ = -1;
  int lastWinnerSeat_ = -1;
};

// A table's dominoes game with its options; see the constructor.
std::unique_ptr<DominoRules> NewDominoes(int n, bool teams, bool drawGame, int target, Rand& rng,
                                         int64_t now);

}  // namespace palimbrosa::games

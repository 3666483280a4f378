/*
 * Runs a dominoes game as a small state machine: deal opens a round in Play, Act or Timeout moves
 * the seat whose turn it is, endRound scores the round into Done or Over, and Tick deals again
 * from Done. Both ways of moving end in the same draw, pass and play helpers, so a timed-out seat
 * follows the rules a person does. Everything rests on fits, which reads the two open ends and the
 * tile that must lead; those are changed by place and deal. No clock is read here: every time
 * comes in as now.
 */
#include "games/dominoes_rules.h"

#include <algorithm>

#include "games/cards.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

// A present seat's time for a turn, opened again by every draw.
constexpr int64_t kDominoTurnMs = 40'000;
// A seat that is gone, or that can only pass, is moved for soon.
constexpr int64_t kDominoQuickMs = 1'600;
// How long a finished round stays on show before Tick may deal the next one.
constexpr int64_t kDominoRoundGapMs = 7'000;

wire::List dominoIntList(const std::vector<int>& values) {
  return wire::List(values.begin(), values.end());
}

}  // namespace

// The members are set in their declared order, so n_ is already clamped when teams_, hands_ and
// score_ are sized from it. Teams asked for with 3 seats are quietly dropped, which leaves score_
// with one entry a seat rather than two.
DominoRules::DominoRules(int n, bool teams, bool drawGame, int target, Rand& rng, int64_t now)
    : n_(std::clamp(n, 2, 4)),
      teams_(teams && n_ == 4),
      drawGame_(drawGame),
      target_(std::clamp(target, 0, 500)),
      rng_(rng),
      hands_(n_),
      score_(teams_ ? 2 : n_, 0),
      gone_(n_, false),
      lastAct_(n_) {
  deal(now);
}

std::unique_ptr<DominoRules> NewDominoes(int n, bool teams, bool drawGame, int target, Rand& rng,
                                         int64_t now) {
  return std::make_unique<DominoRules>(n, teams, drawGame, target, rng, now);
}

// The answer is a bit mask: with ends 3 and 5, tile 3-5 gives 3, tile 3-3 gives 1 and tile 1-2
// gives 0. An empty line gives 3, so either named end passes Act's check for the opening tile.
int DominoRules::fits(int tile) const {
  if (line_.empty()) return mustLead_ == -1 || tile == mustLead_ ? 3 : 0;
  const int low = tileLow[tile];
  const int high = tileHigh[tile];
  return (low == leftEnd_ || high == leftEnd_ ? 1 : 0) |
         (low == rightEnd_ || high == rightEnd_ ? 2 : 0);
}

bool DominoRules::canPlay(int seat) const {
  return std::any_of(hands_[seat].begin(), hands_[seat].end(),
                     [this](int tile) { return fits(tile) != 0; });
}

// Drawing is refused while any tile in hand fits, so a seat cannot draw by choice.
bool DominoRules::canDraw(int seat) const {
  return drawGame_ && !bone_.empty() && !canPlay(seat);
}

int DominoRules::handPips(int seat) const {
  int sum = 0;
  for (int tile : hands_[seat])
    sum += pips(tile);
  return sum;
}

void DominoRules::next(int64_t now) {
  turn_ = (turn_ + 1) % n_;
  turnStart_ = now;
}

// Expects a tile that fits the chosen end, as nothing is checked here. The tile is turned so that
// its matching pip touches the line and the other becomes the new end: 1-4 placed right of an open
// 4 is stored as l = 4, r = 1, and the right end becomes 1. The opening tile lies low pip left and
// lifts the mustLead_ rule for the rest of the round.
void DominoRules::place(int tile, bool right) {
  const int low = tileLow[tile];
  const int high = tileHigh[tile];
  if (line_.empty()) {
    line_.push_back({tile, low, high});
    leftEnd_ = low;
    rightEnd_ = high;
    mustLead_ = -1;
  } else if (right) {
    const int open = low == rightEnd_ ? high : low;
    line_.push_back({tile, rightEnd_, open});
    rightEnd_ = open;
  } else {
    const int open = high == leftEnd_ ? low : high;
    line_.insert(line_.begin(), {tile, open, leftEnd_});
    leftEnd_ = open;
    // An insert at the front shifts every entry by one, so this index moves too and keeps pointing
    // at the tile that opened the round.
    rootAt_++;
  }
}

// Settles a round won by an emptied hand or blocked by passes. A blocked round goes to the side
// with the fewest pips, and the winning side scores the pips of the other sides, never a
// partner's. Pips of 10, 4, 3 and 12 with teams make 13 against 16, so side 0 scores 16; without
// teams seat 2 wins and scores 26.
void DominoRules::endRound(int seat, bool blocked, int64_t now) {
  std::vector<int> seatPips(n_);
  for (int s = 0; s < n_; s++)
    seatPips[s] = handPips(s);

  int side = -1;
  int winSeat = -1;
  if (!blocked) {
    side = TeamOf(seat);
    winSeat = seat;
  } else {
    std::vector<int> sidePips(score_.size(), 0);
    for (int s = 0; s < n_; s++)
      sidePips[TeamOf(s)] += seatPips[s];
    const int least = *std::min_element(sidePips.begin(), sidePips.end());
    // Two sides sharing the least count leave side at -1: nobody scores and the game cannot end on
    // this round.
    if (std::count(sidePips.begin(), sidePips.end(), least) == 1) {
      side =
          static_cast<int>(std::find(sidePips.begin(), sidePips.end(), least) - sidePips.begin());
      for (int s = 0; s < n_; s++) {
        // Within the winning team the partner with fewer pips counts as the winner and leads the
        // next round; the lower seat is kept when they are equal.
        if (TeamOf(s) == side && (winSeat < 0 || seatPips[s] < seatPips[winSeat])) winSeat = s;
      }
    }
  }

  int points = 0;
  if (side >= 0) {
    for (int s = 0; s < n_; s++) {
      if (TeamOf(s) != side) points += seatPips[s];
    }
    score_[side] += points;
    lastWinnerSeat_ = winSeat;
  } else {
    // After a tie the same seat leads again. As this is never -1, the forced opening tile applies
    // to the first round only.
    lastWinnerSeat_ = leader_;
  }

  wire::List hands;
  for (const auto& hand : hands_)
    hands.push_back(dominoIntList(hand));
  wire::Object result;
  result["how"] = !blocked ? "domino" : side >= 0 ? "blocked" : "tie";
  result["side"] = side;
  result["seat"] = winSeat;
  result["pts"] = points;
  result["hands"] = std::move(hands);
  result["pips"] = dominoIntList(seatPips);
  lastRound_ = std::move(result);
  turn_ = -1;

  // A target of 0 ends the game at the first round that has a winner, even one worth no points.
  const bool over = side >= 0 && (target_ == 0 || score_[side] >= target_);
  if (over) {
    phase_ = Phase::Over;
    winner_ = side;
  } else {
    phase_ = Phase::Done;
    nextAt_ = now + kDominoRoundGapMs;
  }
}

// Resets what belongs to one round and keeps the scores, the gone seats and the last result, which
// View goes on showing during the new round.
void DominoRules::deal(int64_t now) {
  round_++;
  const std::vector<int> order = shuffled(rng_, kTileCount);
  for (int s = 0; s < n_; s++) {
    hands_[s].assign(order.begin() + s * kHandTiles, order.begin() + (s + 1) * kHandTiles);
  }
  // What the hands leave over is the bone pile: 14 tiles with 2 seats, 7 with 3 and none with 4,
  // so a draw game of 4 plays like a block game.
  bone_.assign(order.begin() + n_ * kHandTiles, order.end());
  line_.clear();
  leftEnd_ = rightEnd_ = -1;
  rootAt_ = 0;
  passes_ = 0;
  for (std::string& act : lastAct_)
    act.clear();
  mustLead_ = -1;

  if (lastWinnerSeat_ >= 0) {
    leader_ = lastWinnerSeat_;
  } else {
    // The first round: the highest double leads; with none dealt, the heaviest tile, the higher
    // high pip between equals (3-6 over 4-5). The first of equals in deal order stays.
    int best = -1;
    for (int s = 0; s < n_; s++) {
      for (int tile : hands_[s]) {
        if (isDouble(tile) && (best < 0 || tileLow[tile] > tileLow[best])) {
          best = tile;
          leader_ = s;
        }
      }
    }
    if (best < 0) {
      for (int s = 0; s < n_; s++) {
        for (int tile : hands_[s]) {
          if (best < 0 || pips(tile) > pips(best) ||
              (pips(tile) == pips(best) && tileHigh[tile] > tileHigh[best])) {
            best = tile;
            leader_ = s;
          }
        }
      }
    }
    // The chosen leader is sure to hold this tile, so the opening seat can always move.
    mustLead_ = best;
  }
  turn_ = leader_;
  phase_ = Phase::Play;
  turnStart_ = now;
}

// Returns "" when the action was taken, else a short refusal code. All checks come before the
// helper is called, so a refused action changes nothing.
std::string DominoRules::Act(int seat, const wire::Object& action, int64_t now) {
  if (phase_ != Phase::Play) return "phase";
  if (seat != turn_) return "turn";
  const std::string kind = wire::OptString(&action, "k", "");
  if (kind == "draw") {
    if (!canDraw(seat)) return "illegal";
    draw(seat, now);
    return "";
  }
  if (kind == "pass") {
    // A pass is legal only when nothing else is, so in the draw game the pile must be empty first.
    if (canPlay(seat) || canDraw(seat)) return "illegal";
    pass(now);
    return "";
  }
  if (kind == "play") {
    const int tile = wire::OptInt(&action, "t", -1);
    if (tile < 0 || tile >= kTileCount) return "illegal";
    const auto& hand = hands_[seat];
    if (std::find(hand.begin(), hand.end(), tile) == hand.end()) return "illegal";
    const int fit = fits(tile);
    if (fit == 0) return "illegal";
    const std::string end = wire::OptString(&action, "e", "");
    // With no end named, a tile that fits both ends goes to the right. A named end must be one the
    // tile matches.
    bool right = (fit & 2) != 0;
    if (end == "l" || end == "r") {
      right = end == "r";
      if ((fit & (right ? 2 : 1)) == 0) return "illegal";
    }
    play(seat, tile, right, now);
    return "";
  }
  return "kind";
}

// Takes tiles until one fits or the pile is empty, all in one action. The turn stays with the
// seat, which then has to play, or to pass if the pile ran out.
void DominoRules::draw(int seat, int64_t now) {
  auto& hand = hands_[seat];
  int taken = 0;
  while (!bone_.empty()) {
    hand.push_back(bone_.back());
    bone_.pop_back();
    taken++;
    if (fits(hand.back()) != 0) break;
  }
  lastAct_[seat] = "draw" + std::to_string(taken);
  turnStart_ = now;
}

void DominoRules::pass(int64_t now) {
  lastAct_[turn_] = "pass";
  // Counts passes in a row; only a play or a new deal sets them back, a draw does not. With 3
  // seats the third pass in a row blocks the round.
  if (++passes_ >= n_) {
    endRound(-1, true, now);
  } else {
    next(now);
  }
}

// The tile must be in the hand, since erasing a failed find would be undefined. Act checks this,
// and Timeout picks from the hand itself.
void DominoRules::play(int seat, int tile, bool right, int64_t now) {
  place(tile, right);
  auto& hand = hands_[seat];
  hand.erase(std::find(hand.begin(), hand.end(), tile));
  passes_ = 0;
  lastAct_[seat] = "play";
  if (hand.empty()) {
    endRound(seat, false, now);
  } else {
    next(now);
  }
}

// Gives 0 when no move is awaited. A gone seat that draws gets another short wait before its next
// move, because the draw restarts turnStart_.
int64_t DominoRules::Deadline() const {
  if (phase_ != Phase::Play || turn_ < 0) return 0;
  const bool onlyPass = !canPlay(turn_) && !canDraw(turn_);
  return turnStart_ + (gone_[turn_] || onlyPass ? kDominoQuickMs : kDominoTurnMs);
}

int DominoRules::heaviestFit() const {
  int best = -1;
  for (int tile : hands_[turn_]) {
    if (fits(tile) != 0 && (best < 0 || pips(tile) > pips(best))) best = tile;
  }
  return best;
}

// Moves for the seat to act without comparing now with the deadline; that is up to the caller. One
// call makes one action, so a seat that draws a fitting tile plays it at a later call.
void DominoRules::Timeout(int64_t now) {
  if (phase_ != Phase::Play || turn_ < 0) return;
  const int seat = turn_;
  if (const int tile = heaviestFit(); tile >= 0) {
    play(seat, tile, (fits(tile) & 2) != 0, now);
  } else if (canDraw(seat)) {
    draw(seat, now);
  } else {
    pass(now);
  }
}

void DominoRules::Tick(int64_t now) {
  if (phase_ == Phase::Done && now >= nextAt_) deal(now);
}

// The seat keeps its tiles and its place in the turn order; only its deadline gets shorter.
// Nothing clears the mark again.
void DominoRules::Abandon(int seat, int64_t) {
  if (seat >= 0 && seat < n_) gone_[seat] = true;
}

std::string DominoRules::Outcome() const {
  if (!Over()) return "";
  return std::string("dominoes: ") + (teams_ ? "team " : "seat ") + std::to_string(winner_) +
         " won after " + std::to_string(round_) + " round(s)";
}

// The view for one seat: other hands show only as counts and the pile only as a size. A seat
// outside the table, such as a watcher's -1, gets no hand at all. The moves on offer appear only
// for the seat whose turn it is.
wire::Object DominoRules::View(int seat, int64_t) const {
  static constexpr std::string_view kPhaseNames[] = {"play", "done", "over"};
  wire::Object v;
  v["st"] = kPhaseNames[static_cast<int>(phase_)];
  v["round"] = round_;
  v["teams"] = teams_ ? 1 : 0;
  v["draw"] = drawGame_ ? 1 : 0;
  v["target"] = target_;
  v["scores"] = dominoIntList(score_);
  wire::List line;
  line.reserve(line_.size());
  for (const domLine& d : line_)
    line.push_back(wire::List{d.t, d.l, d.r});
  v["line"] = std::move(line);
  v["root"] = rootAt_;
  v["le"] = leftEnd_;
  v["re"] = rightEnd_;
  v["turn"] = Turn();
  v["ts"] = turnStart_;
  v["dl"] = Deadline();
  v["bone"] = static_cast<int>(bone_.size());
  v["lead"] = mustLead_;
  wire::List counts, last, gone;
  for (int s = 0; s < n_; s++) {
    counts.push_back(static_cast<int>(hands_[s].size()));
    last.push_back(lastAct_[s]);
    gone.push_back(gone_[s] ? 1 : 0);
  }
  v["counts"] = std::move(counts);
  v["last"] = std::move(last);
  v["gone"] = std::move(gone);
  if (seat >= 0 && seat < n_) {
    v["me"] = dominoIntList(hands_[seat]);
    if (seat == Turn()) {
      wire::List playable;
      for (int tile : hands_[seat]) {
        if (const int fit = fits(tile); fit != 0) playable.push_back(wire::List{tile, fit});
      }
      v["play"] = std::move(playable);
      const bool drawable = canDraw(seat);
      v["canDraw"] = drawable ? 1 : 0;
      v["canPass"] = !canPlay(seat) && !drawable ? 1 : 0;
    }
  }
  // Holds every hand as it stood at the end of the last round, so those tiles are revealed only
  // once that round is over.
  if (lastRound_) v["res"] = *lastRound_;
  if (Over()) v["win"] = winner_;
  return v;
}

}  // namespace palimbrosa::games

/*
 * Runs the rounds of a rummy game as a small state machine: Draw and Play alternate while seats
 * take turns, Done waits for the next deal and Over is final. Act and Timeout both move a turn
 * forward through the same draw and discard steps, and an emptied hand or a stock that cannot be
 * refilled leads to endRound. Tick deals the next round once the pause has passed. Times come in
 * through the now arguments, so the caller has to drive Tick and Timeout.
 */
#include "games/rummy_rules.h"

#include <algorithm>

#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

constexpr int64_t kTurnMs = 60000;
// A seat marked gone still gets its turns, but they come due after this shorter wait.
constexpr int64_t kGoneTurnMs = 1500;
constexpr int64_t kBetweenRoundsMs = 8000;
constexpr int kMaxTurnovers = 2;
constexpr int kMaxMeldCards = 13;

bool holds(const std::vector<int>& hand, int card) {
  return std::find(hand.begin(), hand.end(), card) != hand.end();
}

// The card must be in the hand, since erasing the end iterator is undefined; callers check with
// holds first.
void remove(std::vector<int>& hand, int card) {
  hand.erase(std::find(hand.begin(), hand.end(), card));
}

wire::List listOf(const std::vector<int>& cards) {
  return wire::List(cards.begin(), cards.end());
}

}  // namespace

RummyRules::RummyRules(int seats, int target, Rand& rng, int64_t now)
    : n_(std::clamp(seats, 2, 4)),
      target_(std::clamp(target, 0, 1000)),
      rng_(rng),
      hands_(n_),
      score_(n_),
      gone_(n_),
      firstMeldTurn_(n_, -1),
      lastAct_(n_) {
  deal(now);
}

std::unique_ptr<RummyRules> NewRummy(int seats, int target, Rand& rng, int64_t now) {
  return std::make_unique<RummyRules>(seats, target, rng, now);
}

std::string_view RummyRules::Phase() const {
  switch (phase_) {
    case Stage::Draw:
      return "draw";
    case Stage::Play:
      return "play";
    case Stage::Done:
      return "done";
    case Stage::Over:
      return "over";
  }
  return "";
}

void RummyRules::deal(int64_t now) {
  round_++;
  // The first dealer is drawn at random; after that the deal moves on one seat a round.
  dealer_ = dealer_ < 0 ? rng_.NextIntN(n_) : (dealer_ + 1) % n_;
  const std::vector<int> deck = shuffled(rng_, kDeckSize);
  const int passes = n_ == 2 ? 10 : 7;
  size_t next = 0;
  for (auto& hand : hands_)
    hand.clear();
  for (int pass = 0; pass < passes; pass++) {
    // Counting from 1 gives the seat after the dealer the first card and the dealer the last of
    // each pass.
    for (int i = 1; i <= n_; i++)
      hands_[(dealer_ + i) % n_].push_back(deck[next++]);
  }
  // The stock's last card is its top, so the deck's next card is drawn first.
  stock_.assign(deck.rbegin(), deck.rend() - static_cast<std::ptrdiff_t>(next));
  discard_ = {stock_.back()};
  stock_.pop_back();
  melds_.clear();
  turnovers_ = 0;
  std::fill(firstMeldTurn_.begin(), firstMeldTurn_.end(), -1);
  std::fill(lastAct_.begin(), lastAct_.end(), "");
  turn_ = (dealer_ + 1) % n_;
  // Turn numbers run on across rounds and are never reset, so each turn of the game has its own.
  turnNo_++;
  tookDiscard_ = -1;
  phase_ = Stage::Draw;
  turnStart_ = now;
}

bool RummyRules::refill() {
  if (discard_.size() <= 1) return false;
  // Only a pile that could be turned over counts as a turnover; the third such attempt in a round
  // fails and the round ends without a winner.
  if (++turnovers_ > kMaxTurnovers) return false;
  // The pile is turned over under its top card: its bottom card becomes the stock's top.
  stock_.assign(discard_.rbegin() + 1, discard_.rend());
  // The stock must be filled before this erase. A pile of a, b, c, d with d on top gives a stock
  // of c, b, a, so a is drawn next, and d alone stays in the pile.
  discard_.erase(discard_.begin(), discard_.end() - 1);
  return true;
}

// Scores the round and picks the next stage. With w at -1 nobody scores and another round always
// follows, even at target 0.
void RummyRules::endRound(int w, int64_t now) {
  int pts = 0;
  bool doubled = false;
  if (w >= 0) {
    for (int s = 0; s < n_; s++) {
      if (s == w) continue;
      for (int c : hands_[s])
        pts += cardPoints(c);
    }
    // Holds when the winner's first meld or lay-off came in this same turn. If the others are left
    // with a king and a five, the 15 points become 30.
    doubled = firstMeldTurn_[w] == turnNo_;
    if (doubled) pts *= 2;
    score_[w] += pts;
  }
  wire::List hands;
  for (const auto& hand : hands_)
    hands.push_back(listOf(hand));
  lastRound_ = {{"w", w}, {"pts", pts}, {"rummy", doubled ? 1 : 0}, {"hands", std::move(hands)}};
  if (w >= 0 && (target_ == 0 || score_[w] >= target_)) {
    phase_ = Stage::Over;
    winner_ = w;
  } else {
    phase_ = Stage::Done;
    nextAt_ = now + kBetweenRoundsMs;
  }
}

// Returns an empty string for an action that was taken, else a short reason. The stage is judged
// before the seat, and a seat must draw exactly once before it may meld, lay off or discard.
std::string RummyRules::Act(int seat, const wire::Object& action, int64_t now) {
  if (!onTurn()) return "phase";
  if (seat != turn_) return "turn";
  const std::string kind = wire::OptString(&action, "k", "");
  if (phase_ == Stage::Draw) {
    if (kind != "draw") return "phase";
    return draw(seat, wire::OptString(&action, "from", "s") == "d", now);
  }
  if (kind == "draw") return "phase";
  if (kind == "meld") return meld(seat, action, now);
  if (kind == "lay") return lay(seat, action, now);
  if (kind == "discard") return discard(seat, action, now);
  return "kind";
}

std::string RummyRules::draw(int seat, bool fromDiscard, int64_t now) {
  std::vector<int>& hand = hands_[seat];
  if (fromDiscard) {
    if (discard_.empty()) return "illegal";
    hand.push_back(discard_.back());
    discard_.pop_back();
    // Remembered so that discard can refuse to put the same card straight back; a draw from the
    // stock leaves it at -1.
    tookDiscard_ = hand.back();
    lastAct_[seat] = "took";
  } else {
    // When the stock is empty and cannot be refilled, the draw still counts as taken: it ends the
    // round and no card changes hands.
    if (stock_.empty() && !refill()) {
      endRound(-1, now);
      return "";
    }
    hand.push_back(stock_.back());
    stock_.pop_back();
    lastAct_[seat] = "drew";
  }
  phase_ = Stage::Play;
  return "";
}

// Every check comes before the first change, so a refused meld leaves the hand and the table as
// they were.
std::string RummyRules::meld(int seat, const wire::Object& action, int64_t now) {
  std::vector<int>& hand = hands_[seat];
  const std::optional<std::vector<int>> cards =
      cardsFromJSON(wire::OptArray(&action, "c"), kMaxMeldCards);
  if (!cards) return "illegal";
  std::vector<int> sorted = *cards;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return "illegal";
  if (!std::all_of(cards->begin(), cards->end(), [&](int c) { return holds(hand, c); }))
    return "illegal";
  const MeldKind kindOf = meldKind(*cards);
  if (!kindOf.ok) return "illegal";
  RummyMeld m{kindOf.run, *cards, seat};
  sortMeld(m);
  melds_.push_back(std::move(m));
  for (int c : *cards)
    remove(hand, c);
  lastAct_[seat] = "meld";
  // Must come before wentOutIfEmpty: endRound compares the turn recorded here with the current one
  // to decide on doubling.
  firstMelded(seat);
  wentOutIfEmpty(seat, now);
  return "";
}

std::string RummyRules::lay(int seat, const wire::Object& action, int64_t now) {
  std::vector<int>& hand = hands_[seat];
  const int card = wire::OptInt(&action, "c", -1);
  // An index into melds_, which only grows during a round, so a meld keeps its index until the
  // next deal.
  const int m = wire::OptInt(&action, "m", -1);
  if (!holds(hand, card) || m < 0 || m >= static_cast<int>(melds_.size()) ||
      !fitsMeld(melds_[m], card))
    return "illegal";
  melds_[m].Cards.push_back(card);
  // The new card was appended at the end; without sorting, a card laid below a run would leave
  // fitsMeld with wrong ends for the next lay-off.
  sortMeld(melds_[m]);
  remove(hand, card);
  lastAct_[seat] = "lay";
  firstMelded(seat);
  wentOutIfEmpty(seat, now);
  return "";
}

std::string RummyRules::discard(int seat, const wire::Object& action, int64_t now) {
  std::vector<int>& hand = hands_[seat];
  const int card = wire::OptInt(&action, "c", -1);
  if (!holds(hand, card)) return "illegal";
  // The card just taken from the pile may go back only as the last card of the hand, which then
  // goes out.
  if (card == tookDiscard_ && hand.size() > 1) return "back";
  remove(hand, card);
  discard_.push_back(card);
  lastAct_[seat] = "discard";
  // The round ends before turnNo_ moves on, so a first meld and this last discard still count as
  // one turn for doubling.
  if (hand.empty()) {
    endRound(seat, now);
    return "";
  }
  turn_ = (turn_ + 1) % n_;
  turnNo_++;
  tookDiscard_ = -1;
  phase_ = Stage::Draw;
  // The clock restarts here and at a deal, not after a draw, so one deadline covers the whole
  // turn.
  turnStart_ = now;
  return "";
}

// Going out with the whole hand in one turn doubles the points: only a seat that had put no card
// on the table before that turn, neither a meld nor a lay-off, does.
void RummyRules::firstMelded(int seat) {
  // Only the first time is kept: a seat that melded in turn 5 and goes out in turn 9 is not
  // doubled.
  if (firstMeldTurn_[seat] < 0) firstMeldTurn_[seat] = turnNo_;
}

void RummyRules::wentOutIfEmpty(int seat, int64_t now) {
  if (hands_[seat].empty()) endRound(seat, now);
}

int64_t RummyRules::Deadline() const {
  if (!onTurn()) return 0;
  // gone_ is read at each call, so abandoning in mid-turn shortens the running deadline at once.
  return turnStart_ + (gone_[turn_] ? kGoneTurnMs : kTurnMs);
}

void RummyRules::Tick(int64_t now) {
  if (phase_ == Stage::Done && now >= nextAt_) deal(now);
}

// Plays the rest of the turn for the seat, without looking at the deadline itself; the caller
// decides when it is due.
void RummyRules::Timeout(int64_t now) {
  if (!onTurn()) return;
  const int seat = turn_;
  if (phase_ == Stage::Draw) {
    draw(seat, false, now);
    // The draw may have ended the round for want of stock, and then there is nothing to discard.
    if (phase_ != Stage::Play || turn_ != seat) return;
  }
  // The costliest card, the higher run value among equal points, the earlier among equals; the
  // card just taken from the pile only when it is the last one.
  const std::vector<int>& hand = hands_[seat];
  int pick = -1;
  for (int c : hand) {
    // Skips at most one card, and only when others remain, so pick ends up a real card. Between a
    // king and a queen, both 10 points, the king goes.
    if (c == tookDiscard_ && hand.size() > 1) continue;
    if (pick < 0 || cardPoints(c) > cardPoints(pick) ||
        (cardPoints(c) == cardPoints(pick) && runValue(c) > runValue(pick)))
      pick = c;
  }
  discard(seat, {{"k", "discard"}, {"c", pick}}, now);
}

void RummyRules::Abandon(int seat, int64_t) {
  // Nothing here clears the mark: the seat keeps its hand and score and is still dealt in.
  if (seat >= 0 && seat < n_) gone_[seat] = true;
}

// Shows a seat its own cards and only the number of cards in the other hands and the stock. All
// hands appear under "res" once a round has ended, and stay there until the next result replaces
// them.
wire::Object RummyRules::View(int seat, int64_t) const {
  wire::Object v;
  v["st"] = Phase();
  v["round"] = round_;
  v["dealer"] = dealer_;
  v["turn"] = Turn();
  v["ts"] = turnStart_;
  v["dl"] = Deadline();
  v["stock"] = static_cast<int64_t>(stock_.size());
  v["disc"] = discard_.empty() ? -1 : discard_.back();
  v["discN"] = static_cast<int64_t>(discard_.size());
  v["target"] = target_;
  wire::List melds;
  for (const RummyMeld& m : melds_)
    melds.push_back(wire::Object{{"r", m.Run ? 1 : 0}, {"c", listOf(m.Cards)}, {"o", m.Owner}});
  v["melds"] = std::move(melds);
  wire::List counts, scores, last, gone;
  for (int s = 0; s < n_; s++) {
    counts.push_back(static_cast<int64_t>(hands_[s].size()));
    scores.push_back(score_[s]);
    last.push_back(lastAct_[s]);
    gone.push_back(gone_[s] ? 1 : 0);
  }
  v["counts"] = std::move(counts);
  v["scores"] = std::move(scores);
  v["last"] = std::move(last);
  v["gone"] = std::move(gone);
  if (seat >= 0 && seat < n_) {
    v["me"] = listOf(hands_[seat]);
    // Turn() is -1 between rounds, which matches no seat, so the taken card is told only to the
    // seat on turn.
    if (seat == Turn()) v["took"] = tookDiscard_;
  }
  if (!lastRound_.empty()) v["res"] = lastRound_;
  if (phase_ == Stage::Over) v["win"] = winner_;
  return v;
}

std::string RummyRules::Outcome() const {
  if (phase_ != Stage::Over) return "";
  return "rummy: seat " + std::to_string(winner_) + " won after " + std::to_string(round_) +
         " round(s)";
}

}  // namespace palimbrosa::games

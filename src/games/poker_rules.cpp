/*
 * Runs a hold'em game for two to five seats, from the first blinds until one seat has the chips or
 * the game is stopped. startHand deals, Act applies the choice of the seat in toAct_, and
 * afterAction passes the turn, closes the street or ends the hand. The phase goes from kPlay,
 * through kRun when too few seats can still bet, to kDone, then to a new hand or kOver. Tick
 * drives only kRun and kDone, so the caller must watch Deadline and call Timeout itself. bet_
 * holds a seat's chips for the street and contrib_ those for the hand; put raises both together.
 */
#include "games/poker_rules.h"

#include <algorithm>
#include <numeric>

#include "games/cards.h"
#include "games/poker_hands.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

constexpr int kPokerMaxSeats = 5;
constexpr int64_t kPokerTurnMs = 30'000;
// Each street of a run-out, and the showdown after the river, comes this long after the last.
constexpr int64_t kPokerStreetMs = 1'400;
constexpr int64_t kPokerUncontestedPauseMs = 4'500;
constexpr int64_t kPokerShowdownPauseMs = 7'500;
// The blinds stop doubling once the big blind has reached this.
constexpr int64_t kPokerBlindCap = 1'000'000;

// A category of -1 marks a pot won without comparing hands.
wire::Object pokerPotRecord(int64_t amt, const std::vector<int>& winners, int category) {
  wire::Object record;
  record["amt"] = amt;
  record["w"] = wire::List(winners.begin(), winners.end());
  record["h"] = category;
  return record;
}

}  // namespace

// Seats, stack and blind interval are clamped rather than refused, and the first hand is dealt
// before the constructor returns. n_ must be declared ahead of the vectors it sizes, since members
// are initialised in declaration order.
PokerRules::PokerRules(int seats, int64_t stack, int upEvery, Rand& rng, int64_t now)
    : n_(std::clamp(seats, 2, kPokerMaxSeats)),
      rng_(rng),
      stack_(static_cast<size_t>(n_), std::clamp<int64_t>(stack, 100, 100'000)),
      gone_(static_cast<size_t>(n_), false),
      upEvery_(std::clamp(upEvery, 0, 100)),
      hole_(static_cast<size_t>(n_), {-1, -1}),
      inHand_(static_cast<size_t>(n_), false),
      folded_(static_cast<size_t>(n_), true),
      allIn_(static_cast<size_t>(n_), false),
      shown_(static_cast<size_t>(n_), false),
      bet_(static_cast<size_t>(n_), 0),
      contrib_(static_cast<size_t>(n_), 0),
      acted_(static_cast<size_t>(n_), -1),
      lastAct_(static_cast<size_t>(n_)),
      handValue_(static_cast<size_t>(n_), -1) {
  // A stack of 1000 gives blinds of 10 and 20. The smallest stack, 100, gives 1 and 2, so the
  // small blind is never zero.
  bb_ = std::max<int64_t>(2, stack_[0] / 50);
  sb_ = bb_ / 2;
  startHand(now);
}

std::unique_ptr<PokerRules> NewPoker(int seats, int64_t stack, int upEvery, Rand& rng,
                                     int64_t now) {
  return std::make_unique<PokerRules>(seats, stack, upEvery, rng, now);
}

int PokerRules::liveCount() const {
  int count = 0;
  for (int s = 0; s < n_; ++s)
    count += live(s) ? 1 : 0;
  return count;
}

// The search starts one past seat and tries seat itself last, so nextLive(n_ - 1) finds the lowest
// live seat. With no live seat it returns its argument.
int PokerRules::nextLive(int seat) const {
  for (int k = 1; k <= n_; ++k) {
    const int s = (seat + k) % n_;
    if (live(s)) return s;
  }
  return seat;
}

int PokerRules::canBetCount() const {
  int count = 0;
  for (int s = 0; s < n_; ++s)
    count += canBet(s) ? 1 : 0;
  return count;
}

// All-in seats count here although they can no longer bet.
int PokerRules::contenders() const {
  int count = 0;
  for (int s = 0; s < n_; ++s)
    count += inHand_[s] && !folded_[s] ? 1 : 0;
  return count;
}

// Equal stacks go to the lowest seat; -1 means the filter took none.
template <typename Filter>
int PokerRules::richest(Filter takes) const {
  int best = -1;
  for (int s = 0; s < n_; ++s) {
    if (takes(s) && (best < 0 || stack_[s] > stack_[best])) best = s;
  }
  return best;
}

void PokerRules::startHand(int64_t now) {
  const int liveSeats = liveCount();
  // Returning here, before the reset below, leaves the last hand's cards and results in place for
  // View.
  if (liveSeats < 2) {
    phase_ = kOver;
    toAct_ = -1;
    winner_ = liveSeats == 1 ? nextLive(n_ - 1) : richest([](int) { return true; });
    return;
  }
  ++handNo_;
  // With upEvery_ 10 the blinds double for hands 11, 21 and so on. The cap is tested before
  // doubling, so a big blind of 2000 climbs to 1,024,000 and stays there.
  if (upEvery_ > 0 && handNo_ > 1 && (handNo_ - 1) % upEvery_ == 0 && bb_ < kPokerBlindCap) {
    sb_ *= 2;
    bb_ *= 2;
  }
  if (button_ < 0) {
    // The first button is drawn among the live seats in seat order.
    int pick = rng_.NextIntN(liveSeats);
    button_ = nextLive(n_ - 1);
    while (pick-- > 0)
      button_ = nextLive(button_);
  } else {
    button_ = nextLive(button_);
  }
  deck_ = shuffled(rng_, kDeckSize);
  deckPos_ = 0;
  boardN_ = 0;
  results_.clear();
  // A seat not dealt in is marked folded, which keeps it out of the pots and the showdown. In
  // acted_, -1 means no action yet on this street.
  for (int s = 0; s < n_; ++s) {
    inHand_[s] = live(s);
    folded_[s] = !inHand_[s];
    allIn_[s] = false;
    shown_[s] = false;
    bet_[s] = 0;
    contrib_[s] = 0;
    acted_[s] = -1;
    lastAct_[s] = "";
    handValue_[s] = -1;
    hole_[s] = {-1, -1};
  }
  // Heads-up the button posts the small blind, so it acts first before the flop and last after.
  const int sbSeat = liveSeats == 2 ? button_ : nextLive(button_);
  const int bbSeat = nextLive(sbSeat);
  put(sbSeat, sb_);
  lastAct_[sbSeat] = "sb";
  put(bbSeat, bb_);
  lastAct_[bbSeat] = "bb";
  // A short blind posts what it has; callers still owe the full blind.
  currentBet_ = bb_;
  minRaise_ = bb_;
  // Cards go round one at a time from the seat after the button, two rounds in all.
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 1; k <= n_; ++k) {
      const int s = (button_ + k) % n_;
      if (inHand_[s]) hole_[s][pass] = deck_[deckPos_++];
    }
  }
  street_ = 0;
  phase_ = kPlay;
  // Starting after the big blind leaves that seat for last. -1 means the blinds already left
  // nobody with a choice, and the street closes at once.
  toAct_ = needsToAct(bbSeat);
  turnStart_ = now;
  deadline_ = now + kPokerTurnMs;
  if (toAct_ < 0) endStreet(now);
}

// Takes at most what the seat has, so a short blind or call becomes an all-in instead of a
// negative stack.
void PokerRules::put(int seat, int64_t amount) {
  const int64_t moved = std::min(amount, stack_[seat]);
  if (moved <= 0) return;
  if (moved == stack_[seat]) allIn_[seat] = true;
  stack_[seat] -= moved;
  bet_[seat] += moved;
  contrib_[seat] += moved;
}

// Finds the next seat that owes chips or has not acted, trying s itself last; -1 means the betting
// round is finished. Returning -1 early skips nobody: with fewer than two seats able to bet, c is
// the only one.
int PokerRules::needsToAct(int s) const {
  for (int k = 1; k <= n_; ++k) {
    const int c = (s + k) % n_;
    if (!canBet(c)) continue;
    if (bet_[c] < currentBet_) return c;
    // Owing nothing, a seat that has not acted still gets its turn (the big blind's option, the
    // first seat of a street), unless nobody is left to bet against.
    if (acted_[c] == -1) return canBetCount() >= 2 ? c : -1;
  }
  return -1;
}

// The seat must have more than the call costs and a rival who can still bet. Say a full raise is
// 100 and a seat acted at 100: an all-in to 150 leaves it only call or fold, but a second one to
// 210 adds up to 110 and lets it raise again.
bool PokerRules::canRaise(int seat) const {
  if (!canBet(seat) || stack_[seat] <= currentBet_ - bet_[seat] || canBetCount() < 2) return false;
  // A short all-in raise does not reopen the betting for the seats that already acted: they may
  // raise again only once the raises since their action add up to a full one.
  return acted_[seat] == -1 || currentBet_ - acted_[seat] >= minRaise_;
}

// Returns an empty string when the action is taken, otherwise a word for the refusal. Each refusal
// comes before the first change, so a refused action leaves the hand as it was.
std::string PokerRules::Act(int seat, const wire::Object& action, int64_t now) {
  if (phase_ != kPlay) return "phase";
  if (seat < 0 || seat >= n_) return "seat";
  if (seat != toAct_) return "turn";
  const std::string kind = wire::OptString(&action, "k", "");
  const int64_t owed = currentBet_ - bet_[seat];
  if (kind == "call") {
    if (owed <= 0) return "illegal";
    // A stack smaller than the debt calls for what it has.
    const int64_t takes = std::min(owed, stack_[seat]);
    // A call sent against a bet that has risen since is not what the caller agreed to.
    if (wire::Has(&action, "amt") && wire::OptInt64(&action, "amt", -1) != takes) return "stale";
    put(seat, takes);
    acted_[seat] = currentBet_;
    lastAct_[seat] = allIn_[seat] ? "allin" : "call";
  } else if (kind == "fold") {
    folded_[seat] = true;
    lastAct_[seat] = "fold";
  } else if (kind == "check") {
    if (owed > 0) return "illegal";
    // On a street without a bet this stores 0, which still differs from the -1 of a seat yet to
    // act.
    acted_[seat] = currentBet_;
    lastAct_[seat] = "check";
  } else if (kind == "raise") {
    if (!canRaise(seat)) return "illegal";
    // "to" is the seat's total for the street, not the amount added. With a bet of 40 and a
    // minimum raise of 20, 60 is allowed, while 50 is allowed only if it is everything the seat
    // has.
    const int64_t to = wire::OptInt64(&action, "to", -1);
    const int64_t everything = bet_[seat] + stack_[seat];
    if (to <= currentBet_ || to > everything) return "illegal";
    const bool isShort = to - currentBet_ < minRaise_;
    if (isShort && to != everything) return "illegal";
    const bool opens = currentBet_ == 0;
    put(seat, to - bet_[seat]);
    // Must run before currentBet_ changes. A raise from 40 to 100 sets the minimum to 60, so the
    // next full raise goes to at least 160; a short all-in leaves the minimum alone.
    if (!isShort) minRaise_ = to - currentBet_;
    currentBet_ = to;
    acted_[seat] = to;
    lastAct_[seat] = allIn_[seat] ? "allin" : opens ? "bet" : "raise";
  } else {
    return "kind";
  }
  afterAction(seat, now);
  return "";
}

// The contenders are counted first, because a lone remaining seat wins at once even if it still
// owes chips.
void PokerRules::afterAction(int seat, int64_t now) {
  if (contenders() < 2) {
    winUncontested(now);
    return;
  }
  const int next = needsToAct(seat);
  if (next < 0) {
    endStreet(now);
    return;
  }
  toAct_ = next;
  turnStart_ = now;
  deadline_ = now + kPokerTurnMs;
}

// Gives back what nobody matched: bets of 500, 200 and 200 return 300 to the first seat, which is
// then no longer all in. It must run before bet_ is cleared. Once the bets are zero a second call
// does nothing, so endStreet and winUncontested may both make it.
void PokerRules::returnUncalled() {
  int top = 0;
  for (int s = 1; s < n_; ++s) {
    if (bet_[s] > bet_[top]) top = s;
  }
  int64_t second = 0;
  for (int s = 0; s < n_; ++s) {
    if (s != top) second = std::max(second, bet_[s]);
  }
  const int64_t back = bet_[top] - second;
  if (back <= 0) return;
  stack_[top] += back;
  bet_[top] -= back;
  contrib_[top] -= back;
  if (allIn_[top] && stack_[top] > 0) allIn_[top] = false;
}

void PokerRules::endStreet(int64_t now) {
  returnUncalled();
  std::fill(bet_.begin(), bet_.end(), 0);
  std::fill(acted_.begin(), acted_.end(), -1);
  currentBet_ = 0;
  minRaise_ = bb_;
  if (contenders() < 2) {
    winUncontested(now);
    return;
  }
  if (street_ == 3) {
    showdown(now);
    return;
  }
  dealStreet();
  // Seats that folded or are all in keep their last action on show; the others start the street
  // blank.
  for (int s = 0; s < n_; ++s) {
    if (canBet(s)) lastAct_[s] = "";
  }
  // With no more betting possible the rest of the board is dealt on a timer. If the chips go in
  // before the flop at time T, the flop comes at T, then the turn, the river and the showdown 1400
  // ms apart, given prompt ticks.
  if (canBetCount() < 2) {
    phase_ = kRun;
    toAct_ = -1;
    nextAt_ = now + kPokerStreetMs;
    return;
  }
  // The seat after the button opens and the button comes last.
  toAct_ = needsToAct(button_);
  turnStart_ = now;
  deadline_ = now + kPokerTurnMs;
  if (toAct_ < 0) endStreet(now);
}

// With two seats four cards are gone, so index 4 is burnt and 5 to 7 are the flop, 9 is the turn
// and 11 the river. WholeBoard repeats this pattern and must change with it.
void PokerRules::dealStreet() {
  ++street_;
  ++deckPos_;  // the burn
  const int cards = street_ == 1 ? 3 : 1;
  for (int i = 0; i < cards; ++i)
    board_[boardN_++] = deck_[deckPos_++];
}

// Takes one step per call however late it comes, and times the next from now, so a late tick
// delays the rest instead of rushing them.
void PokerRules::Tick(int64_t now) {
  if (phase_ == kRun && now >= nextAt_) {
    if (street_ == 3) {
      showdown(now);
    } else {
      dealStreet();
      nextAt_ = now + kPokerStreetMs;
    }
  } else if (phase_ == kDone && now >= nextAt_) {
    startHand(now);
  }
}

// Needs at least one seat still in the hand, or the search for the winner would not stop. The
// uncalled part goes back first so that the recorded pot holds only matched chips. shown_ stays
// false, so the winner's cards remain hidden from the others.
void PokerRules::winUncontested(int64_t now) {
  returnUncalled();
  int winner = 0;
  while (!inHand_[winner] || folded_[winner])
    ++winner;
  const int64_t pot = std::accumulate(contrib_.begin(), contrib_.end(), int64_t{0});
  stack_[winner] += pot;
  results_.push_back(pokerPotRecord(pot, {winner}, -1));
  endHand(now, kPokerUncontestedPauseMs);
}

// All five board cards must be out; both callers get here only on street 3. Folded seats keep a
// hand value of -1.
void PokerRules::showdown(int64_t now) {
  for (int s = 0; s < n_; ++s) {
    if (!inHand_[s] || folded_[s]) continue;
    const std::array<int, 7> cards = {hole_[s][0], hole_[s][1], board_[0], board_[1],
                                      board_[2],   board_[3],   board_[4]};
    handValue_[s] = handBest(cards);
    shown_[s] = true;
  }
  const std::vector<int64_t> won =
      pokerSettle(n_, contrib_, folded_, button_, results_, handValue_);
  for (int s = 0; s < n_; ++s)
    stack_[s] += won[s];
  endHand(now, kPokerShowdownPauseMs);
}

// Call it after the pot is paid out: it clears contrib_, and the pause depends on how many seats
// are still live.
void PokerRules::endHand(int64_t now, int64_t pause) {
  std::fill(bet_.begin(), bet_.end(), 0);
  std::fill(contrib_.begin(), contrib_.end(), 0);
  toAct_ = -1;
  deadline_ = 0;
  phase_ = kDone;
  // The game's last hand gives way sooner.
  nextAt_ = now + (liveCount() >= 2 ? pause : pause / 2);
}

// Splits the chips into a main pot and side pots, one for each different amount put in by a seat
// that has not folded. If the seats put in 50, 200 and 200 and a folded one 20, the levels are 50
// and 200: the first pot is 50 + 50 + 50 + 20 = 170, the second 150 + 150 = 300. Folded chips
// swell a pot but cannot win it.
std::vector<int64_t> pokerSettle(int n, std::span<const int64_t> contrib,
                                 const std::vector<bool>& folded, int button, wire::List& records,
                                 std::span<const int> handValue) {
  std::vector<int64_t> won(static_cast<size_t>(n), 0);
  std::vector<int64_t> levels;
  for (int s = 0; s < n; ++s) {
    if (!folded[s] && contrib[s] > 0) levels.push_back(contrib[s]);
  }
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  const int afterButton = (button % n + n) % n + 1;
  int64_t previous = 0;
  std::vector<int> winners;
  for (const int64_t level : levels) {
    int64_t pot = 0;
    int best = -1;
    for (int s = 0; s < n; ++s) {
      pot += std::max<int64_t>(0, std::min(contrib[s], level) - previous);
      if (!folded[s] && contrib[s] >= level) best = std::max(best, handValue[s]);
    }
    winners.clear();
    // Winners are listed from the seat after the button, and the division below hands odd chips
    // out in that order: 101 between two gives 51 and 50.
    for (int k = 0; k < n; ++k) {
      const int s = (afterButton + k) % n;
      if (!folded[s] && contrib[s] >= level && handValue[s] == best) winners.push_back(s);
    }
    if (pot > 0 && !winners.empty()) {
      const auto k = static_cast<int64_t>(winners.size());
      for (size_t i = 0; i < winners.size(); ++i)
        won[winners[i]] += pot / k + (static_cast<int64_t>(i) < pot % k ? 1 : 0);
      records.push_back(pokerPotRecord(pot, winners, handCategory(best)));
    }
    previous = level;
  }
  // Chips above the highest level were matched by no seat still in, so they go back to whoever put
  // them in.
  for (int s = 0; s < n; ++s) {
    if (contrib[s] > previous) won[s] += contrib[s] - previous;
  }
  return won;
}

// Does not look at the clock: the caller decides that the time is up. The forced move goes through
// Act like a chosen one.
void PokerRules::Timeout(int64_t now) {
  if (phase_ != kPlay || toAct_ < 0) return;
  wire::Object forced;
  forced["k"] = currentBet_ - bet_[toAct_] <= 0 ? "check" : "fold";
  Act(toAct_, forced, now);
}

void PokerRules::Abandon(int seat, int64_t now) {
  if (seat < 0 || seat >= n_ || gone_[seat]) return;
  gone_[seat] = true;
  // Outside a betting round the seat keeps its place in this hand (an all-in seat may still win
  // the run-out) and is simply not dealt in again.
  if (phase_ != kPlay || !inHand_[seat] || folded_[seat]) return;
  folded_[seat] = true;
  lastAct_[seat] = "fold";
  // If the turn was on this seat it has to move on. Otherwise the seat to act keeps its turn,
  // unless only one contender is left.
  if (seat == toAct_) {
    afterAction(seat, now);
  } else if (contenders() <= 1) {
    winUncontested(now);
  }
}

// Picks the largest stack among the seats not gone, or among all seats when every one has left. A
// game already over keeps its winner.
void PokerRules::EndNow() {
  if (phase_ == kOver) return;
  phase_ = kOver;
  toAct_ = -1;
  const bool anySeated = std::find(gone_.begin(), gone_.end(), false) != gone_.end();
  winner_ = richest([&](int s) { return !anySeated || !gone_[s]; });
}

int64_t PokerRules::Deadline() const {
  return phase_ == kPlay && toAct_ >= 0 ? deadline_ : 0;
}

int64_t PokerRules::NextAt() const {
  return phase_ == kRun || phase_ == kDone ? nextAt_ : 0;
}

// Returns the cards no matter who may see them, unlike View, so the result must not reach another
// player's screen.
std::array<int, 2> PokerRules::Hole(int seat) const {
  if (seat < 0 || seat >= n_) return {-1, -1};
  return hole_[seat];
}

// Looks ahead in the deck to the board as it will end, without moving deckPos_. Before the flop
// with two seats it skips index 4, takes 5 to 7, then 9 and 11.
std::vector<int> PokerRules::WholeBoard() const {
  std::vector<int> cards(board_.begin(), board_.begin() + boardN_);
  int at = deckPos_;
  while (cards.size() < board_.size()) {
    ++at;  // the burn
    const size_t take = cards.empty() ? 3 : 1;
    for (size_t i = 0; i < take; ++i) {
      if (at >= static_cast<int>(deck_.size())) return cards;
      cards.push_back(deck_[at++]);
    }
  }
  return cards;
}

std::string PokerRules::Outcome() const {
  if (!Over()) return "";
  return "poker: seat " + std::to_string(winner_) + " won every chip after " +
         std::to_string(handNo_) + " hand(s)";
}

// Offers what Act will accept: "call" is the amount it expects in "amt". When the seat cannot
// afford a full raise, rmin falls to everything it has: with a bet of 40, a minimum raise of 20
// and 50 in all, rmin and rmax are both 50.
wire::Object PokerRules::options(int seat) const {
  const int64_t owed = currentBet_ - bet_[seat];
  const int64_t everything = bet_[seat] + stack_[seat];
  wire::Object opt;
  opt["call"] = std::min(std::max<int64_t>(0, owed), stack_[seat]);
  opt["chk"] = owed < 1 ? 1 : 0;
  const bool raise = canRaise(seat);
  opt["raise"] = raise ? 1 : 0;
  if (raise) {
    opt["rmin"] = std::min(currentBet_ + minRaise_, everything);
    opt["rmax"] = everything;
  }
  return opt;
}

wire::Object PokerRules::View(int seat, int64_t) const {
  // A seat number outside the table becomes -1, a watcher who gets no options and sees hole cards
  // only after a showdown.
  const int viewer = seat >= 0 && seat < n_ ? seat : -1;
  wire::Object v;
  v["st"] = phase_;
  v["hand"] = handNo_;
  v["btn"] = button_;
  v["sb"] = sb_;
  v["bb"] = bb_;
  v["street"] = street_;
  v["board"] = wire::List(board_.begin(), board_.begin() + boardN_);
  // Includes the bets of the current street. After the hand it is 0, and the amounts won are in
  // "res".
  v["pot"] = std::accumulate(contrib_.begin(), contrib_.end(), int64_t{0});
  wire::List seats;
  seats.reserve(static_cast<size_t>(n_));
  for (int s = 0; s < n_; ++s) {
    wire::Object o;
    o["stack"] = stack_[s];
    o["bet"] = bet_[s];
    o["in"] = inHand_[s] ? 1 : 0;
    o["fold"] = folded_[s] ? 1 : 0;
    o["allin"] = allIn_[s] ? 1 : 0;
    o["gone"] = gone_[s] ? 1 : 0;
    o["act"] = lastAct_[s];
    // Other seats' cards show only after a showdown; a folded viewer still sees its own.
    if (inHand_[s] && hole_[s][0] >= 0 && (shown_[s] || s == viewer))
      o["cards"] = wire::List{hole_[s][0], hole_[s][1]};
    if (shown_[s] && handValue_[s] >= 0) o["hv"] = handCategory(handValue_[s]);
    seats.emplace_back(std::move(o));
  }
  v["seats"] = std::move(seats);
  const bool play = phase_ == kPlay;
  v["toAct"] = play ? toAct_ : -1;
  v["ts"] = turnStart_;
  v["dl"] = Deadline();
  v["cur"] = currentBet_;
  if (play && viewer >= 0 && viewer == toAct_) v["opt"] = options(viewer);
  if (!results_.empty()) v["res"] = results_;
  if (phase_ == kOver) v["win"] = winner_;
  return v;
}

}  // namespace palimbrosa::games

/*
 * Picks a poker action for a computer player from its seat's view and returns it as a wire object.
 * botPoker reads its cards, the board and the chips, has equity estimate its share of the pot by
 * random deals, blurs that by level and weighs it against the price of calling. pokerGod also gets
 * the hole pairs and the full board, so it compares final hands instead of estimating. raiseTo
 * sizes botPoker's raises and pokerGod's bluffs. Either player returns nothing when the view lacks
 * what it needs. Both draw from the caller's rng, so an added or moved draw shifts the later ones.
 */
#include "games/poker_bots.h"

#include <algorithm>
#include <vector>

#include "games/cards.h"
#include "games/poker_hands.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

// With 8 opponents and an empty board a trial takes 2 * 8 + 5 = 21 cards, well within the 50 left
// unseen.
constexpr int kPokerMaxOpponents = 8;
constexpr int kPokerTopLevel = 10;

int pokerStyle(const Bot* bot) {
  return bot == nullptr ? 0 : bot->Style;
}

// The level row, L being the level capped at 10 (ZEBO without its map plays as the top bot).
struct PokerLevel {
  int trials;
  double noise;
  double bluff;
  double slack;
};

// Level 1 gives 62 trials, noise 1.124, bluff 0.02 and slack 0.144; level 10 gives 260 trials,
// noise 0.08, bluff 0.08 and slack 0. The cap keeps higher levels from adding trials.
PokerLevel pokerLevel(int level) {
  const int l = std::min(level, kPokerTopLevel);
  return {40 + 22 * l, std::max(0.08, 1.24 - 0.116 * l), l <= 3 ? 0.02 : l <= 6 ? 0.05 : 0.08,
          std::max(0.0, 0.16 - 0.016 * l)};
}

bool pokerCard(int c) {
  return c >= 0 && c < kDeckSize;
}

// An entry that cannot be read becomes -1 and fails the range check, so a returned pair can index
// a 52-card table.
std::optional<std::array<int, 2>> pokerPair(const wire::Value* v) {
  const wire::List* l = v == nullptr ? nullptr : v->ifList();
  if (l == nullptr || l->size() != 2) return std::nullopt;
  const std::array<int, 2> p{wire::ArrInt(*l, 0, -1), wire::ArrInt(*l, 1, -1)};
  if (!pokerCard(p[0]) || !pokerCard(p[1]) || p[0] == p[1]) return std::nullopt;
  return p;
}

const wire::Value* pokerField(const wire::Object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

// An unreadable board counts as an empty one, so the seat then plays as before the flop.
std::vector<int> pokerBoard(const wire::Object& view) {
  return cardsFromJSON(wire::OptArray(&view, "board"), 5).value_or(std::vector<int>{});
}

// What the seat's options and the table say about the chips, read as both players read them.
struct PokerChips {
  int64_t call, pot, bb, cur, stack, bet, rmin, rmax;
  bool chk, canRaise;
};

// The big blind is forced to at least 1 because raise targets are divided by it. A raise counts as
// possible only with a usable range, 0 < rmin <= rmax, whatever the raise flag says.
PokerChips pokerChips(const wire::Object& view, const wire::Object* opt, const wire::Object* me) {
  PokerChips t{};
  t.call = wire::OptInt64(opt, "call", 0);
  t.pot = wire::OptInt64(&view, "pot", 0);
  t.bb = wire::OptInt64(&view, "bb", 1);
  if (t.bb <= 0) t.bb = 1;
  t.cur = wire::OptInt64(&view, "cur", 0);
  t.stack = wire::OptInt64(me, "stack", 0);
  t.bet = wire::OptInt64(me, "bet", 0);
  t.chk = wire::OptInt(opt, "chk", 0) == 1;
  t.rmin = wire::OptInt64(opt, "rmin", 0);
  t.rmax = wire::OptInt64(opt, "rmax", 0);
  t.canRaise = wire::OptInt(opt, "raise", 0) == 1 && t.rmin > 0 && t.rmax >= t.rmin;
  return t;
}

wire::Object pokerAct(std::string_view k) {
  return wire::Object{{"k", k}};
}
wire::Object pokerCall(int64_t amt) {
  return wire::Object{{"k", "call"}, {"amt", amt}};
}
wire::Object pokerRaise(int64_t to) {
  return wire::Object{{"k", "raise"}, {"to", to}};
}

}  // namespace

double equity(std::array<int, 2> hole, std::span<const int> board, int opponents, int trials,
              Rand& rng) {
  std::array<bool, kDeckSize> seen{};
  // The range check comes before the index, so a card outside the deck marks nothing.
  for (int c : hole)
    if (pokerCard(c)) seen[c] = true;
  for (int c : board)
    if (pokerCard(c)) seen[c] = true;
  std::array<int, kDeckSize> unseen{};
  int u = 0;
  for (int c = 0; c < kDeckSize; ++c)
    if (!seen[c]) unseen[u++] = c;
  const int boardN = static_cast<int>(std::min<size_t>(board.size(), 5));
  const int opp = std::clamp(opponents, 1, kPokerMaxOpponents);
  // Each trial's front holds the opponents' pairs first and the missing board cards after them.
  // With two opponents on the flop, need is 6: slots 0 to 3 are the pairs, 4 and 5 the turn and
  // river.
  const int need = 2 * opp + 5 - boardN;
  if (u < need || trials < 1) return 0.5;

  std::array<int, 7> mine{hole[0], hole[1]};
  std::array<int, 7> theirs{};
  std::copy_n(board.begin(), boardN, mine.begin() + 2);
  double sum = 0;
  for (int trial = 0; trial < trials; ++trial) {
    // A partial Fisher-Yates shuffle: slot j swaps with a random slot from j on, so no card is
    // dealt twice in a trial.
    for (int j = 0; j < need; ++j)
      std::swap(unseen[j], unseen[j + rng.NextIntN(u - j)]);
    for (int k = boardN; k < 5; ++k)
      mine[2 + k] = unseen[2 * opp + k - boardN];
    const int my = handBest(mine);
    // The completed board is shared, so only the first two cards change from one opponent to the
    // next.
    std::copy(mine.begin() + 2, mine.end(), theirs.begin() + 2);
    int best = -1;
    int ties = 0;
    for (int k = 0; k < opp; ++k) {
      theirs[0] = unseen[2 * k];
      theirs[1] = unseen[2 * k + 1];
      const int v = handBest(theirs);
      if (v > best) {
        best = v;
        ties = 1;
      } else if (v == best) {
        ++ties;
      }
    }
    if (my > best) {
      sum += 1;
    } else if (my == best) {
      // A tie for best splits the pot with the tied opponents: one gives 1/2, two give 1/3.
      sum += 1.0 / (ties + 1);
    }
  }
  return sum / trials;
}

int64_t raiseTo(int64_t cur, int64_t pot, int64_t bb, int64_t rmin, int64_t rmax, int64_t chips,
                const Bot* bot, Rand& rng) {
  if (bb <= 0) bb = 1;
  // With style 0 and a draw of 0.5 the share is 0.625. A pot of 300 then gives a size of 187, and
  // on top of cur 40 with a big blind of 20 the sum 227 rounds up to 240. If chips were 390, 240
  // would pass 60 % of them (234) and the answer would be rmax.
  const double share = 0.5 + 0.2 * pokerStyle(bot) + 0.25 * rng.NextDouble();
  const int64_t size = std::max(static_cast<int64_t>(static_cast<double>(pot) * share), bb);
  const int64_t target = std::max((cur + size + bb - 1) / bb * bb, rmin);
  if (target > rmax || static_cast<double>(target) > 0.6 * static_cast<double>(chips)) return rmax;
  return target;
}

std::optional<std::array<int, 2>> holeAt(const wire::List* list, int seat) {
  if (list == nullptr || seat < 0 || static_cast<size_t>(seat) >= list->size()) return std::nullopt;
  return pokerPair(&(*list)[static_cast<size_t>(seat)]);
}

// Without "opt" the seat has nothing to decide, and without its own two cards there is nothing to
// estimate; both give no action.
std::optional<wire::Object> botPoker(const wire::Object& view, int seat, const Bot* bot,
                                     Rand& rng) {
  const wire::Object* opt = wire::OptObject(&view, "opt");
  const wire::List* seats = wire::OptArray(&view, "seats");
  if (opt == nullptr || seats == nullptr) return std::nullopt;
  const wire::Object* me = seat >= 0 ? wire::ArrObject(*seats, seat) : nullptr;
  if (me == nullptr) return std::nullopt;
  const auto hole = pokerPair(pokerField(me, "cards"));
  if (!hole) return std::nullopt;
  const std::vector<int> board = pokerBoard(view);

  int opponents = 0;
  for (size_t s = 0; s < seats->size(); ++s) {
    const wire::Object* o = wire::ArrObject(*seats, static_cast<int64_t>(s));
    if (o == nullptr || static_cast<int>(s) == seat) continue;
    if (wire::OptInt(o, "in", 0) == 1 && wire::OptInt(o, "fold", 0) == 0 &&
        wire::OptInt(o, "gone", 0) == 0) {
      ++opponents;
    }
  }
  if (opponents == 0) opponents = 1;

  const PokerLevel lv = pokerLevel(botLevel(bot));
  const int style = pokerStyle(bot);
  const PokerChips t = pokerChips(view, opt, me);

  const double eq = equity(*hole, board, opponents, lv.trials, rng);
  const double u = rng.NextDouble();
  bool bluff = false;
  if (board.size() >= 3 && opponents <= 2) bluff = lv.bluff + 0.03 * style > rng.NextDouble();
  // Multiplying by the number of players makes 1 an even share at any table size. Heads-up an
  // equity of 0.65 gives 1.3, while three opponents need only 0.325 for the same strength.
  const double strength = (opponents + 1) * eq + lv.noise * (u - 0.5);
  const double aggression = 0.1 * style;

  if (t.chk) {
    if (t.canRaise && (strength >= 1.3 - aggression || bluff))
      return pokerRaise(raiseTo(t.cur, t.pot, t.bb, t.rmin, t.rmax, t.stack + t.bet, bot, rng));
    return pokerAct("check");
  }
  const int64_t divisor = t.call + t.pot > 0 ? t.call + t.pot : 1;
  // The share of the final pot that the call pays for: 50 to call into 150 gives 0.25.
  const double odds = static_cast<double>(t.call) / static_cast<double>(divisor);
  const double slack = lv.slack + 0.02 * style;
  const bool allIn = t.call >= t.stack;
  // For its last chips the bot wants 0.05 more than the odds; otherwise slack lets it call a
  // little below them. A call of at most half the big blind is paid with any cards.
  const bool stays = allIn ? eq >= odds + 0.05 : (eq >= odds - slack || t.call <= t.bb / 2);
  if (!stays) return pokerAct("fold");
  // The last test draws only when the others pass; about three times in ten a hand this strong
  // just calls.
  if (t.canRaise && strength >= 1.45 - aggression && t.call < t.stack && rng.NextDouble() < 0.7)
    return pokerRaise(raiseTo(t.cur, t.pot, t.bb, t.rmin, t.rmax, t.stack + t.bet, bot, rng));
  // PokerRules::Act refuses a call whose amount differs from the smaller of the debt and the
  // stack.
  return pokerCall(std::min(t.call, t.stack));
}

std::optional<wire::Object> pokerGod(const wire::Object& view, int seat, const Bot* bot,
                                     Rand& rng, const wire::Object& all) {
  const wire::Object* opt = wire::OptObject(&view, "opt");
  const wire::List* seats = wire::OptArray(&view, "seats");
  if (opt == nullptr || seats == nullptr) return std::nullopt;
  const auto board5 = cardsFromJSON(wire::OptArray(&all, "board5"), 5);
  // Final hands need all five board cards, even while the view still shows fewer.
  if (!board5 || board5->size() != 5) return std::nullopt;
  const wire::List* holes = wire::OptArray(&all, "hole");
  const auto own = holeAt(holes, seat);
  if (holes == nullptr || !own) return std::nullopt;

  std::array<int, 7> cards{(*own)[0], (*own)[1]};
  std::copy(board5->begin(), board5->end(), cards.begin() + 2);
  const int mine = handBest(cards);
  const std::vector<int> visible = pokerBoard(view);

  int counted = 0;
  int maxFinal = -1;
  int maxNow = -1;
  for (size_t s = 0; s < seats->size(); ++s) {
    const wire::Object* o = wire::ArrObject(*seats, static_cast<int64_t>(s));
    if (o == nullptr || static_cast<int>(s) == seat) continue;
    if (wire::OptInt(o, "in", 0) != 1 || wire::OptInt(o, "fold", 0) == 1) continue;
    const auto pair = holeAt(holes, static_cast<int>(s));
    // One unknown rival pair makes the comparison worthless, so no action is given.
    if (!pair) return std::nullopt;
    ++counted;
    std::array<int, 7> theirs{(*pair)[0], (*pair)[1]};
    std::copy(board5->begin(), board5->end(), theirs.begin() + 2);
    maxFinal = std::max(maxFinal, handBest(theirs));
    // handBest needs five cards, so the rivals' present hands exist only from the flop on. The
    // span covers just the cards filled in.
    if (visible.size() >= 3) {
      std::array<int, 7> now{(*pair)[0], (*pair)[1]};
      std::copy(visible.begin(), visible.end(), now.begin() + 2);
      maxNow = std::max(maxNow, handBest(std::span<const int>(now.data(), 2 + visible.size())));
    }
  }
  if (counted == 0) return std::nullopt;

  const wire::Object* me = seat >= 0 ? wire::ArrObject(*seats, seat) : nullptr;
  const PokerChips t = pokerChips(view, opt, me);
  const bool facing = !t.chk;
  const int64_t callAmt = std::min(t.call, t.stack);
  // The cheapest way to stay in the hand: call when something is owed, otherwise check.
  const auto passive = [&] { return facing ? pokerCall(callAmt) : pokerAct("check"); };

  if (mine > maxFinal) {
    if (t.canRaise && (!facing || rng.NextIntN(100) < 80)) {
      int64_t to = t.rmax;
      // Facing three big blinds or more it goes all in; below that it raises by the pot, or two
      // big blinds if larger. With cur 0, pot 130 and a big blind of 20, the target 130 is rounded
      // up to 140 next, and the final min keeps the rounding within rmax.
      if (t.call < 1 || t.call < 3 * t.bb) to = std::max(std::min(t.cur + std::max(t.pot, 2 * t.bb), t.rmax), t.rmin);
      if (to < t.rmax) to = std::max((to + t.bb - 1) / t.bb * t.bb, t.rmin);
      return pokerRaise(std::min(t.rmax, to));
    }
    return passive();
  }
  if (mine == maxFinal) return passive();
  if (facing) return pokerAct("fold");
  // A beaten hand bluffs only on the flop or turn, and only while no rival holds as much as a
  // pair; 45 draws in 100 then raise.
  if (t.canRaise && (visible.size() == 3 || visible.size() == 4) && maxNow >= 0 &&
      handCategory(maxNow) == 0 && rng.NextIntN(100) < 45) {
    return pokerRaise(raiseTo(t.cur, t.pot, t.bb, t.rmin, t.rmax, t.stack + t.bet, bot, rng));
  }
  return pokerAct("check");
}

}  // namespace palimbrosa::games

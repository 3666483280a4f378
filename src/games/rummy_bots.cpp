/*
 * Picks a rummy seat's next step from its view: a draw, a meld, a lay-off or a discard, returned
 * as an action object. botRummy and rummyGod read the view through rummySeat and, in the play
 * phase, try meld, lay-off and discard in that order. Hands are measured by deadwood, an exact
 * search over sets and runs, which rummyLeft refines with lay-offs; afterBestDiscard and
 * exactDiscard compare choices by that number. Lower levels use plain meld tests and
 * rummyDiscard's scores instead. Nothing is kept between calls, and chance comes from the Rand
 * passed in.
 */
#include "games/rummy_bots.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>

#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

// deadwood keeps a memo of 2^n entries, so this cap holds it to 65536.
constexpr int kRummyCoverMax = 16;
// From this level on botRummy weighs draws and discards with the exact search.
constexpr int kRummyExactLevel = 6;

bool rummyCard(int c) {
  return c >= 0 && c < kDeckSize;
}

bool holds(std::span<const int> hand, int card) {
  return std::find(hand.begin(), hand.end(), card) != hand.end();
}

int meldPoints(const std::vector<int>& cards) {
  int sum = 0;
  for (int c : cards)
    sum += cardPoints(c);
  return sum;
}

bool fitsTable(const std::vector<RummyMeld>& melds, int card) {
  return std::any_of(melds.begin(), melds.end(),
                     [&](const RummyMeld& m) { return fitsMeld(m, card); });
}

std::vector<int> without(std::span<const int> hand, size_t at) {
  std::vector<int> rest;
  rest.reserve(hand.size());
  for (size_t i = 0; i < hand.size(); ++i)
    if (i != at) rest.push_back(hand[i]);
  return rest;
}

// The hand's cards the discard may choose: all but took, unless took is the only card.
std::vector<int> discardable(std::span<const int> hand, int took) {
  std::vector<int> out;
  for (int c : hand)
    if (c != took || hand.size() < 2) out.push_back(c);
  return out;
}

// The first card of the hand that fits a table meld with cards, and that meld's index.
std::optional<wire::Object> layOff(std::span<const int> hand,
                                   const std::vector<RummyMeld>& melds) {
  for (int c : hand) {
    for (size_t m = 0; m < melds.size(); ++m) {
      if (fitsMeld(melds[m], c))
        return wire::Object{{"k", "lay"}, {"c", c}, {"m", static_cast<int64_t>(m)}};
    }
  }
  return std::nullopt;
}

wire::Object meldAction(const RummyMeld& m) {
  return wire::Object{{"k", "meld"}, {"c", wire::List(m.Cards.begin(), m.Cards.end())}};
}
wire::Object drawFrom(bool discard) {
  return wire::Object{{"k", "draw"}, {"from", discard ? "d" : "s"}};
}
wire::Object discardOf(int card) {
  return wire::Object{{"k", "discard"}, {"c", card}};
}

struct RummySeat {
  std::string phase;
  std::vector<int> hand;
  std::vector<RummyMeld> melds;
  int disc;
  int took;
};

// Missing keys leave an empty phase, empty lists or -1, and an empty phase makes both bots answer
// nothing.
RummySeat rummySeat(const wire::Object& view) {
  RummySeat s;
  s.phase = wire::OptString(&view, "st", "");
  s.hand = cardsOf(wire::OptArray(&view, "me"));
  s.melds = meldsOf(wire::OptArray(&view, "melds"));
  s.disc = wire::OptInt(&view, "disc", -1);
  s.took = wire::OptInt(&view, "took", -1);
  return s;
}

// The exact cover's most points melded among the positions not in used; memo[used] + 1 holds a
// result once known (0: not yet).
int cover(uint32_t used, uint32_t all, const std::vector<std::vector<std::pair<uint32_t, int>>>& at,
          std::vector<int>& memo) {
  if (used == all) return 0;
  if (memo[used] != 0) return memo[used] - 1;
  // The lowest undecided position. It either stays unmelded or goes into one of its melds, so each
  // step settles at least one position and the recursion ends. All lower positions are used
  // already, so the overlap test passes only melds that start here.
  const int p = std::countr_one(used);
  int best = cover(used | (1u << p), all, at, memo);
  for (const auto& [mask, points] : at[static_cast<size_t>(p)]) {
    if ((mask & used) == 0) best = std::max(best, points + cover(used | mask, all, at, memo));
  }
  memo[used] = best + 1;
  return best;
}

}  // namespace

// Keeps the first copy of each valid card in list order and drops the rest; a null list gives an
// empty hand. The search code can therefore count on distinct cards within the deck.
std::vector<int> cardsOf(const wire::List* list) {
  std::vector<int> cards;
  if (list == nullptr) return cards;
  for (size_t i = 0; i < list->size(); ++i) {
    const int c = wire::ArrInt(*list, static_cast<int64_t>(i), -1);
    if (rummyCard(c) && !holds(cards, c)) cards.push_back(c);
  }
  return cards;
}

std::vector<RummyMeld> meldsOf(const wire::List* list) {
  std::vector<RummyMeld> melds;
  if (list == nullptr) return melds;
  for (const wire::Value& v : *list) {
    // An entry that is no object still becomes an empty meld, because layOff sends a meld's index
    // back and skipping one would shift those after it.
    RummyMeld m;
    if (const wire::Object* o = v.ifObject()) {
      m.Run = wire::OptInt(o, "r", 0) == 1;
      m.Owner = wire::OptInt(o, "o", -1);
      m.Cards = cardsOf(wire::OptArray(o, "c"));
    }
    melds.push_back(std::move(m));
  }
  return melds;
}

// More cards win, then more points. A full tie answers false, so the meld found first stays.
bool betterMeld(const RummyMeld& candidate, const std::optional<RummyMeld>& best) {
  if (!best || candidate.Cards.size() > best->Cards.size()) return true;
  if (candidate.Cards.size() < best->Cards.size()) return false;
  return meldPoints(candidate.Cards) > meldPoints(best->Cards);
}

// Tries the whole group of each rank, then the unbroken stretches of each suit, and keeps the best
// by betterMeld. The winner must also pass meldKind, else there is no meld.
std::optional<RummyMeld> findMeld(std::span<const int> hand) {
  std::optional<RummyMeld> best;
  const auto consider = [&](RummyMeld&& m) {
    if (m.Cards.size() >= 3 && betterMeld(m, best)) best = std::move(m);
  };
  for (int rank = 0; rank < 13; ++rank) {
    RummyMeld set;
    for (int c : hand)
      if (rankOf(c) == rank) set.Cards.push_back(c);
    consider(std::move(set));
  }
  for (int suit = 0; suit < 4; ++suit) {
    std::vector<int> cards;
    for (int c : hand)
      if (suitOf(c) == suit) cards.push_back(c);
    std::stable_sort(cards.begin(), cards.end(),
                     [](int a, int b) { return runValue(a) < runValue(b); });
    RummyMeld run;
    run.Run = true;
    for (int c : cards) {
      // A gap closes the stretch: run values 3, 4, 5, 8 offer 3-4-5, then start again at 8. The
      // last stretch has no gap after it and is offered below the loop.
      if (!run.Cards.empty() && runValue(c) != runValue(run.Cards.back()) + 1) {
        consider(std::move(run));
        run = RummyMeld{};
        run.Run = true;
      }
      run.Cards.push_back(c);
    }
    consider(std::move(run));
  }
  if (!best || !meldKind(best->Cards).ok) return std::nullopt;
  return best;
}

// Looks only at the single meld findMeld prefers for the enlarged hand, so the card must be part
// of that one.
bool meldWith(std::span<const int> hand, int card) {
  std::vector<int> more(hand.begin(), hand.end());
  more.push_back(card);
  const auto m = findMeld(more);
  return m && holds(m->Cards, card);
}

// The points left in hand after the best split into melds that share no card: the hand's total
// less the most points cover can meld. Only the first kRummyCoverMax cards count.
int deadwood(std::span<const int> hand) {
  const int n = static_cast<int>(std::min<size_t>(hand.size(), kRummyCoverMax));
  if (n == 0) return 0;
  int total = 0;
  for (int i = 0; i < n; ++i)
    total += cardPoints(hand[i]);

  // Candidate melds as position masks with their points, filed under each position they hold.
  std::vector<std::vector<std::pair<uint32_t, int>>> at(static_cast<size_t>(n));
  const auto add = [&](uint32_t mask) {
    int points = 0;
    for (uint32_t m = mask; m != 0; m &= m - 1)
      points += cardPoints(hand[std::countr_zero(m)]);
    for (uint32_t m = mask; m != 0; m &= m - 1)
      at[static_cast<size_t>(std::countr_zero(m))].push_back({mask, points});
  };
  for (int rank = 0; rank < 13; ++rank) {
    uint32_t group = 0;
    for (int i = 0; i < n; ++i)
      if (rankOf(hand[i]) == rank) group |= 1u << i;
    // Four of a rank give five candidates, the whole group and four triples, so the search may
    // spare one card for a run.
    if (std::popcount(group) < 3) continue;
    // Every subset of three or more of the group.
    for (uint32_t sub = group; sub != 0; sub = (sub - 1) & group)
      if (std::popcount(sub) >= 3) add(sub);
  }
  for (int suit = 0; suit < 4; ++suit) {
    std::array<int, 13> pos;
    pos.fill(-1);
    for (int i = 0; i < n; ++i)
      if (suitOf(hand[i]) == suit && pos[runValue(hand[i])] < 0) pos[runValue(hand[i])] = i;
    // From every start each length of three or more is a candidate: five cards in a row give three
    // of length 3, two of length 4 and one of length 5.
    for (int start = 0; start < 13; ++start) {
      uint32_t mask = 0;
      for (int v = start; v < 13 && pos[v] >= 0; ++v) {
        mask |= 1u << pos[v];
        if (v - start >= 2) add(mask);
      }
    }
  }
  std::vector<int> memo(size_t{1} << n, 0);
  const uint32_t all = n == 32 ? ~0u : (1u << n) - 1;
  return total - cover(0, all, at, memo);
}

// The lower of two results: the hand as it is, and the hand after laying off all that fits. Both
// are needed, since a lay-off can take a card out of a meld in the hand. Cards go onto copies, so
// the caller's melds stay unchanged.
int rummyLeft(std::span<const int> hand, const std::vector<RummyMeld>& melds) {
  const int a = deadwood(hand);
  if (melds.empty() || a == 0) return a;
  std::vector<RummyMeld> table;
  for (const RummyMeld& m : melds)
    if (!m.Cards.empty()) table.push_back(m);
  std::vector<int> left(hand.begin(), hand.end());
  // The scan restarts after each lay-off because a grown meld may take a card it refused before:
  // with 4-5-6 on the table and 8, 7 in hand, the 7 goes first and then the 8.
  for (bool laid = true; laid && !left.empty();) {
    laid = false;
    for (size_t i = 0; i < left.size() && !laid; ++i) {
      for (RummyMeld& m : table) {
        if (!fitsMeld(m, left[i])) continue;
        m.Cards.push_back(left[i]);
        if (m.Run) sortMeld(m);
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
        laid = true;
        break;
      }
    }
  }
  return std::min(a, deadwood(left));
}

// Swaps the new card for each hand card in turn and keeps the lowest result. The new card itself
// is never the one given up.
int afterBestDiscard(std::span<const int> hand, int card, const std::vector<RummyMeld>& melds) {
  if (hand.empty()) return 0;
  int best = -1;
  for (size_t i = 0; i < hand.size(); ++i) {
    std::vector<int> next = without(hand, i);
    next.push_back(card);
    const int left = rummyLeft(next, melds);
    if (best < 0 || left < best) best = left;
  }
  return best;
}

// Scores each card by its points less its ties to the rest of the hand: 6 per card of equal rank,
// 5 per suit neighbour, 2 per suit card two away. A 10-point card with one equal rank and one
// neighbour scores -1, so a lone 3-point card goes before it. The level's pool size sets how many
// top scores the draw may choose among.
int rummyDiscard(std::span<const int> hand, int took, int level, Rand& rng) {
  struct sc {
    int c;
    int v;
  };
  std::vector<sc> scored;
  for (int c : discardable(hand, took)) {
    int b = 0;
    for (int o : hand) {
      if (o == c) continue;
      if (rankOf(o) == rankOf(c)) b += 6;
      if (suitOf(o) == suitOf(c)) {
        const int d = std::abs(runValue(o) - runValue(c));
        b += d == 1 ? 5 : d == 2 ? 2 : 0;
      }
    }
    scored.push_back({c, cardPoints(c) - b});
  }
  if (scored.empty()) return hand.empty() ? -1 : hand.front();
  std::stable_sort(scored.begin(), scored.end(), [](const sc& a, const sc& b) { return a.v > b.v; });
  const int k = rummyPool[static_cast<size_t>(std::clamp(level, 1, 11))];
  const int pick = rng.NextIntN(std::min(k, static_cast<int>(scored.size())));
  return scored[static_cast<size_t>(pick)].c;
}

// Lowest cost wins, the first card on a tie. A discard that leaves 12 points and sheds 10 costs
// 1190; one that leaves 11 and sheds 2 costs 1098 and is preferred. A card that fits a table meld
// costs as much as 4.5 points left in hand, one that would meld for the next seat as much as 9.
int exactDiscard(std::span<const int> hand, int took, const std::vector<RummyMeld>& melds,
                 const std::vector<int>* next) {
  int best = -1;
  int bestCost = 0;
  for (size_t i = 0; i < hand.size(); ++i) {
    const int c = hand[i];
    if (c == took && hand.size() >= 2) continue;
    int cost = 100 * rummyLeft(without(hand, i), melds) - cardPoints(c);
    if (fitsTable(melds, c)) cost += 450;
    if (next != nullptr && meldWith(*next, c)) cost += 900;
    // Costs can be negative, as when nothing is left in hand, so best and not bestCost tells
    // whether a card was found.
    if (best < 0 || cost < bestCost) {
      best = c;
      bestCost = cost;
    }
  }
  if (best < 0) return hand.empty() ? -1 : hand.front();
  return best;
}

std::optional<wire::Object> botRummy(const wire::Object& view, int, const Bot* bot, Rand& rng) {
  const int level = botLevel(bot);
  const RummySeat s = rummySeat(view);
  if (s.phase == "draw") {
    const int d = s.disc;
    if (level < kRummyExactLevel || !rummyCard(d)) {
      bool take = rummyCard(d) && (meldWith(s.hand, d) || fitsTable(s.melds, d));
      // Level 1 passes up a useful discard one time in four.
      if (take && level == 1 && rng.NextIntN(4) == 0) take = false;
      return drawFrom(take);
    }
    if (holds(s.hand, d)) return drawFrom(false);
    // The discard must save at least 3 points: from 20 left, 17 is enough and 18 is not, unless
    // the card fits a table meld.
    const bool take = afterBestDiscard(s.hand, d, s.melds) <= rummyLeft(s.hand, s.melds) - 3 ||
                      fitsTable(s.melds, d);
    return drawFrom(take);
  }
  if (s.phase != "play" || s.hand.empty()) return std::nullopt;
  if (const auto m = findMeld(s.hand)) {
    // The table entry is the percentage of times a meld is held back. The turn then goes on to a
    // lay-off or a discard.
    if (rng.NextIntN(100) >= rummyKeep[static_cast<size_t>(level)]) return meldAction(*m);
  }
  if (auto lay = layOff(s.hand, s.melds)) return lay;
  const int card = level < kRummyExactLevel ? rummyDiscard(s.hand, s.took, level, rng)
                                            : exactDiscard(s.hand, s.took, s.melds, nullptr);
  return discardOf(card);
}

std::optional<wire::Object> rummyGod(const wire::Object& view, int seat, const Bot*, Rand&,
                                     const wire::Object& all) {
  const wire::List* hands = wire::OptArray(&all, "hands");
  if (hands == nullptr || hands->size() < 2 || seat < 0) return std::nullopt;
  // The seat after the last wraps round to 0: with four hands, seat 3 looks at hand 0.
  const std::vector<int> next =
      cardsOf((*hands)[static_cast<size_t>(seat + 1) % hands->size()].ifList());
  const RummySeat s = rummySeat(view);
  if (s.phase == "draw") {
    const int d = s.disc;
    if (!rummyCard(d) || holds(s.hand, d)) return drawFrom(false);
    const std::vector<int> stock = cardsOf(wire::OptArray(&all, "stock"));
    const int u = afterBestDiscard(s.hand, d, s.melds);
    // Compares the discard with the front card of the stock, or with the hand unchanged when the
    // stock is empty. On a tie the discard is taken only if it fits a table meld.
    const int v = stock.empty() ? rummyLeft(s.hand, s.melds)
                                : afterBestDiscard(s.hand, stock.front(), s.melds);
    if (u != v) return drawFrom(u < v);
    return drawFrom(fitsTable(s.melds, d));
  }
  if (s.phase != "play" || s.hand.empty()) return std::nullopt;
  if (const auto m = findMeld(s.hand)) return meldAction(*m);
  if (auto lay = layOff(s.hand, s.melds)) return lay;
  // Passing the next hand adds the cost of feeding it a meld.
  return discardOf(exactDiscard(s.hand, s.took, s.melds, &next));
}

}  // namespace palimbrosa::games

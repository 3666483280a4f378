// The rummy players' pieces: the level tables, the readers of a view's cards and melds, the best
// meld of a hand, the exact deadwood and the discards. botRummy and rummyGod themselves are
// declared with the other card players.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "games/card_bots.h"
#include "games/rand.h"
#include "games/rummy_melds.h"
#include "wire/value.h"

namespace palimbrosa::games {

// By level 0..11: the percent chance that a found meld is held back for the call, and how many
// of the worst-scored cards the heuristic discard picks among.
inline constexpr std::array<int, 12> rummyKeep{0, 40, 25, 15, 5, 0, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<int, 12> rummyPool{0, 5, 4, 3, 2, 1, 1, 1, 1, 1, 1, 1};

// The entries read as integers, keeping the cards 0..51, each once, in list order.
std::vector<int> cardsOf(const wire::List* list);
// One meld per entry, so that its index is the table's; an entry that is no object is an empty
// meld, which no card fits.
std::vector<RummyMeld> meldsOf(const wire::List* list);

// The hand's best single meld: a whole rank group or a whole maximal run of a suit, the longest
// first, then the one of more card points, then the first found (sets from the two up, then runs
// by suit). Its cards in hand order, a run's by run value.
std::optional<RummyMeld> findMeld(std::span<const int> hand);
// Whether the best meld of the hand with the card added holds the card.
bool meldWith(std::span<const int> hand, int card);
// Whether the candidate beats the best so far: more cards, or as many with strictly more points.
bool betterMeld(const RummyMeld& candidate, const std::optional<RummyMeld>& best);

// The least card points left outside disjoint melds of the first 16 cards, by an exact cover.
int deadwood(std::span<const int> hand);
// deadwood, or less when cards are laid off onto copies of the table's melds first.
int rummyLeft(std::span<const int> hand, const std::vector<RummyMeld>& melds);
// The least rummyLeft once the card joins the hand and one of the hand's own cards leaves it;
// 0 for an empty hand.
int afterBestDiscard(std::span<const int> hand, int card, const std::vector<RummyMeld>& melds);

// The discard by closeness: the least useful, most expensive cards first, one of the level's
// pool of them picked by NextIntN. took is kept unless it is the only card.
int rummyDiscard(std::span<const int> hand, int took, int level, Rand& rng);
// The discard that leaves the least deadwood, keeping cards that fit the table's melds or, when
// next (the next player's hand) is given, complete a meld of its.
int exactDiscard(std::span<const int> hand, int took, const std::vector<RummyMeld>& melds,
                 const std::vector<int>* next);

}  // namespace palimbrosa::games

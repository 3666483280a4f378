// The poker players' pieces: the seat player's estimate of its share of the pot, its raise size,
// and the reader of a seat's hole pair in the all-seeing map. botPoker and pokerGod themselves
// are declared with the other card players.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "games/card_bots.h"
#include "games/rand.h"
#include "games/roster.h"
#include "wire/value.h"

namespace palimbrosa::games {

// The share of the pot the hole pair wins against opponents (clamped to 1..8) random hands, by
// dealing out the unseen cards trials times. The unseen cards start in ascending order and each
// trial shuffles only the front it needs, from where the trial before left them, so the draws
// are need per trial and none at all when trials < 1 or too few cards are unseen (0.5 then).
// Nothing is allocated.
double equity(std::array<int, 2> hole, std::span<const int> board, int opponents, int trials,
              Rand& rng);

// A raise target: the pot times a share that grows with the bot's style, on top of cur, rounded
// up to the big blind, at least rmin; all in (rmax) when that passes rmax or 60 % of chips (the
// bot's stack plus its bet). One NextDouble is drawn.
int64_t raiseTo(int64_t cur, int64_t pot, int64_t bb, int64_t rmin, int64_t rmax, int64_t chips,
                const Bot* bot, Rand& rng);

// The seat's entry of the all-seeing "hole" list when it is exactly two different cards 0..51.
std::optional<std::array<int, 2>> holeAt(const wire::List* list, int seat);

}  // namespace palimbrosa::games

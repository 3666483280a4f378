// The computer players of poker, dominoes and rummy. Each reads the view its seat's rule book
// gives (a view built by the rule book and the same view decoded from JSON read alike) and
// answers one action object for that rule book's Act, or none when it has no decision; the
// dispatcher then falls back. The all-seeing players of ZEBO also get the table's all-seeing map
// and answer none when it is unusable, so the seat player decides instead.
//
// Every random number comes from the Rand given, a fresh phone-exact generator per decision, so
// two decisions seeded alike answer alike. bot is nullptr when the seat has no bot record.
//
// Thread: the bots' thinking task; each call touches only its arguments.
#pragma once

#include <algorithm>
#include <optional>

#include "games/rand.h"
#include "games/roster.h"
#include "games/thinking.h"
#include "wire/value.h"

namespace palimbrosa::games {

// The bot's level, 1 without a record.
inline int botLevel(const Bot* bot) {
  return bot == nullptr ? 1 : std::clamp(bot->Level, 1, 11);
}

// all: {"hole": per seat its two hole cards, "board5": the five community cards to come}.
std::optional<wire::Object> botPoker(const wire::Object& view, int seat, const Bot* bot,
                                     Rand& rng);
std::optional<wire::Object> pokerGod(const wire::Object& view, int seat, const Bot* bot,
                                     Rand& rng, const wire::Object& all);

// all: {"hands": per seat its tiles, "bone": the pile, the next tile first}. The search reads
// thinking's clock for its deadline and returns at its stop flag or node cap.
std::optional<wire::Object> botDominoes(const wire::Object& view, int seat, const Bot* bot,
                                        Rand& rng);
std::optional<wire::Object> dominoesGod(const wire::Object& view, int seat, const Bot* bot,
                                        Rand& rng, const wire::Object& all,
                                        const Thinking& thinking);

// all: {"hands": per seat its cards, "stock": the stock, the next card first}.
std::optional<wire::Object> botRummy(const wire::Object& view, int seat, const Bot* bot,
                                     Rand& rng);
std::optional<wire::Object> rummyGod(const wire::Object& view, int seat, const Bot* bot,
                                     Rand& rng, const wire::Object& all);

}  // namespace palimbrosa::games

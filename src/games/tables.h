// What a table is made of at its host: the seats each game needs, the bots a team brings, the
// options a table keeps and the rule book built for a game. The hub's commands that open, fill,
// start and close tables (Hub::OpenTable and the rest) are in tables.cpp beside these.
#pragma once

#include <memory>
#include <string_view>

#include "games/rand.h"
#include "games/rules.h"
#include "wire/value.h"

namespace palimbrosa::games {

// Players a game needs to start: 2 for every known game, 0 for anything else.
int MinSeats(std::string_view game);
// Bots a team table seats beside the opener: chess 1, poker 3, dominoes 3, rummy 2.
int TeamFor(std::string_view game);

// The options a table keeps: only the game's keys, each reduced to an allowed value, the default
// for a value missing, unreadable or not allowed. Any other game keeps none. opts may be nullptr.
wire::Object cleanOpts(std::string_view game, const wire::Object* opts);

// The rule book of a new game of `players` players with the table's options; none for another
// game, or for chess with other than 2 players.
std::unique_ptr<Rules> create(std::string_view game, const wire::Object& opts, int players,
                              Rand& rng, int64_t now);

}  // namespace palimbrosa::games

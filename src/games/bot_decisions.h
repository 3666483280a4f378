// How long a bot seems to think before it acts, and the dispatcher that turns a bot seat's view
// into an action of the right game. Nothing here keeps state: every decision brings its own
// random source, position and repetition counts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "games/chess_position.h"
#include "games/rand.h"
#include "games/roster.h"
#include "games/thinking.h"
#include "wire/value.h"

namespace palimbrosa::games {

// The thinking pause in ms for the bot's seat view. Runs on the games task with the hub's Rand.
int64_t pace(std::string_view game, const Bot* bot, const wire::Object& view, int seat,
             bool personWaits, Rand& rand);

// The players decide dispatches to: the card and tile players, and the chess engine.
struct Players {
  using Plain = std::optional<wire::Object> (*)(const wire::Object&, int, const Bot*, Rand&);
  using God = std::optional<wire::Object> (*)(const wire::Object&, int, const Bot*, Rand&,
                                              const wire::Object&);
  using Searching = std::optional<wire::Object> (*)(const wire::Object&, int, const Bot*, Rand&,
                                                    const wire::Object&, const Thinking&);
  Plain poker, dominoes, rummy;
  God pokerGod, rummyGod;
  Searching dominoesGod;
};
const Players& gamePlayers();

// The bot's action for its seat, or none. allView, the table's all-seeing map, is used only for a
// bot above level 10; a dancing bot plays eyesClosed whatever it gives.
std::optional<wire::Object> decide(std::string_view game, const wire::Object* view, int seat,
                                   const Bot* bot, Rand& rand, const Pos* pos,
                                   const std::map<std::string, int>* seen,
                                   const wire::Object* allView, bool dancing,
                                   const Thinking& thinking,
                                   const Players& players = gamePlayers());

// The game-blind play of a dancing ZEBO.
std::optional<wire::Object> eyesClosed(std::string_view game, const wire::Object& view, int seat,
                                       Rand& rand, const Pos* pos);

}  // namespace palimbrosa::games

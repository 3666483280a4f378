// The computer players: the ten team bots of levels 1 to 10 and ZEBO, the all-seeing bot of
// level 11. The roster is constant data; nothing is made or changed after start-up.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "games/rand.h"

namespace palimbrosa::games {

struct Bot {
  std::string_view ID;    // "~" and the name in lower case
  std::string_view Name;  // as shown
  std::string_view Face;  // an emoji
  int Level;              // 1..10 for the team bots, 11 for ZEBO
  int Style;              // the poker style, 0..2
  int Role;               // the caption's row in the games screens' string table, -1: from Desk
  std::string_view Desk;  // with Role -1, the word of the caption "{x} agent"; else empty

  // What the bot's seat shows: the face, a blank and the name.
  std::string Label() const;
  bool Zebo() const { return Level > 10; }
};

// The ten team bots, levels 1 to 10 in this order.
std::span<const Bot> TeamBots();
const Bot& ZeboBot();
// The team bot or ZEBO with that id or that level; nullptr when none has it.
const Bot* BotById(std::string_view id);
const Bot* BotAtLevel(int level);

// A level as shown: "" for 0 or less, the number for 1..10, "SSS" for 11, "SSS👑" above.
std::string_view LevelTag(int level);

// A team bot for a free seat, near the level (clamped to 1..10): one of the three nearest bots
// not among the seated ids, the lower level first at equal distance, picked by rand.NextIntN.
// nullptr when every team bot is seated.
const Bot* pickNear(std::span<const std::string> seated, int level, Rand& rand);

}  // namespace palimbrosa::games

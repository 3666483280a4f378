/*
 * Holds the fixed bot tables and answers lookups by id and by level, with ZEBO checked before the
 * team. Lookups hand out pointers, references and spans into these constants, which last as long
 * as the program, so callers free nothing. pickNear serves a free seat: it gathers the team bots
 * not yet seated, sorts them by distance to the wanted level and lets the Rand choose among the
 * nearest.
 */
#include "games/roster.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace palimbrosa::games {
namespace {

constexpr std::array<Bot, 10> kTeamBots = {{
    {"~hopper", "Hopper", "🐸", 1, 1, 171, ""},
    {"~clover", "Clover", "🐰", 2, 2, 172, ""},
    {"~bamboo", "Bamboo", "🐼", 3, 0, 173, ""},
    {"~dozy", "Dozy", "🐨", 4, 0, 174, ""},
    {"~nibbles", "Nibbles", "🐹", 5, 2, 175, ""},
    {"~sparkle", "Sparkle", "🦄", 6, 2, -1, "Vodar Odivu"},
    {"~bandit", "Bandit", "🦝", 7, 0, 176, ""},
    {"~rusty", "Rusty", "🦊", 8, 2, -1, "iPhone"},
    {"~waddle", "Waddle", "🐧", 9, 1, -1, "Windows"},
    {"~honey", "Honey", "🐻", 10, 1, -1, "Android"},
}};

constexpr Bot kZebo = {"~zebo", "ZEBO", "🐲", 11, 1, 177, ""};

constexpr std::array<std::string_view, 10> kLevelNumbers = {"1", "2", "3", "4", "5",
                                                            "6", "7", "8", "9", "10"};
// How many of the nearest free bots a pick chooses among.
constexpr size_t kNearest = 3;

}  // namespace

std::string Bot::Label() const {
  std::string label;
  label.reserve(Face.size() + 1 + Name.size());
  label.append(Face).append(" ").append(Name);
  return label;
}

std::span<const Bot> TeamBots() {
  return kTeamBots;
}

const Bot& ZeboBot() {
  return kZebo;
}

const Bot* BotById(std::string_view id) {
  if (id == kZebo.ID) return &kZebo;
  for (const Bot& bot : kTeamBots)
    if (bot.ID == id) return &bot;
  return nullptr;
}

const Bot* BotAtLevel(int level) {
  if (level == kZebo.Level) return &kZebo;
  for (const Bot& bot : kTeamBots)
    if (bot.Level == level) return &bot;
  return nullptr;
}

std::string_view LevelTag(int level) {
  if (level <= 0) return "";
  // Levels start at 1, the array at 0.
  if (level <= 10) return kLevelNumbers[static_cast<size_t>(level - 1)];
  if (level == 11) return "SSS";
  return "SSS👑";
}

const Bot* pickNear(std::span<const std::string> seated, int level, Rand& rand) {
  // Sized to the whole team, so count can't run past it even when nobody is seated. ZEBO is not in
  // kTeamBots and so is never picked.
  std::array<const Bot*, kTeamBots.size()> free{};
  size_t count = 0;
  for (const Bot& bot : kTeamBots)
    if (std::find(seated.begin(), seated.end(), bot.ID) == seated.end()) free[count++] = &bot;
  if (count == 0) return nullptr;
  const int target = std::clamp(level, 1, 10);
  // Nearer first, the lower level first at equal distance. No two bots share a level, so this
  // order has no ties and needs no stable sort (whose buffer would allocate).
  std::sort(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(count),
            [target](const Bot* a, const Bot* b) {
              const int da = std::abs(a->Level - target);
              const int db = std::abs(b->Level - target);
              return da != db ? da < db : a->Level < b->Level;
            });
  // With nobody seated and level 5 the order starts 5, 4, 6 and one of those is drawn. With two
  // bots free choices is 2, so the index stays among the filled entries.
  const int choices = static_cast<int>(std::min(count, kNearest));
  return free[static_cast<size_t>(rand.NextIntN(choices))];
}

}  // namespace palimbrosa::games

/*
 * Chooses how long a bot waits and what it does, for chess, poker, dominoes and rummy. decide
 * sends a seat's view to the chess engine or to a player from a Players table, trying the
 * all-seeing player first where it applies. A dancing bot goes to eyesClosed instead, which makes
 * simple random moves from the view, and in chess from the position. Randomness comes from the
 * caller's Rand, so the number and order of draws are part of the behavior.
 */
#include "games/bot_decisions.h"

#include <algorithm>
#include <vector>

#include "games/card_bots.h"
#include "games/chess_engine.h"
#include "games/dominoes_bots.h"
#include "games/rummy_bots.h"
#include "wire/codec.h"

namespace palimbrosa::games {

namespace {

bool isCard(int c) {
  return c >= 0 && c <= 51;
}

}  // namespace

int64_t pace(std::string_view game, const Bot* bot, const wire::Object& view, int seat,
             bool personWaits, Rand& rand) {
  int64_t low = 0;
  int64_t high = 0;
  if (game == "chess") {
    const int level = chessLevelOf(bot);
    low = 700;
    // The range widens with the level up to 8, then narrows: level 5 gives 700 to 1950 ms, level 8
    // 700 to 2220, level 9 and above 700 to 1400.
    high = level < 9 ? 1500 + 90 * level : 1400;
  } else if (game == "poker") {
    const bool check = wire::OptInt(wire::OptObject(&view, "opt"), "chk", 0) == 1;
    low = check ? 700 : 900;
    high = check ? 1500 : 2300;
  } else if (game == "dominoes") {
    low = 800;
    high = 1900;
  } else {
    const bool draw = wire::OptString(&view, "st", "") == "draw";
    low = draw ? 800 : 650;
    high = draw ? 1600 : 1300;
  }
  int64_t wait = low + static_cast<int64_t>(rand.NextDouble() * static_cast<double>(high - low));
  if (game == "chess" && wire::OptInt64(&view, "tc", 0) > 0) {
    if (const wire::List* left = wire::OptArray(&view, "left")) {
      // With a clock running, a move takes at most a fortieth of the time left but is never capped
      // below 250 ms: 60000 left caps it at 1500, 8000 would give 200 and so caps it at 250.
      const int64_t cap = std::max<int64_t>(250, wire::ArrInt64(*left, seat, 60000) / 40);
      wait = std::min(wait, cap);
    }
  }
  // The ranges above start at 650 or more, so this gives 450 unless the chess clock already made
  // the wait shorter. The random number is drawn either way.
  if (!personWaits) wait = std::min<int64_t>(wait, 450);
  return wait;
}

const Players& gamePlayers() {
  // Filled in member order. pokerGod and rummyGod have the same type, as do the three plain
  // players, so swapping them would still compile.
  static const Players players{botPoker, botDominoes, botRummy, pokerGod, rummyGod, dominoesGod};
  return players;
}

std::optional<wire::Object> decide(std::string_view game, const wire::Object* view, int seat,
                                   const Bot* bot, Rand& rand, const Pos* pos,
                                   const std::map<std::string, int>* seen,
                                   const wire::Object* allView, bool dancing,
                                   const Thinking& thinking, const Players& players) {
  if (view == nullptr) return std::nullopt;
  // Comes before everything else, so a dancing bot never uses allView, whatever its level.
  if (dancing) return eyesClosed(game, *view, seat, rand, pos);
  const bool allSeeing = bot != nullptr && bot->Zebo() && allView != nullptr;
  if (game == "chess") return botChess(view, seat, bot, rand, pos, seen, thinking);
  if (game == "poker") {
    if (allSeeing) {
      // An all-seeing player may answer none; the plain player then decides from the seat's view
      // alone.
      if (auto a = players.pokerGod(*view, seat, bot, rand, *allView)) return a;
    }
    return players.poker(*view, seat, bot, rand);
  }
  if (game == "dominoes") {
    if (allSeeing) {
      if (auto a = players.dominoesGod(*view, seat, bot, rand, *allView, thinking)) return a;
    }
    return players.dominoes(*view, seat, bot, rand);
  }
  if (game == "rummy") {
    if (allSeeing) {
      if (auto a = players.rummyGod(*view, seat, bot, rand, *allView)) return a;
    }
    return players.rummy(*view, seat, bot, rand);
  }
  return std::nullopt;
}

namespace {

std::optional<wire::Object> chessEyesClosed(const wire::Object& view, int seat, Rand& rand,
                                            const Pos* pos) {
  if (pos == nullptr || wire::Has(&view, "res")) return std::nullopt;
  // Answered before the turn check, so an offer is declined even when the seat is not to move.
  if (wire::OptInt(&view, "draw", -1) == 1 - seat) return wire::Object{{"k", "nodraw"}};
  if (pos->Side != seat) return std::nullopt;
  std::string uci = randomMove(*pos, rand);
  if (uci.empty()) return std::nullopt;
  return wire::Object{{"k", "m"}, {"u", std::move(uci)}};
}

std::optional<wire::Object> pokerEyesClosed(const wire::Object& view, Rand& rand) {
  const wire::Object* opt = wire::OptObject(&view, "opt");
  if (opt == nullptr) return std::nullopt;
  // One roll decides everything. When checking is possible, below 30 raises and the rest checks.
  // Otherwise below 20 raises, 75 and up folds and the rest calls; if no raise is allowed, 0 to 74
  // all call. A raise is always to rmin.
  const int r = rand.NextIntN(100);
  const bool check = wire::OptInt(opt, "chk", 0) == 1;
  const int64_t rmin = wire::OptInt64(opt, "rmin", 0);
  const int64_t rmax = wire::OptInt64(opt, "rmax", 0);
  if (wire::OptInt(opt, "raise", 0) == 1 && rmin > 0 && rmax >= rmin && r < (check ? 30 : 20))
    return wire::Object{{"k", "raise"}, {"to", rmin}};
  if (check) return wire::Object{{"k", "check"}};
  if (r >= 75) return wire::Object{{"k", "fold"}};
  return wire::Object{{"k", "call"}, {"amt", wire::OptInt64(opt, "call", 0)}};
}

std::optional<wire::Object> dominoesEyesClosed(const wire::Object& view, Rand& rand) {
  const wire::List* play = wire::OptArray(&view, "play");
  if (play != nullptr && !play->empty()) {
    // Only one entry is tried; if it is unusable, domNoPlay answers even when other entries could
    // be played.
    const auto [tile, fit] =
        domEntry(*play, static_cast<size_t>(rand.NextIntN(static_cast<int>(play->size()))));
    if (domTile(tile) && fit != 0) {
      const bool empty = lineEmpty(view);
      return domPlay(tile, empty, !empty && (fit == 2 || (fit == 3 && rand.NextBoolean())));
    }
  }
  return domNoPlay(view);
}

std::optional<wire::Object> rummyEyesClosed(const wire::Object& view, Rand& rand) {
  const std::string st = wire::OptString(&view, "st", "");
  if (st == "draw") {
    // Without a valid discard the stock is taken and no random number is drawn; otherwise the
    // stock is taken three times in four.
    const bool stock = !isCard(wire::OptInt(&view, "disc", -1)) || rand.NextIntN(4) != 0;
    return wire::Object{{"k", "draw"}, {"from", stock ? "s" : "d"}};
  }
  if (st != "play") return std::nullopt;
  const std::vector<int> hand = cardsOf(wire::OptArray(&view, "me"));
  if (hand.empty()) return std::nullopt;
  const int took = wire::OptInt(&view, "took", -1);
  std::vector<int> pool;
  // The card named by took is not discarded again unless it is the only one left, which keeps a
  // one-card hand from giving an empty pool.
  for (int c : hand)
    if (c != took || hand.size() == 1) pool.push_back(c);
  return wire::Object{{"k", "discard"}, {"c", pool[rand.NextIntN(static_cast<int>(pool.size()))]}};
}

}  // namespace

std::optional<wire::Object> eyesClosed(std::string_view game, const wire::Object& view, int seat,
                                       Rand& rand, const Pos* pos) {
  if (game == "chess") return chessEyesClosed(view, seat, rand, pos);
  if (game == "poker") return pokerEyesClosed(view, rand);
  if (game == "dominoes") return dominoesEyesClosed(view, rand);
  if (game == "rummy") return rummyEyesClosed(view, rand);
  return std::nullopt;
}

}  // namespace palimbrosa::games

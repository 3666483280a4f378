// The chess player of the team bots and of ZEBO. One row of level tables sets its strength
// (depth, time budget, quiescence depth, share of random moves, score noise); from level 7 on
// the search also keeps a transposition table, killer moves and a history table, and prunes by
// null moves and late-move reductions. Draws follow the phones' generator exactly, so a decision
// seeded alike plays alike on a phone and a PC.
//
// Thread: a decision runs on the bots' thinking task with a position (a value), a copy of the
// repetition counts and a random source of its own; the hashing keys are shared read-only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "games/chess_position.h"
#include "games/rand.h"
#include "games/roster.h"
#include "games/thinking.h"
#include "wire/value.h"

namespace palimbrosa::games {

struct ChessLevel {
  int depth;
  int budgetMs;
  int quiesce;
  int randomPct;
  int noise;
};

// Row 0 is all zeros and never played; levels below 1 play as 1, above 11 as 11.
inline constexpr std::array<ChessLevel, 12> kChessLevels{{
    {0, 0, 0, 0, 0},
    {1, 80, 2, 40, 600},
    {1, 100, 3, 25, 350},
    {2, 150, 3, 15, 200},
    {2, 200, 4, 8, 120},
    {3, 300, 4, 4, 70},
    {3, 400, 5, 0, 40},
    {4, 600, 6, 0, 18},
    {5, 900, 8, 0, 10},
    {7, 1300, 8, 0, 4},
    {12, 2200, 10, 0, 0},
    {16, 3000, 12, 0, 0},
}};
// Scales every bot's thinking budget, the dominoes search's too.
inline constexpr double kBudgetFactor = 1.0;

// The level clamped to 1..11; 1 without a bot.
int chessLevelOf(const Bot* bot);
inline const ChessLevel& chessLevel(int level) {
  return kChessLevels[level < 1 ? 1 : level > 11 ? 11 : level];
}

// 1024 piece-square keys (piece byte * 64 + square), 16 castling keys, 8 en-passant keys by
// file, the side key: the phones' generator seeded 0x5EED5EED, one NextLong each, made once.
inline constexpr int kChessKeys = 1049;
const std::array<int64_t, kChessKeys>& chessKeys();
// The position's transposition hash over those keys.
uint64_t chessHash(const Pos& p);

// Centipawns from white's side; side() from the side to move's.
int eval(const Pos& p);
int side(const Pos& p);
// The king's square term.
int aiKing(int square, bool white, bool endgame);
// Captures by victim over attacker, queen promotions above all; quiet moves 0.
int aiOrderKey(const Pos& p, int move);

// A uniformly random legal move in UCI; "" when there is none.
std::string randomMove(const Pos& p, Rand& rand);
// Whether the bot at seat accepts the standing draw offer, by the static evaluation alone.
bool chessTakesDraw(const Pos& p, int seat);
// The thinking budget in ms for the view's clock: the level's untimed; in a timed game the seat's
// time left over 20, within 30 ms and the level's budget.
int64_t chessBudgetMs(const wire::Object& view, int seat, int level);

// The decision: a draw answer, a move, or none (no position, the game over, not its turn).
std::optional<wire::Object> botChess(const wire::Object* view, int seat, const Bot* bot, Rand& rand,
                                     const Pos* pos, const std::map<std::string, int>* seen,
                                     const Thinking& thinking);

inline constexpr int kChessInf = 1000000;
inline constexpr int kChessMate = 100000;
// 2^18 entries (5 MB, made for one decision): with a table eight times smaller the strongest
// level found two tactics fewer, its entries overwritten long before its search came back.
inline constexpr int kChessTTSize = 1 << 18;

// One decision's search: made on the heap, its table only when strong (and first needed),
// dropped after the move.
class chessAI {
 public:
  chessAI(int64_t deadlineNs, int qMax, bool strong, const Thinking& thinking, int64_t nodeCap);

  // The chosen move in UCI, "" without a legal move.
  std::string best(const Pos& pos, const std::map<std::string, int>* seen, int maxDepth, int noise,
                   Rand& rand);
  int search(const Pos& p, int d, int alpha, int beta, int ply, bool nullOK);
  int quiesce(const Pos& p, int alpha, int beta, int qLeft);
  // Counts a node; every 256th reads the clock and the stop flag. True once time is up.
  bool late();
  int order(const Pos& p, int move, int ttMove, int ply) const;
  // Insertion sort by aiOrderKey, high to low, stable.
  static void aiSort(const Pos& p, MoveList& moves);

  int64_t deadline;
  int qMax;
  bool strong;
  int64_t nodes = 0;
  bool abort = false;
  int depthDone = 0;  // the deepest depth best() completed

 private:
  struct TT {
    std::array<uint64_t, kChessTTSize> key{};
    std::array<int, kChessTTSize> move{};
    std::array<int, kChessTTSize> score{};
    std::array<int, kChessTTSize> info{};
  };

  const Thinking& thinking_;
  int64_t nodeCap_;
  std::unique_ptr<TT> tt_;
  std::array<std::array<int, 2>, 50> killer_{};
  std::array<int, 8192> hist_{};
};

}  // namespace palimbrosa::games

// The dominoes players' pieces: the noise of each level, the reader of a list of tiles, and the
// all-seeing search's state with its moves and scores. botDominoes and dominoesGod themselves are
// declared with the other card players.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "games/card_bots.h"
#include "games/dominoes_tiles.h"
#include "games/thinking.h"
#include "wire/value.h"

namespace palimbrosa::games {

// The spread of the seat player's scores by level 0..11: wide at level 2, none at 11.
inline constexpr std::array<double, 12> dominoNoise{0, 0, 12, 8, 5, 3, 1.5, 0.8, 0.5, 0.3, 0.1, 0};

// The list's entry i as a [tile, fit] pair; a tile of -1 when the entry is not one.
std::pair<int, int> domEntry(const wire::List& play, size_t i);
bool domTile(int t);
bool lineEmpty(const wire::Object& view);
// The play action; the end is named only on a line already begun.
wire::Object domPlay(int tile, bool emptyLine, bool right);
// The answer when there is nothing to place.
std::optional<wire::Object> domNoPlay(const wire::Object& view);

// The entries of a list read as integers, keeping the tile ids 0..27 in order.
std::vector<int> tilesOf(const wire::List* list);

// A line's end was reached in every line of play searched when a score is this far from 0.
inline constexpr int64_t kDomBlocked = 50000;
inline constexpr int64_t kDomOut = 100000;

// The search state: a value, so a child is a plain copy that allocates nothing. The bone pile
// is the root's, read-only; the node count, the abort and the bound live on the root alone.
struct dom {
  int n = 2;
  bool teams = false;
  bool drawGame = false;
  std::array<uint64_t, 4> hand{};
  std::span<const int> bone;
  int bonePos = 0;
  int le = -1;
  int re = -1;
  int lead = -1;
  int turn = 0;
  int passes = 0;
  int me = 0;
  bool empty = true;
  int64_t deadline = 0;
  int64_t nodes = 0;
  bool abort = false;
  dom* parent = nullptr;
  const Thinking* thinking = nullptr;  // root only; null: never aborts
  int64_t nodeCap = 0;                 // root only; 0: none

  dom copy() const;
  dom& root() { return parent == nullptr ? *this : *parent; }
  int side(int seat) const { return teams ? seat % 2 : seat; }
  // 1 for the left end, 2 for the right, 3 for both, 0 when the tile does not fit; on an empty
  // line the left end only, and only for the tile that must lead when one must.
  int fits(int tile) const;
  void play(int tile, bool right);
  // w: the side that went out, -1 when the depth ran out (a guess from pips and tiles).
  int64_t value(int w) const;
  // Counts a node on the root; every 128th, from the first, reads the clock and the stop flag.
  bool late();
};

// The score of the state for the bot's side by alpha-beta to depth; 0 once aborted.
int64_t search(dom& state, int depth, int64_t alpha, int64_t beta);

struct DomRootMove {
  int tile;
  bool right;
  int64_t score;
};

// Every root move of the view's "play" list with its score at depth, searched with a full
// window each, in the order the decision tries them; none when the search aborted.
std::optional<std::vector<DomRootMove>> dominoesRootScores(dom& root, const wire::List* play,
                                                           int depth);

// The root state of the decision from the view and the all-seeing map: none when "hands" is not
// a list of 2 to 4 entries holding the seat. bone receives the pile the state reads.
std::optional<dom> dominoesRoot(const wire::Object& view, int seat, const wire::Object& all,
                                std::vector<int>& bone);

}  // namespace palimbrosa::games

/*
 * Chooses domino moves in two ways. One scores each offered placement from what the seat itself
 * can see, with noise by level; the other is given all hands and the boneyard and searches the
 * game tree. The search builds a root state from the view, scores the offered moves at growing
 * depth and keeps the answer of the last depth that finished. Each step plays on a copy of the
 * state, while node count, time limit and abort flag stay with the root.
 */
#include "games/dominoes_bots.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

constexpr int64_t kDomInf = std::numeric_limits<int32_t>::max();  // 2^31 - 1
constexpr int64_t kDomBudgetNs = 700'000'000;                    // × the budget factor, 1.0
constexpr int64_t kDomGraceNs = 5'000'000;
constexpr int kDomMaxDepth = 28;
// The clock and the stop flag are looked at once in this many nodes, which keeps their cost out of
// most nodes.
constexpr int kDomClockStride = 128;

bool carries(int tile, int pip) {
  return tileLow[tile] == pip || tileHigh[tile] == pip;
}

// mask &= mask - 1 clears the lowest set bit: a mask of binary 1010 adds the pips of tile 1, then
// of tile 3.
int maskPips(uint64_t mask) {
  int sum = 0;
  for (; mask != 0; mask &= mask - 1)
    sum += pips(std::countr_zero(mask));
  return sum;
}

}  // namespace

// Tile numbers from a view pass through here before they serve as an array index or a shift count.
bool domTile(int t) {
  return t >= 0 && t < kTileCount;
}

// The list's entry i as a [tile, fit] pair; a tile of -1 when the entry is not one.
std::pair<int, int> domEntry(const wire::List& play, size_t i) {
  const wire::List* e = play[i].ifList();
  if (e == nullptr) return {-1, 0};
  return {wire::ArrInt(*e, 0, -1), wire::ArrInt(*e, 1, 0)};
}

bool lineEmpty(const wire::Object& view) {
  const wire::List* line = wire::OptArray(&view, "line");
  return line == nullptr || line->empty();
}

wire::Object domPlay(int tile, bool emptyLine, bool right) {
  wire::Object a{{"k", "play"}, {"t", tile}};
  // The first tile has no end to choose, so the action names none.
  if (!emptyLine) a["e"] = right ? "r" : "l";
  return a;
}

// The answer when there is nothing to place.
std::optional<wire::Object> domNoPlay(const wire::Object& view) {
  // Drawing goes before passing when the view allows both; with neither there is no action.
  if (wire::OptInt(&view, "canDraw", 0) == 1) return wire::Object{{"k", "draw"}};
  if (wire::OptInt(&view, "canPass", 0) == 1) return wire::Object{{"k", "pass"}};
  return std::nullopt;
}

std::vector<int> tilesOf(const wire::List* list) {
  std::vector<int> tiles;
  if (list == nullptr) return tiles;
  for (size_t i = 0; i < list->size(); ++i) {
    const int t = wire::ArrInt(*list, static_cast<int64_t>(i), -1);
    if (domTile(t)) tiles.push_back(t);
  }
  return tiles;
}

// A copy of a copy still points at the first state, so the root is one step away at any depth. The
// root has to stay alive and in place while copies are in use, and the const_cast lets them count
// nodes and set the abort flag there.
dom dom::copy() const {
  dom c = *this;
  c.nodes = 0;
  c.abort = false;
  c.parent = parent != nullptr ? parent : const_cast<dom*>(this);
  return c;
}

// Bit 1 means the left end and bit 2 the right. With ends 3 and 5, tile 3-5 gives 3 and tile 2-5
// gives 2. On an empty line the answer is 1 at most, and a required lead tile shuts out the
// others.
int dom::fits(int tile) const {
  if (empty) return lead == -1 || tile == lead ? 1 : 0;
  return (carries(tile, le) ? 1 : 0) | (carries(tile, re) ? 2 : 0);
}

// The tile must fit the chosen end; nothing here checks it.
void dom::play(int tile, bool right) {
  hand[turn] &= ~(uint64_t{1} << tile);
  const int lo = tileLow[tile];
  const int hi = tileHigh[tile];
  if (empty) {
    le = lo;
    re = hi;
    empty = false;
    lead = -1;
  } else if (right) {
    // The half that doesn't touch the line becomes the new end: with re 5, tile 2-5 leaves 2. A
    // double leaves the end as it was.
    re = lo == re ? hi : lo;
  } else {
    le = hi == le ? lo : hi;
  }
  // Any placement breaks the run of passes that search reads as a blocked game.
  passes = 0;
  // The turn stays with a player who has gone out; search sees the empty hand and stops before the
  // turn matters.
  if (hand[turn] != 0) turn = (turn + 1) % n;
}

// Scores are from the view of the side of `me`, and in a team game the partner's hand counts as
// its own.
int64_t dom::value(int w) const {
  int64_t ownPips = 0, otherPips = 0, ownTiles = 0, otherTiles = 0;
  for (int s = 0; s < n; ++s) {
    const bool own = side(s) == side(me);
    (own ? ownPips : otherPips) += maskPips(hand[s]);
    (own ? ownTiles : otherTiles) += std::popcount(hand[s]);
  }
  // The estimate for an unfinished game: with 10 pips in 2 tiles against 15 pips in 3, it is 5 + 6
  // = 11.
  if (w == -1) return (otherPips - ownPips) + 6 * (otherTiles - ownTiles);
  if (w == side(me)) return otherPips + kDomOut;
  return -(ownPips + kDomOut);
}

// Once set, the abort flag makes each later call return true at once, so the whole recursion
// unwinds quickly.
bool dom::late() {
  dom& r = root();
  if (r.abort) return true;
  // The count is tested before it is raised, so the first node already looks at the clock.
  if (r.nodes++ % kDomClockStride == 0 && r.thinking != nullptr) {
    if (r.thinking->Stopped() || r.thinking->NowNs() > r.deadline) r.abort = true;
  }
  // A cap of 0 sets no limit.
  if (r.nodeCap > 0 && r.nodes > r.nodeCap) r.abort = true;
  return r.abort;
}

// Alpha-beta search on plain copies of the state. After an abort it returns 0, which is no score,
// so callers must test the root's abort flag before using the value.
int64_t search(dom& state, int depth, int64_t alpha, int64_t beta) {
  if (state.late()) return 0;
  // Finished games are scored before the depth test, so a win at the last ply isn't replaced by an
  // estimate.
  for (int s = 0; s < state.n; ++s) {
    if (state.hand[s] == 0) return state.value(state.side(s));
  }
  if (state.passes >= state.n) {
    std::array<int64_t, 4> sidePips{};
    for (int s = 0; s < state.n; ++s)
      sidePips[state.side(s)] += maskPips(state.hand[s]);
    const int sides = state.teams ? 2 : state.n;
    const int64_t least = *std::min_element(sidePips.begin(), sidePips.begin() + sides);
    const int64_t own = sidePips[state.side(state.me)];
    // When two sides share the lowest count, the blocked game is worth 0 to all of them.
    if (std::count(sidePips.begin(), sidePips.begin() + sides, least) >= 2) return 0;
    return own == least ? own + kDomBlocked : -(own + kDomBlocked);
  }
  if (depth <= 0) return state.value(-1);

  // A partner's turn also maximises, since values are counted by side.
  const bool maximise = state.side(state.turn) == state.side(state.me);
  int64_t best = maximise ? -kDomInf : kDomInf;
  bool played = false;
  for (uint64_t mask = state.hand[state.turn]; mask != 0; mask &= mask - 1) {
    const int tile = std::countr_zero(mask);
    const int fit = state.fits(tile);
    for (int end = 1; end <= 2; ++end) {
      if ((fit & end) == 0) continue;
      // With equal ends, playing right gives the same position as playing left, so it is searched
      // once.
      if (end == 2 && (fit & 1) != 0 && state.le == state.re) continue;
      played = true;
      dom child = state.copy();
      child.play(tile, end == 2);
      const int64_t v = search(child, depth - 1, alpha, beta);
      if (state.root().abort) return 0;
      if (maximise) {
        best = std::max(best, v);
        alpha = std::max(alpha, best);
      } else {
        best = std::min(best, v);
        beta = std::min(beta, best);
      }
      // The other side already has a better choice higher up, so the remaining tiles can't change
      // the result.
      if (alpha >= beta) return best;
    }
  }
  if (played) return best;

  // Reached when no tile of the hand fits: the player draws if the game allows it and tiles
  // remain, otherwise passes.
  dom child = state.copy();
  if (state.drawGame && child.bonePos < static_cast<int>(child.bone.size())) {
    // The whole run of draws costs one ply and the turn doesn't move on. If the boneyard runs out
    // without a fitting tile, the next level finds nothing to play and passes.
    while (child.bonePos < static_cast<int>(child.bone.size())) {
      const int t = child.bone[child.bonePos++];
      child.hand[child.turn] |= uint64_t{1} << t;
      if (child.fits(t) != 0) break;
    }
  } else {
    child.passes++;
    child.turn = (child.turn + 1) % child.n;
  }
  const int64_t v = search(child, depth - 1, alpha, beta);
  return state.root().abort ? 0 : v;
}

// Gives no value when the search was cut off, but an empty list when no offered move is usable;
// dominoesGod stops deepening on either.
std::optional<std::vector<DomRootMove>> dominoesRootScores(dom& root, const wire::List* play,
                                                           int depth) {
  root.nodes = 0;
  root.abort = false;
  std::vector<DomRootMove> moves;
  if (play == nullptr) return moves;
  const uint64_t own = root.hand[root.me];
  for (size_t i = 0; i < play->size(); ++i) {
    const auto [t, fit] = domEntry(*play, i);
    // An offered tile must also be in the root player's hand, because play() only clears its bit
    // and would otherwise place a tile from nowhere.
    if (!domTile(t) || fit == 0 || (own >> t & 1) == 0) continue;
    for (int end = 1; end <= 2; ++end) {
      if ((fit & end) == 0) continue;
      if (end == 2 && (root.empty || (fit == 3 && root.le == root.re))) continue;
      dom child = root.copy();
      child.play(t, end == 2);
      // Each move gets the full window. With a window narrowed by earlier moves, a weaker move
      // could return a mere bound that looks like a tie.
      const int64_t score = search(child, depth - 1, -kDomInf, kDomInf);
      if (root.abort) return std::nullopt;
      moves.push_back({t, end == 2, score});
    }
  }
  return moves;
}

std::optional<dom> dominoesRoot(const wire::Object& view, int seat, const wire::Object& all,
                                std::vector<int>& bone) {
  const wire::List* hands = wire::OptArray(&all, "hands");
  if (hands == nullptr || hands->size() < 2 || hands->size() > 4 || seat < 0 ||
      static_cast<size_t>(seat) >= hands->size()) {
    return std::nullopt;
  }
  dom root;
  root.n = static_cast<int>(hands->size());
  // The teams flag counts only at a table of four.
  root.teams = wire::OptInt(&view, "teams", 0) == 1 && root.n == 4;
  root.drawGame = wire::OptInt(&view, "draw", 0) == 1;
  for (int s = 0; s < root.n; ++s) {
    for (int t : tilesOf((*hands)[static_cast<size_t>(s)].ifList()))
      root.hand[s] |= uint64_t{1} << t;
  }
  bone = tilesOf(wire::OptArray(&all, "bone"));
  root.bone = bone;
  const wire::List* line = wire::OptArray(&view, "line");
  root.empty = line != nullptr && line->empty();
  root.le = wire::OptInt(&view, "le", -1);
  root.re = wire::OptInt(&view, "re", -1);
  root.lead = wire::OptInt(&view, "lead", -1);
  // The search starts with this seat to move, and scores are from its side.
  root.turn = root.me = seat;
  return root;
}

std::optional<wire::Object> botDominoes(const wire::Object& view, int, const Bot* bot,
                                        Rand& rng) {
  const int level = botLevel(bot);
  const wire::List* play = wire::OptArray(&view, "play");
  if (play == nullptr || play->empty()) return domNoPlay(view);
  const std::vector<int> hand = tilesOf(wire::OptArray(&view, "me"));
  const bool emptyLine = lineEmpty(view);
  const int le = wire::OptInt(&view, "le", -1);
  const int re = wire::OptInt(&view, "re", -1);

  // For each pip, the tiles carrying it that are neither in this hand nor on the line. Only levels
  // from 7 up count them.
  std::array<int, 7> unseen{};
  if (level >= 7) {
    std::array<bool, kTileCount> known{};
    for (int t : hand)
      known[t] = true;
    if (const wire::List* line = wire::OptArray(&view, "line")) {
      for (const wire::Value& e : *line) {
        const int t = e.ifList() == nullptr ? -1 : wire::ArrInt(*e.ifList(), 0, -1);
        if (domTile(t)) known[t] = true;
      }
    }
    for (int t = 0; t < kTileCount; ++t) {
      if (known[t]) continue;
      unseen[tileLow[t]]++;
      // A double carries its pip once, so it is counted once.
      if (!isDouble(t)) unseen[tileHigh[t]]++;
    }
  }
  // Every other tile of the hand that carries pip, each counted once.
  const auto mates = [&](int tile, int pip) {
    int count = 0;
    for (int h : hand)
      if (h != tile && carries(h, pip)) ++count;
    return count;
  };

  double best = -1e9;
  int bestTile = -1;
  bool bestRight = false;
  for (size_t i = 0; i < play->size(); ++i) {
    const auto [t, fit] = domEntry(*play, i);
    if (!domTile(t) || fit == 0) continue;
    const int lo = tileLow[t];
    const int hi = tileHigh[t];
    for (int end = 1; end <= 2; ++end) {
      if ((fit & end) == 0) continue;
      const bool right = end == 2;
      int open[2];
      int fresh[2];
      int freshCount = 1;
      // open holds the line's two ends after the move, fresh the ends this tile makes. With ends 3
      // and 5, tile 2-5 on the right gives fresh 2 and open 2 and 3; a first tile makes both ends.
      if (emptyLine) {
        open[0] = fresh[0] = lo;
        open[1] = fresh[1] = hi;
        freshCount = 2;
      } else if (right) {
        open[0] = fresh[0] = lo == re ? hi : lo;
        open[1] = le;
      } else {
        open[0] = fresh[0] = lo == le ? hi : lo;
        open[1] = re;
      }
      double score;
      if (level == 1) {
        // The lowest level ignores the tiles and picks at random.
        score = rng.NextDouble();
      } else {
        // Heavy tiles and doubles go first: 6-6 scores 29 and 5-6 scores 22, before 3 points for
        // each tile in hand that could follow on a new end.
        double k = 2.0 * (lo + hi) + (lo == hi ? 5 : 0);
        for (int f = 0; f < freshCount; ++f)
          k += 3.0 * mates(t, fresh[f]);
        if (level >= 7) {
          for (int p : open) {
            // Favours ends that few unseen tiles can match. At level 9 an end with 2 unseen tiles
            // adds 4 * 0.4 * 5 = 8.
            if (p >= 0 && p <= 6) k += (level - 5) * 0.4 * (7 - unseen[p]);
          }
        }
        score = k + rng.NextDouble() * dominoNoise[level];
      }
      if (score > best) {
        best = score;
        bestTile = t;
        bestRight = right;
      }
      // On an empty line both ends would give the same placement.
      if (emptyLine) break;
    }
  }
  // No offered entry was usable, so the answer is the same as for an empty list.
  if (bestTile < 0) return domNoPlay(view);
  return domPlay(bestTile, emptyLine, bestRight);
}

std::optional<wire::Object> dominoesGod(const wire::Object& view, int seat, const Bot*, Rand& rng,
                                        const wire::Object& all, const Thinking& thinking) {
  std::vector<int> bone;
  std::optional<dom> root = dominoesRoot(view, seat, all, bone);
  if (!root) return std::nullopt;
  const wire::List* play = wire::OptArray(&view, "play");
  if (play == nullptr || play->empty()) return domNoPlay(view);
  root->thinking = &thinking;
  // The limit is a point in time shared by all depths, not a budget for each.
  root->deadline = thinking.NowNs() + kDomBudgetNs + kDomGraceNs;
  root->nodeCap = Thinking::NodeCap((kDomBudgetNs + kDomGraceNs) / 1'000'000);

  std::optional<DomRootMove> answer;
  // Depth grows by two plies a pass. A pass that is cut off gives no moves, so the answer stays
  // that of the pass before; if the first one is cut off, there is no answer.
  for (int depth = 2; depth <= kDomMaxDepth; depth += 2) {
    const auto moves = dominoesRootScores(*root, play, depth);
    // A table that no longer wants the answer gets none, not a shallower one.
    if (thinking.Stopped()) return std::nullopt;
    if (!moves || moves->empty()) break;
    std::optional<DomRootMove> choice;
    for (const DomRootMove& m : *moves) {
      if (!choice || m.score > choice->score) {
        choice = m;
      } else if (m.score == choice->score) {
        // Equal scores go to the tile with more pips, and equal pips to a coin toss.
        if (pips(m.tile) > pips(choice->tile) ||
            (pips(m.tile) == pips(choice->tile) && rng.NextBoolean())) {
          choice = m;
        }
      }
    }
    answer = choice;
    // A score this far from zero is taken as a decided game, so no deeper pass is made.
    if (choice->score >= kDomBlocked || choice->score <= -kDomBlocked) break;
    if (thinking.NowNs() > root->deadline) break;
  }
  if (!answer) return std::nullopt;
  return domPlay(answer->tile, root->empty, answer->right);
}

}  // namespace palimbrosa::games

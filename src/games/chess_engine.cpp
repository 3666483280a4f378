/*
 * Picks a bot's chess move or its answer to a draw offer. botChess settles offers and turn order
 * first, may play a random move at the weaker levels, and otherwise builds one chessAI whose
 * best() deepens one ply at a time, calling search, which ends in quiesce and the static eval.
 * Scores inside the search are from the side to move, so each level negates its child's. The node
 * counter, abort flag, killers, history and table belong to that one object; once abort is set,
 * returned scores mean nothing and callers must drop them.
 */
#include "games/chess_engine.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "jrt/random.h"
#include "wire/codec.h"

namespace palimbrosa::games {

namespace {

// Indexed by piece & 7, so the order must follow the piece codes; the king's large value matters
// only to move ordering, since eval gives him no material.
constexpr int kValue[7] = {0, 100, 320, 330, 500, 900, 20000};
constexpr int kAdvance[8] = {0, 0, 4, 8, 16, 30, 55, 0};
// Offsets into chessKeys: 16 piece bytes * 64 squares fill 0..1023, 16 castling masks follow from
// 1024, 8 files from 1040, and the side key is last at 1048.
constexpr int kCastleKeys = 1024;
constexpr int kEPKeys = 1040;
constexpr int kSideKey = 1048;
// Scores this far from zero carry a mate distance in the table; this far count as a found mate.
constexpr int kMateStored = 99800;
constexpr int kMateFound = 99900;

// From 0 in a corner to 6 on the four centre squares: d4 has f = 3 and r = 3, so 7 - (1 + 1) / 2 =
// 6.
int centrality(int square) {
  const int f = square % 8;
  const int r = square / 8;
  return 7 - (std::abs(2 * f - 7) + std::abs(2 * r - 7)) / 2;
}

// The rank counted from the colour's own back rank: a black pawn on e7, square 52, gives 7 - 6 =
// 1.
int relRank(int square, bool white) {
  return white ? square / 8 : 7 - square / 8;
}

// The child already has the other side to move, so the mover is passed in. Pseudo-legal moves must
// pass this test before they count as moves.
bool leavesKing(const Pos& child, int mover) {
  return child.attacked(child.kingSq(mover), 1 - mover);
}

wire::Object moveAction(const std::string& uci) {
  return wire::Object{{"k", "m"}, {"u", uci}};
}

}  // namespace

int chessLevelOf(const Bot* bot) {
  if (bot == nullptr) return 1;
  return bot->Level < 1 ? 1 : bot->Level > 11 ? 11 : bot->Level;
}

const std::array<int64_t, kChessKeys>& chessKeys() {
  static const std::array<int64_t, kChessKeys> keys = [] {
    std::array<int64_t, kChessKeys> k{};
    // The header's seed in decimal. Keys are drawn in index order, so moving an offset or adding a
    // key in the middle changes the hashes.
    jrt::Random r(1592614637);
    for (auto& x : k)
      x = r.NextLong();
    return k;
  }();
  return keys;
}

// The move counters are left out, so positions that differ only in Half or Full share a hash.
uint64_t chessHash(const Pos& p) {
  const auto& k = chessKeys();
  uint64_t h = 0;
  for (int sq = 0; sq < 64; sq++)
    if (p.B[sq] != 0) h ^= static_cast<uint64_t>(k[p.B[sq] * 64 + sq]);
  if (p.Side == 1) h ^= static_cast<uint64_t>(k[kSideKey]);
  h ^= static_cast<uint64_t>(k[kCastleKeys + (p.Castle & 15)]);
  if (p.EP >= 0) h ^= static_cast<uint64_t>(k[kEPKeys + p.EP % 8]);
  return h;
}

// White's king on g1 has centrality 1 and scores 15 - 6 = 9 in the middlegame, against -3 on e1;
// in the endgame the sign turns and e4 earns 9 * 6 - 20 = 34.
int aiKing(int square, bool white, bool endgame) {
  const int c = centrality(square);
  if (endgame) return 9 * c - 20;
  const int r = relRank(square, white);
  return (r == 0 ? 15 : -10 * r) - 6 * c;
}

int eval(const Pos& p) {
  int score = 0;
  int pawns[2][8] = {};
  int bishops[2] = {};
  int officers = 0;
  bool queen = false;
  int kings[2] = {-1, -1};
  for (int sq = 0; sq < 64; sq++) {
    const int piece = p.B[sq];
    if (piece == 0) continue;
    const int colour = piece >= kBlack ? 1 : 0;
    const bool white = colour == 0;
    const int r = relRank(sq, white);
    const int c = centrality(sq);
    const int f = sq % 8;
    int v = 0;
    switch (piece & 7) {
      case kPawn:
        // A white pawn on e4 has r = 3 and is worth 100 + 8 + 12 = 120.
        v = 100 + kAdvance[r] + ((f == 3 || f == 4) && (r == 3 || r == 4) ? 12 : 0);
        pawns[colour][f]++;
        break;
      case kKnight:
        v = 320 + 8 * c - 20;
        officers += 320;
        break;
      case kBishop:
        v = 330 + 4 * c - 8;
        officers += 330;
        bishops[colour]++;
        break;
      case kRook:
        v = 500 + (r == 6 ? 18 : 0);
        officers += 500;
        break;
      case kQueen:
        v = 900 + 2 * c - 4;
        officers += 900;
        queen = true;
        break;
      case kKing:
        kings[colour] = sq;
        break;
      default:
        break;
    }
    score += white ? v : -v;
  }
  // Officers of both colours are summed, so the king terms wait until the whole board is read. Two
  // queens alone make 1800 and count as an endgame; one more rook makes 2300 and does not.
  const bool endgame = !queen || officers <= 1800;
  if (kings[0] >= 0) score += aiKing(kings[0], true, endgame);
  if (kings[1] >= 0) score -= aiKing(kings[1], false, endgame);
  if (bishops[0] >= 2) score += 30;
  if (bishops[1] >= 2) score -= 30;
  for (int colour = 0; colour < 2; colour++) {
    const int sign = colour == 0 ? 1 : -1;
    for (int f = 0; f < 8; f++) {
      const int n = pawns[colour][f];
      // Each extra pawn on a file costs 14, so three cost 28. The isolated penalty below is
      // charged once per file, however many pawns stand there.
      if (n > 1) score -= sign * 14 * (n - 1);
      if (n > 0 && (f == 0 || pawns[colour][f - 1] == 0) && (f == 7 || pawns[colour][f + 1] == 0))
        score -= sign * 10;
    }
  }
  return score;
}

int side(const Pos& p) {
  return p.Side == 1 ? -eval(p) : eval(p);
}

int aiOrderKey(const Pos& p, int move) {
  int key = MovePromo(move) == kQueen ? 9000 : 0;
  if ((move & kMoveCapture) != 0) {
    // En passant lands on an empty square, so the victim's value comes from the flag. Pawn takes
    // queen gives 1000 + 900 - 1 = 1899, queen takes pawn 1000 + 100 - 9 = 1091.
    const int victim = (move & kMoveEnPassant) != 0 ? kValue[kPawn] : kValue[p.B[MoveTo(move)] & 7];
    key += 1000 + victim - kValue[p.B[MoveFrom(move)] & 7] / 100;
  }
  return key;
}

std::string randomMove(const Pos& p, Rand& rand) {
  MoveList moves;
  p.Legal(moves);
  if (moves.empty()) return "";
  return uciOf(moves[rand.NextIntN(moves.size())]);
}

bool chessTakesDraw(const Pos& p, int seat) {
  // Judged from the seat and not from the side to move, because an offer may be answered out of
  // turn.
  const int mine = seat == 1 ? -eval(p) : eval(p);
  return mine <= -120 || (std::abs(mine) <= 40 && p.Full >= 40);
}

int64_t chessBudgetMs(const wire::Object& view, int seat, int level) {
  const int64_t budget = static_cast<int64_t>(chessLevel(level).budgetMs * kBudgetFactor);
  if (wire::OptInt64(&view, "tc", 0) <= 0) return budget;
  const wire::List* left = wire::OptArray(&view, "left");
  if (left == nullptr) return budget;
  // With 2000 ms left the share is 100 ms; with 400 ms left it is 20 and the floor lifts it to 30.
  // The floor is applied last, so it would win over a smaller budget.
  const int64_t ms = wire::ArrInt64(*left, seat, 60000) / 20;
  return std::max<int64_t>(30, std::min(ms, budget));
}

std::optional<wire::Object> botChess(const wire::Object* view, int seat, const Bot* bot, Rand& rand,
                                     const Pos* pos, const std::map<std::string, int>* seen,
                                     const Thinking& thinking) {
  if (pos == nullptr || view == nullptr || wire::Has(view, "res")) return std::nullopt;
  // Tested before the turn check, so the bot can answer while the opponent is to move.
  if (wire::OptInt(view, "draw", -1) == 1 - seat) {
    return wire::Object{{"k", chessTakesDraw(*pos, seat) ? "draw" : "nodraw"}};
  }
  if (seat != pos->Side) return std::nullopt;
  const int level = chessLevelOf(bot);
  const ChessLevel& row = chessLevel(level);
  // With a share of 0 no number is drawn here; adding a draw would shift the later ones of a
  // seeded game.
  if (row.randomPct > 0 && rand.NextIntN(100) < row.randomPct) {
    std::string uci = randomMove(*pos, rand);
    if (!uci.empty()) return moveAction(uci);
  }
  const int64_t budgetMs = std::max<int64_t>(1, chessBudgetMs(*view, seat, level));
  const int64_t deadline = thinking.NowNs() + budgetMs * 1000000;
  auto ai = std::make_unique<chessAI>(deadline, row.quiesce, level > 6, thinking,
                                      Thinking::NodeCap(budgetMs));
  std::string uci = ai->best(*pos, seen, row.depth, row.noise, rand);
  if (uci.empty()) return std::nullopt;
  return moveAction(uci);
}

chessAI::chessAI(int64_t deadlineNs, int q, bool isStrong, const Thinking& thinking,
                 int64_t nodeCap)
    : deadline(deadlineNs), qMax(q), strong(isStrong), thinking_(thinking), nodeCap_(nodeCap) {}

bool chessAI::late() {
  // Clock, stop flag and node cap are looked at only on multiples of 256, so a cap of 1000 takes
  // effect at node 1024. Once set, abort stays set and the whole search unwinds.
  nodes++;
  if ((nodes & 255) == 0 && !abort) {
    if (thinking_.NowNs() > deadline || thinking_.Stopped() || nodes >= nodeCap_) abort = true;
  }
  return abort;
}

int chessAI::order(const Pos& p, int move, int ttMove, int ply) const {
  // The bands must not overlap: table move, then captures and queen promotions above 0x100000,
  // then the two killers, then history, which search caps at 0x40000. Any new bonus has to stay
  // inside its band.
  if (ttMove != 0 && move == ttMove) return 0x1000000;
  const int key = aiOrderKey(p, move);
  if (key > 0) return key + 0x100000;
  if (!strong) return 0;
  if (move == killer_[ply][0]) return 524290;
  if (move == killer_[ply][1]) return 524289;
  return hist_[p.Side * 4096 + MoveFrom(move) * 64 + MoveTo(move)];
}

namespace {

// Insertion sort of moves by keys, high to low; equal keys keep their order.
void sortByKeys(int* moves, int* keys, int n) {
  for (int i = 1; i < n; i++) {
    const int m = moves[i];
    const int k = keys[i];
    int j = i - 1;
    while (j >= 0 && keys[j] < k) {
      moves[j + 1] = moves[j];
      keys[j + 1] = keys[j];
      j--;
    }
    moves[j + 1] = m;
    keys[j + 1] = k;
  }
}

// A sortable copy of a move list with its keys, inline for the common case.
struct Keyed {
  explicit Keyed(const MoveList& list) : n(list.size()) {
    if (n > kInline) {
      // One block holds both arrays, moves in the first half and keys in the second.
      heap = std::make_unique<int[]>(2 * static_cast<size_t>(n));
      moves = heap.get();
      keys = heap.get() + n;
    }
    std::copy(list.begin(), list.end(), moves);
  }
  static constexpr int kInline = 96;
  int n;
  int inlineMoves[kInline];
  int inlineKeys[kInline];
  std::unique_ptr<int[]> heap;
  // These point into the object itself while the list fits inline, so a Keyed must stay where it
  // was built.
  int* moves = inlineMoves;
  int* keys = inlineKeys;
};

bool hasOfficer(const Pos& p, int colour) {
  for (int sq = 0; sq < 64; sq++) {
    const int piece = p.B[sq];
    if (piece == 0 || (piece >= kBlack ? 1 : 0) != colour) continue;
    const int kind = piece & 7;
    if (kind != kPawn && kind != kKing) return true;
  }
  return false;
}

}  // namespace

void chessAI::aiSort(const Pos& p, MoveList& moves) {
  Keyed k(moves);
  for (int i = 0; i < k.n; i++)
    k.keys[i] = aiOrderKey(p, k.moves[i]);
  sortByKeys(k.moves, k.keys, k.n);
  moves.clear();
  for (int i = 0; i < k.n; i++)
    moves.push_back(k.moves[i]);
}

int chessAI::quiesce(const Pos& p, int alpha, int beta, int qLeft) {
  if (late()) return 0;
  const int stand = side(p);
  // Standing pat: the mover need not capture, so a static score that already reaches beta ends the
  // line. qLeft bounds the depth of capture chains.
  if (stand >= beta || qLeft <= 0) return stand;
  MoveList moves;
  p.pseudo(moves);
  // Underpromotions are dropped even when they capture.
  moves.keepIf([](int m) {
    const int promo = MovePromo(m);
    return promo == kQueen || (promo == 0 && (m & kMoveCapture) != 0);
  });
  aiSort(p, moves);
  // Starting from the larger of alpha and the static score also narrows the window handed to the
  // replies.
  int best = std::max(alpha, stand);
  for (int m : moves) {
    const Pos child = p.Make(m);
    if (leavesKing(child, p.Side)) continue;
    const int r = -quiesce(child, -beta, -best, qLeft - 1);
    if (abort) return 0;
    if (r >= beta) return r;
    if (r > best) best = r;
  }
  return best;
}

int chessAI::search(const Pos& p, int d, int alpha, int beta, int ply, bool nullOK) {
  if (late() || (ply > 0 && p.Half >= 100)) return 0;
  const bool inCheck = p.InCheck();
  if (strong) {
    // A check costs no depth, which could run on for long, hence the limit at ply 40.
    if (inCheck && ply < 40) d++;
    if (d <= 0) return quiesce(p, alpha, beta, qMax);
  } else if (d <= 0) {
    if (!inCheck) return quiesce(p, alpha, beta, qMax);
    // The weaker levels look one more ply when in check, so that evasions are tried and a mate is
    // seen instead of a static score.
    d = 1;
  }
  // Also keeps killer_[ply] inside its 50 rows.
  if (ply >= 48) return side(p);

  int ttMove = 0;
  uint64_t hash = 0;
  int slot = 0;
  if (strong) {
    // Made at the first node, so a decision that never searches never clears it.
    if (!tt_) tt_ = std::make_unique<TT>();
    hash = chessHash(p);
    slot = static_cast<int>(hash & (kChessTTSize - 1));
    // An info of 0 marks an empty slot; stored entries have d of at least 1 and so an info of at
    // least 8. The full key is compared because many hashes share a slot.
    if (tt_->info[slot] != 0 && tt_->key[slot] == hash) {
      ttMove = tt_->move[slot];
      int s = tt_->score[slot];
      // Stored mate scores count from the node, search scores from the root, so the ply is put
      // back here.
      if (s >= kMateStored) {
        s -= ply;
      } else if (s <= -kMateStored) {
        s += ply;
      }
      // Depth 5 with bound 1 is stored as (5 + 1) * 4 + 1 = 25, which reads back as 25 / 4 - 1 = 5
      // and 25 % 4 = 1. Bound 0 is exact, 1 a lower and 2 an upper bound.
      const int depth = tt_->info[slot] / 4 - 1;
      const int bound = tt_->info[slot] % 4;
      if (depth >= d && ply > 0 &&
          (bound == 0 || (bound == 1 && s >= beta) || (bound == 2 && s <= alpha)))
        return s;
    }
    // Null move: if passing still reaches beta, a real move should too. That fails where having to
    // move is a drawback, typical of king and pawn endings, hence the officer test; in check a
    // pass would be illegal. The false passed down prevents two passes in a row.
    if (nullOK && !inCheck && d >= 3 && ply > 0 && beta > -kMateStored && beta < kMateStored &&
        hasOfficer(p, p.Side)) {
      Pos null = p;
      null.Side = 1 - p.Side;
      null.EP = -1;
      null.Half++;
      const int s = -search(null, d - 3, -beta, -beta + 1, ply + 1, false);
      if (abort) return 0;
      if (s >= beta) return beta;
    }
  }

  MoveList list;
  p.pseudo(list);
  Keyed k(list);
  for (int i = 0; i < k.n; i++)
    k.keys[i] = order(p, k.moves[i], ttMove, ply);
  sortByKeys(k.moves, k.keys, k.n);

  // Kept because alpha rises in the loop, and the bound stored at the end is judged against the
  // original window.
  const int alpha0 = alpha;
  int bestScore = -kChessInf;
  int bestMove = 0;
  int n = 0;
  for (int i = 0; i < k.n; i++) {
    const int m = k.moves[i];
    const Pos child = p.Make(m);
    if (leavesKing(child, p.Side)) continue;
    n++;
    const bool loud = (m & kMoveCapture) != 0 || MovePromo(m) != 0;
    int e;
    if (!strong || n == 1) {
      e = -search(child, d - 1, -beta, -alpha, ply + 1, true);
    } else {
      int r = 0;
      // Late quiet moves are searched shallower: at depth 5 the fourth legal move gets 5 - 1 - 1 =
      // 3 plies and the eleventh 5 - 2 - 1 = 2.
      if (!loud && d >= 3 && n > 3 && !inCheck && m != killer_[ply][0] && m != killer_[ply][1])
        r = n > 10 && d >= 5 ? 2 : 1;
      e = -search(child, d - r - 1, -alpha - 1, -alpha, ply + 1, true);
      // The narrow window only tells whether the move beats alpha. If it does, the full search
      // gives its real score, except when an unreduced search already reached beta and the cutoff
      // stands.
      if (!abort && e > alpha && (r > 0 || e < beta))
        e = -search(child, d - 1, -beta, -alpha, ply + 1, true);
    }
    if (abort) return 0;
    if (e > alpha) alpha = e;
    if (e > bestScore) {
      bestScore = e;
      bestMove = m;
    }
    if (alpha >= beta) {
      if (strong && !loud) {
        // Checked so that the two killer slots never hold the same move.
        if (killer_[ply][0] != m) {
          killer_[ply][1] = killer_[ply][0];
          killer_[ply][0] = m;
        }
        int& h = hist_[p.Side * 4096 + MoveFrom(m) * 64 + MoveTo(m)];
        h = std::min(h + d * d, 0x40000);
      }
      break;
    }
  }
  // Adding the ply makes quicker mates score higher: mated at ply 3 is -99997, at ply 5 -99995.
  if (n == 0) return inCheck ? ply - kChessMate : 0;

  // Another position in the slot is always replaced; the same position only by a search at least
  // as deep.
  if (strong && (tt_->key[slot] != hash || d >= tt_->info[slot] / 4 - 1)) {
    int s = bestScore;
    // A score of 99997 found at ply 1 is stored as 99998, two plies from this node; read again at
    // ply 5 it becomes 99993, mate at ply 7.
    if (s >= kMateStored) {
      s += ply;
    } else if (s <= -kMateStored) {
      s -= ply;
    }
    const int bound = bestScore <= alpha0 ? 2 : bestScore >= beta ? 1 : 0;
    tt_->key[slot] = hash;
    tt_->move[slot] = bestMove;
    tt_->score[slot] = s;
    tt_->info[slot] = (d + 1) * 4 + bound;
  }
  return bestScore;
}

std::string chessAI::best(const Pos& pos, const std::map<std::string, int>* seen, int maxDepth,
                          int noise, Rand& rand) {
  const int64_t start = thinking_.NowNs();
  MoveList legal;
  pos.Legal(legal);
  if (legal.empty()) return "";
  if (legal.size() == 1) return uciOf(legal[0]);

  const int n = legal.size();
  std::vector<Pos> children;
  std::vector<bool> repeats(n, false);
  std::vector<int> orderKeys(n);
  std::vector<int> idx(n);
  children.reserve(n);
  for (int i = 0; i < n; i++) {
    children.push_back(pos.Make(legal[i]));
    if (seen != nullptr) {
      auto it = seen->find(children.back().Key());
      // A count above 1 means the position has already stood twice, so the move would bring the
      // third repetition and is scored 0 without a search.
      repeats[i] = it != seen->end() && it->second > 1;
    }
    orderKeys[i] = aiOrderKey(pos, legal[i]);
    idx[i] = i;
  }
  std::stable_sort(idx.begin(), idx.end(),
                   [&](int a, int b) { return orderKeys[a] > orderKeys[b]; });
  const int first = idx[0];

  std::vector<int> latest;
  std::vector<int> scores(n);
  for (int d = 1; d <= maxDepth; d++) {
    int bestD = -kChessInf;
    for (int i : idx) {
      int s = 0;
      if (!repeats[i]) {
        // The window stays open noise + 1 below the best so far, so moves that may still be
        // candidates get exact scores. With a best of 50 and noise 40, b is -9, and a move worth
        // 10 or more is not cut off.
        const int b = bestD == -kChessInf ? kChessInf : noise + 1 - bestD;
        s = -search(children[i], d - 1, -kChessInf, b, 1, true);
        if (abort) break;
      }
      scores[i] = s;
      bestD = std::max(bestD, s);
    }
    // An unfinished depth is dropped whole, since scores then mixes two depths; latest keeps the
    // last complete one.
    if (abort) break;
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return scores[a] > scores[b]; });
    latest = scores;
    depthDone = d;
    if (bestD >= kMateFound) break;
    // A new depth is not begun once 45% of the time is gone: with 600 ms, after 270 ms.
    const int64_t span = deadline - start;
    if (span > 0 &&
        static_cast<double>(thinking_.NowNs() - start) > 0.45 * static_cast<double>(span))
      break;
  }
  // Not even depth 1 finished, so the best move by capture order is played.
  if (latest.empty()) return uciOf(legal[first]);

  const int top = *std::max_element(latest.begin(), latest.end());
  // With noise 18 and a top of 30, moves scoring 12 or more are drawn from evenly. Once a mate is
  // in sight the margin is 0, so a slower mate is not picked over the quickest found.
  const int margin = std::abs(top) >= kMateFound ? 0 : noise;
  std::vector<int> candidates;
  for (int i = 0; i < n; i++)
    if (latest[i] >= top - margin) candidates.push_back(i);
  return uciOf(legal[candidates[rand.NextIntN(static_cast<int>(candidates.size()))]]);
}

}  // namespace palimbrosa::games

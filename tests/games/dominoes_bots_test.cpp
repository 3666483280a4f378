/*
 * Checks the domino decisions: botDominoes, which sees one seat's view, dominoesGod, which
 * searches with every hand known, and decide, which falls back from the second to the first. Deal
 * describes a table once and renders both the seat's view and the map of all hands, so the two
 * inputs agree. Search scores are compared with plainScore, a slow minimax over Plain that copies
 * the whole position for each move. Fixed or seeded random sources and stepped clocks make most
 * cases repeatable, while the stop flag test runs on real time. The last test plays poker,
 * dominoes and rummy through their rule books and compares decisions before and after a JSON round
 * trip.
 */
#include "games/dominoes_bots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../allocation_count.h"
#include "bot_rands.h"
#include "games/bot_decisions.h"
#include "games/card_bots.h"
#include "games/hub.h"
#include "games/poker_rules.h"
#include "games/rummy_rules.h"
#include "games/dominoes_rules.h"
#include "games/roster.h"
#include "games/thinking.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace dominoes_bots_test {

using testing::CountingRand;
using testing::FixedRand;

// Tile ids by pips.
int T(int a, int b) {
  // The pips may come in either order: T(6, 5) and T(5, 6) give the same id. Pips that form no
  // tile give -1.
  for (int t = 0; t < kTileCount; ++t)
    if (tileLow[t] == std::min(a, b) && tileHigh[t] == std::max(a, b)) return t;
  return -1;
}

wire::List listOf(const std::vector<int>& v) {
  return wire::List(v.begin(), v.end());
}

// A table as the decision sees it: every hand, the pile (next first), the open ends.
struct Deal {
  // Neither view() nor all() writes n; it is read by plainOf, so it has to equal hands.size()
  // wherever a Deal becomes a Plain.
  int n = 2;
  bool teams = false;
  bool drawGame = false;
  std::vector<std::vector<int>> hands;
  std::vector<int> bone;
  bool empty = false;
  // On an empty line le and re stay -1. A lead of -1 lets any tile open; otherwise only the tile
  // with that id may.
  int le = -1, re = -1, lead = -1;
  int seat = 0;
  std::vector<int> line;  // tiles shown on the line (only what the seat player counts as seen)

  int fit(int t) const {
    // The result is a bit mask, 1 for the left end and 2 for the right. An opening tile gets 3, as
    // if it fitted both ends.
    if (empty) return lead == -1 || t == lead ? 3 : 0;
    const auto has = [&](int p) { return tileLow[t] == p || tileHigh[t] == p; };
    // With 3 and 5 open, 3-5 gives 3, 0-3 gives 1, 5-6 gives 2 and 1-1 gives 0, which keeps it out
    // of the play list.
    return (has(le) ? 1 : 0) | (has(re) ? 2 : 0);
  }

  // The seat's view as the rule book words it.
  wire::Object view() const {
    wire::Object v;
    wire::List play;
    for (int t : hands[seat])
      if (fit(t) != 0) play.push_back(wire::List{t, fit(t)});
    // This has to be read before play is moved into the view, because the list's contents can't be
    // relied on afterwards.
    const bool none = play.empty();
    v["play"] = std::move(play);
    v["me"] = listOf(hands[seat]);
    wire::List shown;
    if (!empty) {
      // A test that sets only the open ends still gets a line that isn't empty: the one tile
      // joining le and re stands in for it, the double when they are equal.
      for (int t : line.empty() ? std::vector<int>{T(le, re)} : line)
        shown.push_back(wire::List{t, tileLow[t], tileHigh[t]});
    }
    v["line"] = std::move(shown);
    v["le"] = empty ? -1 : le;
    v["re"] = empty ? -1 : re;
    v["lead"] = lead;
    v["teams"] = teams ? 1 : 0;
    v["draw"] = drawGame ? 1 : 0;
    // A seat gets exactly one kind of option: tiles to play, else a draw if the game allows it and
    // the pile has tiles, else a pass.
    const bool canDraw = none && drawGame && !bone.empty();
    v["canDraw"] = canDraw ? 1 : 0;
    v["canPass"] = none && !canDraw ? 1 : 0;
    return v;
  }

  wire::Object all() const {
    wire::List hs;
    for (const auto& h : hands)
      hs.push_back(listOf(h));
    return wire::Object{{"hands", std::move(hs)}, {"bone", listOf(bone)}};
  }
};

std::string actionText(const std::optional<wire::Object>& a) {
  // Turning a missing decision into a word lets one string comparison cover both an action and no
  // action at all.
  return a ? wire::Encode(*a) : "none";
}

// A clock that moves step per read and counts its reads.
class ReadCountingClock final : public ThinkClock {
 public:
  explicit ReadCountingClock(int64_t step) : step_(step) {}
  // The clock moves before it answers, so with a step of 1 the first read returns 1 and the second
  // 2.
  int64_t NowNs() override { return ++reads, now_ += step_; }
  int reads = 0;

 private:
  int64_t now_ = 0;
  int64_t step_;
};

const Bot& level(int l) {
  return *BotAtLevel(l);
}

TEST(DominoesBots, LevelOnePlaysTheCandidateOfTheLargestDraw) {
  Deal d;
  d.le = 3;
  d.re = 5;
  d.hands = {{T(3, 5), T(0, 3), T(5, 6), T(1, 1), T(3, 3)}, {T(2, 2)}};
  // Candidates in order: 3-5 left, 3-5 right, 0-3 left, 5-6 right, 3-3 left.
  const std::vector<std::pair<int, const char*>> cands = {
      {T(3, 5), "l"}, {T(3, 5), "r"}, {T(0, 3), "l"}, {T(5, 6), "r"}, {T(3, 3), "l"}};
  for (int seed = 0; seed < 200; ++seed) {
    CountingRand rng(seed);
    const auto a = botDominoes(d.view(), 0, &level(1), rng);
    // A second generator with the same seed replays the draws the bot took, one per candidate in
    // list order, so the expected choice is worked out independently.
    JavaRand again = NewJavaRand(seed);
    size_t best = 0;
    double top = -1;
    for (size_t i = 0; i < cands.size(); ++i) {
      const double u = again.NextDouble();
      // The strict comparison leaves the earlier candidate in place on equal draws.
      if (u > top) top = u, best = i;
    }
    // Four tiles fit, yet there are five draws, since 3-5 goes on either end and counts as two
    // candidates. 1-1 fits nowhere and takes none.
    ASSERT_EQ(rng.draws, 5);
    ASSERT_EQ(a, (wire::Object{{"k", "play"}, {"t", cands[best].first}, {"e", cands[best].second}}))
        << seed;
  }
}

TEST(DominoesBots, NothingToPlaceDrawsPassesOrHasNoDecision) {
  struct Case {
    int canDraw, canPass;
    const char* want;
  };
  for (const Case c : {Case{1, 0, R"({"k":"draw"})"}, Case{0, 1, R"({"k":"pass"})"},
                       Case{1, 1, R"({"k":"draw"})"}, Case{0, 0, "none"}}) {
    for (bool noList : {false, true}) {
      wire::Object v{{"play", wire::List{}}, {"canDraw", c.canDraw}, {"canPass", c.canPass},
                     {"me", wire::List{1, 2}}, {"line", wire::List{}}};
      // A view without the play key must lead to the same answer as one with an empty list.
      if (noList) v.erase("play");
      const wire::Object all{{"hands", wire::List{wire::List{1, 2}, wire::List{3}}},
                             {"bone", wire::List{}}};
      JavaRand rng = NewJavaRand(1);
      EXPECT_EQ(actionText(botDominoes(v, 0, &level(5), rng)), c.want);
      EXPECT_EQ(actionText(dominoesGod(v, 0, &ZeboBot(), rng, all, Thinking{})), c.want);
    }
  }
}

TEST(DominoesBots, SeatPlayerWeights) {
  // Noise-free draws (every NextDouble 0) leave the weights alone.
  struct Case {
    const char* name;
    Deal deal;
    int level;
    const char* want;
  };
  Deal doubleLead;  // 3-3 with two mates: 12 + 5 + 3·2 twice = 29, over 6-5 with one mate: 25
  doubleLead.empty = true;
  doubleLead.hands = {{T(6, 5), T(3, 3), T(3, 0), T(3, 1), T(6, 0)}, {T(2, 2)}};
  // 1-2 at the right and 3-0 at the left both weigh 6; the first stays on a tie, unless every
  // tile of a pip the play leaves open is in sight (from level 7: 0.8 × 7 for the pip 2).
  Deal seen;
  // Seven tiles carry a 2. Six are on this line and the seventh, 1-2, is in the seat's own hand,
  // so playing it opens a pip nobody else can match.
  seen.le = 3;
  seen.re = 1;
  seen.hands = {{T(3, 0), T(1, 2)}, {T(4, 4)}};
  seen.line = {T(0, 2), T(2, 2), T(2, 3), T(2, 4), T(2, 5), T(2, 6)};
  const Case cases[] = {
      {"a double lead counts its mates twice", doubleLead, 2, R"({"k":"play","t":18})"},
      {"level 6 knows nothing of seen tiles", seen, 6, R"({"e":"l","k":"play","t":3})"},
      {"level 7 counts the seen pip", seen, 7, R"({"e":"r","k":"play","t":8})"},
  };
  for (const Case& c : cases) {
    FixedRand rng(0.0);
    EXPECT_EQ(actionText(botDominoes(c.deal.view(), 0, &level(c.level), rng)), c.want) << c.name;
  }
  // At level 11 there is no noise: any draws give the same play.
  for (int seed = 0; seed < 50; ++seed) {
    JavaRand rng = NewJavaRand(seed);
    EXPECT_EQ(actionText(botDominoes(seen.view(), 0, &ZeboBot(), rng)),
              R"({"e":"r","k":"play","t":8})");
  }
}

TEST(DominoesBots, WithoutAUsableMapTheAllSeeingPlayerHasNoDecision) {
  Deal d;
  d.le = 3;
  d.re = 5;
  d.hands = {{T(3, 5), T(0, 3)}, {T(2, 2)}};
  const wire::List hand{T(3, 5), T(0, 3)};
  // In turn: no hands at all, hands that are not a list, a single hand, and five hands.
  const wire::Object maps[] = {
      {},
      {{"hands", 3}},
      {{"hands", wire::List{hand}}},
      {{"hands", wire::List{hand, hand, hand, hand, hand}}},
  };
  for (const wire::Object& all : maps) {
    JavaRand rng = NewJavaRand(1);
    EXPECT_FALSE(dominoesGod(d.view(), 0, &ZeboBot(), rng, all, Thinking{})) << wire::Encode(all);
  }
  JavaRand rng = NewJavaRand(1);
  // The map is well formed here, but it holds two hands, so seat 2 has none.
  EXPECT_FALSE(dominoesGod(d.view(), 2, &ZeboBot(), rng, d.all(), Thinking{}));
}

TEST(DominoesBots, EqualOpenPipsAreOneMoveToTheSearchAndTwoToTheSeatPlayer) {
  Deal d;
  d.le = 4;
  // With 4 open at both ends, 4-1 has a fit of 3. The seat player draws once for each end, while
  // the search keeps only the left placement because both lead to the same position.
  d.re = 4;
  d.hands = {{T(4, 1), T(6, 6)}, {T(2, 2), T(0, 0)}};
  CountingRand rng(3);
  ASSERT_TRUE(botDominoes(d.view(), 0, &level(1), rng));
  EXPECT_EQ(rng.doubles, 2);
  std::vector<int> bone;
  auto root = dominoesRoot(d.view(), 0, d.all(), bone);
  ASSERT_TRUE(root);
  const wire::Object v = d.view();
  const auto moves = dominoesRootScores(*root, wire::OptArray(&v, "play"), 4);
  ASSERT_TRUE(moves);
  ASSERT_EQ(moves->size(), 1u);
  EXPECT_FALSE(moves->front().right);
}

TEST(DominoesBots, BlockedRoundsScoreTheWinningSidesOwnPips) {
  // Blocked states (every seat passed): the bot's side wins with the least pips, by its own.
  struct Case {
    std::vector<std::vector<int>> hands;
    bool teams;
    int64_t score;
  };
  const Case cases[] = {
      {{{T(6, 6)}, {T(6, 5), T(4, 4)}}, false, 50012},
      {{{T(1, 2)}, {T(6, 5), T(4, 4)}}, false, 50003},
      {{{T(6, 5)}, {T(1, 2)}}, false, -50011},
      {{{T(6, 5)}, {T(1, 2)}, {T(3, 0)}}, false, 0},  // two others share the least
      {{{T(3, 3)}, {T(0, 1)}, {T(1, 1)}, {T(4, 4)}}, true, 50008},  // seats 0 and 2: 6 + 2
  };
  // The state is filled in by hand: each hand is a set of bits, one per tile id, and passes equal
  // to the number of seats marks the round as blocked.
  for (const Case& c : cases) {
    dom s;
    s.n = static_cast<int>(c.hands.size());
    s.teams = c.teams;
    for (int i = 0; i < s.n; ++i)
      for (int t : c.hands[i])
        s.hand[i] |= uint64_t{1} << t;
    s.empty = false;
    s.le = 0;
    s.re = 0;
    s.passes = s.n;
    // The window of 2^31 either way is far wider than any score, so it cuts nothing off and the
    // exact value comes back.
    EXPECT_EQ(search(s, 5, -(int64_t{1} << 31), int64_t{1} << 31), c.score) << c.score;
  }
  // At a table: playing 1-6 keeps 1-2 (3 pips), playing 1-2 keeps 1-6 (7); both then block
  // against 4-5 (9). The search takes the win that keeps more of its own pips.
  Deal d;
  d.le = 1;
  d.re = 0;
  d.hands = {{T(1, 2), T(1, 6)}, {T(4, 5)}};
  JavaRand rng = NewJavaRand(1);
  CountingThinkClock clock(0);
  EXPECT_EQ(actionText(dominoesGod(d.view(), 0, &ZeboBot(), rng, d.all(), Thinking{&clock, {}})),
            R"({"e":"l","k":"play","t":8})");
}

TEST(DominoesBots, EqualScoresGoToMorePipsThenACoin) {
  // Teams: whichever the bot plays, its partner goes out next: the same score.
  Deal partner;
  // After either play a 1 is still open on the right, seat 1 can't place 0-0, and seat 2 goes out
  // with 1-6. The other side then holds 0 + 14 pips, so both plays score 100014 and 1-5 wins with
  // 6 pips against 3.
  partner.n = 4;
  partner.teams = true;
  partner.le = 1;
  partner.re = 1;
  partner.hands = {{T(1, 2), T(1, 5)}, {T(0, 0)}, {T(1, 6)}, {T(3, 3), T(4, 4)}};
  Deal flipped = partner;
  // Neither the order of the hand nor the coin may change the choice while the pips differ.
  flipped.hands[0] = {T(1, 5), T(1, 2)};
  // One tile that fits both ends and goes out either way: left or right by the coin.
  Deal coin;
  // Both placements use the same tile, so the pips tie as well and only the coin is left to
  // decide: false gives left, true gives right.
  coin.le = 2;
  coin.re = 3;
  coin.hands = {{T(2, 3)}, {T(6, 6)}};
  struct Case {
    const Deal* deal;
    bool coin;
    const char* want;
  };
  const Case cases[] = {
      {&partner, false, R"({"e":"l","k":"play","t":11})"},
      {&flipped, true, R"({"e":"l","k":"play","t":11})"},
      {&coin, false, R"({"e":"l","k":"play","t":14})"},
      {&coin, true, R"({"e":"r","k":"play","t":14})"},
  };
  for (const Case& c : cases) {
    FixedRand rng(0.0, 0, c.coin);
    CountingThinkClock clock(0);
    EXPECT_EQ(
        actionText(dominoesGod(c.deal->view(), 0, &ZeboBot(), rng, c.deal->all(), Thinking{&clock, {}})),
        c.want);
  }
}

TEST(DominoesBots, AFirstDepthThatEndsTheRoundGoesNoDeeper) {
  Deal d;  // the bot goes out at once
  d.le = 2;
  d.re = 3;
  d.hands = {{T(2, 6)}, {T(6, 6), T(5, 5)}};
  ReadCountingClock clock(1);
  JavaRand rng = NewJavaRand(1);
  ASSERT_TRUE(dominoesGod(d.view(), 0, &ZeboBot(), rng, d.all(), Thinking{&clock, {}}));
  // The deadline's read and depth 2's first node: no third for depth 4.
  EXPECT_EQ(clock.reads, 2);
}

TEST(DominoesBots, PastTheDeadlineBeforeDepthTwoTheSearchAnswersNothing) {
  Deal d;
  d.le = 2;
  d.re = 3;
  d.hands = {{T(2, 6), T(3, 4)}, {T(6, 6), T(5, 5)}};
  CountingThinkClock late(800'000'000);
  JavaRand rng = NewJavaRand(1);
  EXPECT_FALSE(dominoesGod(d.view(), 0, &ZeboBot(), rng, d.all(), Thinking{&late, {}}));
  CountingThinkClock onTime(1);
  EXPECT_TRUE(dominoesGod(d.view(), 0, &ZeboBot(), rng, d.all(), Thinking{&onTime, {}}));
  // The dispatcher then asks the seat player.
  for (int seed = 0; seed < 20; ++seed) {
    // Each seed gets a new clock, so time used up by one decision doesn't carry over into the
    // next.
    CountingThinkClock clock(800'000'000);
    JavaRand a = NewJavaRand(seed), b = NewJavaRand(seed);
    const wire::Object v = d.view(), all = d.all();
    const auto played =
        decide("dominoes", &v, 0, &ZeboBot(), a, nullptr, nullptr, &all, false, Thinking{&clock, {}});
    ASSERT_TRUE(played);
    ASSERT_EQ(played, botDominoes(v, 0, &ZeboBot(), b)) << seed;
  }
}

// An opening of four seats, seven tiles each, no pile: more than the deadline can search.
Deal fourSeatOpening(int seed) {
  std::mt19937 gen(static_cast<uint32_t>(seed));
  std::vector<int> tiles(kTileCount);
  for (int t = 0; t < kTileCount; ++t)
    tiles[t] = t;
  std::shuffle(tiles.begin(), tiles.end(), gen);
  Deal d;
  d.n = 4;
  d.teams = seed % 2 == 0;
  d.empty = true;
  // Four hands of seven use up all 28 tiles, and with the lead left at -1 seat 0 may open with any
  // of its own.
  for (int s = 0; s < 4; ++s)
    d.hands.emplace_back(tiles.begin() + 7 * s, tiles.begin() + 7 * s + 7);
  return d;
}

TEST(DominoesBots, AClosedTableEndsTheSearchAtOnce) {
  const Deal d = fourSeatOpening(4);
  const Thinking thinking{nullptr, NewStopFlag()};
  const auto start = std::chrono::steady_clock::now();
  // The thread holds thinking by reference and must be joined before the test returns. For that
  // reason nothing before the join is an ASSERT, which would leave early with the thread still
  // joinable.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    thinking.stop->store(true);
  });
  JavaRand rng = NewJavaRand(1);
  const auto a = dominoesGod(d.view(), 0, &ZeboBot(), rng, d.all(), thinking);
  // Time is taken before the join, so only the search is measured. At least 100 ms shows it was
  // still running when the flag was set; under 120 ms shows it noticed within about 20 ms.
  const auto took = std::chrono::steady_clock::now() - start;
  closer.join();
  EXPECT_FALSE(a);
  EXPECT_LT(took, std::chrono::milliseconds(120));
  EXPECT_GE(took, std::chrono::milliseconds(100));
}

TEST(DominoesBots, ACopyOfTheSearchStateAllocatesNothing) {
  const Deal d = fourSeatOpening(1);
  std::vector<int> bone;
  auto root = dominoesRoot(d.view(), 0, d.all(), bone);
  ASSERT_TRUE(root);
  const wire::Object v = d.view();
  // The count starts after the view, the map and the root are built, since those do allocate. Only
  // the copy, the play and a search of depth 3 fall in the measured stretch.
  const long before = palimbrosa::testing::AllocationCount();
  dom child = root->copy();
  child.play(d.hands[0][0], false);
  const int64_t score = search(child, 3, -(int64_t{1} << 31), int64_t{1} << 31);
  EXPECT_EQ(palimbrosa::testing::AllocationCount(), before);
  (void)score;
}

// The round as a plain game tree, scored as the decision scores it, searched without pruning.
struct Plain {
  int n;
  bool teams, drawGame;
  std::vector<std::vector<int>> hands;  // each in ascending id
  std::vector<int> bone;
  // Index of the next tile to draw. Drawing moves it on and leaves bone itself unchanged.
  size_t bonePos = 0;
  int le, re, lead, turn, passes = 0, me;
  bool empty;

  // With teams, seats 0 and 2 form side 0 and seats 1 and 3 side 1; otherwise each seat is its own
  // side.
  int side(int s) const { return teams ? s % 2 : s; }
  static int sum(const std::vector<int>& h) {
    int p = 0;
    for (int t : h)
      p += tileLow[t] + tileHigh[t];
    return p;
  }
};

// Every line's score to depth; ended stays true only when no line was cut by the depth.
int64_t plainScore(const Plain& p, int depth, bool& ended) {
  for (int s = 0; s < p.n; ++s) {
    if (!p.hands[s].empty()) continue;
    int64_t own = 0, other = 0;
    for (int i = 0; i < p.n; ++i)
      (p.side(i) == p.side(p.me) ? own : other) += Plain::sum(p.hands[i]);
    // A win counts the pips left on the other sides, a loss the pips left on the bot's own. Going
    // out against a lone 6-6 gives 100012; losing with 1-2 in hand gives -100003.
    return p.side(s) == p.side(p.me) ? other + 100000 : -(own + 100000);
  }
  // Every seat has passed in a row, as any play sets the count back to 0. The side with the fewest
  // pips wins.
  if (p.passes >= p.n) {
    std::vector<int64_t> sides(p.teams ? 2 : p.n, 0);
    for (int i = 0; i < p.n; ++i)
      sides[p.side(i)] += Plain::sum(p.hands[i]);
    const int64_t least = *std::min_element(sides.begin(), sides.end());
    // A shared lowest total is a draw even when the bot's side isn't one of those sharing it:
    // totals of 11, 3 and 3 give 0.
    if (std::count(sides.begin(), sides.end(), least) > 1) return 0;
    const int64_t own = sides[p.side(p.me)];
    return own == least ? own + 50000 : -(own + 50000);
  }
  if (depth <= 0) {
    ended = false;
    int64_t ownPips = 0, otherPips = 0, ownTiles = 0, otherTiles = 0;
    for (int i = 0; i < p.n; ++i) {
      const bool own = p.side(i) == p.side(p.me);
      (own ? ownPips : otherPips) += Plain::sum(p.hands[i]);
      (own ? ownTiles : otherTiles) += static_cast<int64_t>(p.hands[i].size());
    }
    // An estimate for an unfinished round. With 12 pips in one tile against 9 pips in two, it is 9
    // - 12 + 6 * (2 - 1) = 3. All 28 tiles hold 168 pips, so it stays within 336 either way, far
    // from the 50000 of a finished round.
    return otherPips - ownPips + 6 * (otherTiles - ownTiles);
  }
  const bool maximise = p.side(p.turn) == p.side(p.me);
  std::vector<int64_t> scores;
  const std::vector<int>& hand = p.hands[p.turn];
  for (size_t i = 0; i < hand.size(); ++i) {
    const int t = hand[i], lo = tileLow[t], hi = tileHigh[t];
    std::vector<bool> ends;  // false: left, true: right
    if (p.empty) {
      if (p.lead == -1 || p.lead == t) ends = {false};
    } else {
      if (lo == p.le || hi == p.le) ends.push_back(false);
      // When both ends show the same pip, the right placement would repeat the left one, so it is
      // dropped.
      if ((lo == p.re || hi == p.re) && !(ends.size() == 1 && p.le == p.re)) ends.push_back(true);
    }
    for (bool right : ends) {
      Plain c = p;
      c.hands[p.turn].erase(c.hands[p.turn].begin() + static_cast<std::ptrdiff_t>(i));
      if (c.empty) {
        c.le = lo, c.re = hi, c.empty = false, c.lead = -1;
      } else if (right) {
        // The pip that doesn't touch the line becomes the new end: 2-6 placed on a 2 leaves 6
        // open. A double leaves the end as it was.
        c.re = lo == c.re ? hi : lo;
      } else {
        c.le = hi == c.le ? lo : hi;
      }
      c.passes = 0;
      // A seat that has just emptied its hand keeps the turn; the next call finds the empty hand
      // and scores it before looking at the turn.
      if (!c.hands[p.turn].empty()) c.turn = (c.turn + 1) % c.n;
      scores.push_back(plainScore(c, depth - 1, ended));
    }
  }
  if (!scores.empty())
    return maximise ? *std::max_element(scores.begin(), scores.end())
                    : *std::min_element(scores.begin(), scores.end());
  Plain c = p;
  if (c.drawGame && c.bonePos < c.bone.size()) {
    // The whole run of draws costs one level of depth and the turn stays with the seat. If the
    // pile runs out without a fit, the next call finds no move and no pile and passes.
    while (c.bonePos < c.bone.size()) {
      const int t = c.bone[c.bonePos++];
      auto& h = c.hands[c.turn];
      h.insert(std::upper_bound(h.begin(), h.end(), t), t);
      const bool fits = c.empty ? (c.lead == -1 || c.lead == t)
                                : (tileLow[t] == c.le || tileHigh[t] == c.le ||
                                   tileLow[t] == c.re || tileHigh[t] == c.re);
      if (fits) break;
    }
  } else {
    c.passes++;
    c.turn = (c.turn + 1) % c.n;
  }
  return plainScore(c, depth - 1, ended);
}

// A seeded endgame: 2 to 4 seats with at most 3 tiles each, a block or a draw game with at most
// 3 tiles in the pile, open ends of any pips (or an empty line with a tile that must lead).
Deal endgame(int seed) {
  std::mt19937 gen(static_cast<uint32_t>(seed) * 2654435761u + 17);
  // Gives 0 to n - 1. Each call uses up generator output, so adding or reordering calls changes
  // the endgames that the seeds stand for.
  const auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<uint32_t>(n)); };
  std::vector<int> tiles(kTileCount);
  for (int t = 0; t < kTileCount; ++t)
    tiles[t] = t;
  std::shuffle(tiles.begin(), tiles.end(), gen);
  Deal d;
  d.n = 2 + pick(3);
  // Teams are possible only with four seats; with fewer, the second pick isn't made at all.
  d.teams = d.n == 4 && pick(2) == 0;
  d.drawGame = pick(2) == 0;
  size_t next = 0;
  for (int s = 0; s < d.n; ++s) {
    const int count = 1 + pick(3);
    d.hands.emplace_back(tiles.begin() + static_cast<std::ptrdiff_t>(next),
                         tiles.begin() + static_cast<std::ptrdiff_t>(next + count));
    next += static_cast<size_t>(count);
  }
  if (d.drawGame) {
    // At most 4 * 3 tiles in hands and 3 in the pile make 15, so the ranges stay inside the 28
    // shuffled tiles.
    const int count = pick(4);
    d.bone.assign(tiles.begin() + static_cast<std::ptrdiff_t>(next),
                  tiles.begin() + static_cast<std::ptrdiff_t>(next + count));
  }
  d.seat = pick(d.n);
  d.empty = pick(10) == 0;
  if (d.empty) {
    d.lead = pick(2) == 0 ? -1 : d.hands[d.seat][0];
  } else {
    // The seat can place its first tile, so the search always runs.
    const int first = d.hands[d.seat][0];
    // One end takes a pip of the seat's first tile and the other any pip from 0 to 6; the swap
    // lets the matching end be either one.
    d.le = pick(2) == 0 ? tileLow[first] : tileHigh[first];
    d.re = pick(7);
    if (pick(2) == 0) std::swap(d.le, d.re);
  }
  return d;
}

Plain plainOf(const Deal& d) {
  // The seat to decide is both the one to move and the one scored for. Designated initializers
  // must keep the order in which Plain declares its fields.
  Plain p{.n = d.n, .teams = d.teams, .drawGame = d.drawGame, .hands = d.hands, .bone = d.bone,
          .le = d.le, .re = d.re, .lead = d.lead, .turn = d.seat, .me = d.seat, .empty = d.empty};
  for (auto& h : p.hands)
    std::sort(h.begin(), h.end());
  return p;
}

TEST(DominoesBots, EndgameScoresEqualAPlainMinimax) {
  int solved = 0, played = 0;
  for (int seed = 0; seed < 500; ++seed) {
    const Deal d = endgame(seed);
    const wire::Object v = d.view();
    const wire::List* play = wire::OptArray(&v, "play");
    if (play->empty()) continue;
    ++played;
    std::vector<int> bone;
    auto root = dominoesRoot(v, d.seat, d.all(), bone);
    ASSERT_TRUE(root);
    // Where the decision's deepening stops: the first depth whose best is a round's end.
    int stopDepth = 28;
    // The root scores at the stopping depth, kept so the move actually played can be judged
    // against them below.
    std::vector<DomRootMove> atStop;
    for (int depth = 2; depth <= 28; depth += 2) {
      const auto moves = dominoesRootScores(*root, play, depth);
      ASSERT_TRUE(moves);
      bool allEnded = true;
      int64_t best = -(int64_t{1} << 40);
      for (const DomRootMove& m : *moves) {
        Plain c = plainOf(d);
        auto& h = c.hands[d.seat];
        // The move is applied by hand here, by the same rules as in plainScore, and takes up one
        // level. That is why the comparison uses depth - 1.
        h.erase(std::find(h.begin(), h.end(), m.tile));
        const int lo = tileLow[m.tile], hi = tileHigh[m.tile];
        if (c.empty) {
          c.le = lo, c.re = hi, c.empty = false, c.lead = -1;
        } else if (m.right) {
          c.re = lo == c.re ? hi : lo;
        } else {
          c.le = hi == c.le ? lo : hi;
        }
        if (!h.empty()) c.turn = (c.turn + 1) % c.n;
        bool ended = true;
        ASSERT_EQ(m.score, plainScore(c, depth - 1, ended))
            << "seed " << seed << " depth " << depth << " tile " << m.tile;
        // If the depth cut no line, going far deeper can't change the score.
        if (ended) {
          bool deep = true;
          ASSERT_EQ(m.score, plainScore(c, 1000, deep)) << "seed " << seed;
        }
        allEnded = allEnded && ended;
        best = std::max(best, m.score);
      }
      // Only finished rounds reach 50000 either way, so estimates never stop the deepening. A
      // blocked tie scores 0 and doesn't stop it here either. A stopDepth of 28 means both the
      // last depth and not stopped yet.
      if (stopDepth == 28 && (best >= 50000 || best <= -50000 || depth == 28)) {
        stopDepth = depth;
        atStop = *moves;
      }
      if (allEnded) {
        ++solved;
        // With every line played out, later depths would repeat these scores, so this depth can
        // stand for wherever the decision stops.
        if (stopDepth == 28) stopDepth = depth, atStop = *moves;
        break;
      }
    }
    // The move played is one of the best where the deepening stopped.
    JavaRand rng = NewJavaRand(seed);
    CountingThinkClock clock(0);
    const auto a = dominoesGod(v, d.seat, &ZeboBot(), rng, d.all(), Thinking{&clock, {}});
    ASSERT_TRUE(a) << seed;
    const int tile = wire::OptInt(&*a, "t", -1);
    // An opening play carries no end, so it reads as left, which is how the root moves mark it.
    const bool right = wire::OptString(&*a, "e", "l") == "r";
    // Starting chosen at the lowest value makes a played move that isn't among the root moves fail
    // the comparison.
    int64_t best = -(int64_t{1} << 40), chosen = best;
    for (const DomRootMove& m : atStop) {
      best = std::max(best, m.score);
      if (m.tile == tile && m.right == right) chosen = m.score;
    }
    ASSERT_EQ(chosen, best) << "seed " << seed << " stop " << stopDepth;
  }
  // endgame always leaves the seat a tile to place, so no seed may be skipped. The second count
  // makes sure most endgames were compared to their very end, not just on estimates.
  EXPECT_EQ(played, 500);
  EXPECT_GT(solved, 400);
}

// Every decision of seeded games of the three rule books, from the view the rule book built and
// from the same view after a trip through JSON: the same action with the same seed.
TEST(CardBots, AViewDecodedFromJsonDecidesAsTheRuleBooksOwn) {
  int decisions = 0;
  for (int game = 0; game < 12; ++game) {
    JavaRand deal = NewJavaRand(300 + game);
    std::unique_ptr<Rules> rules;
    switch (game % 3) {
      case 0:
        rules = NewPoker(2 + game % 4, 1000, 5, deal, 0);
        break;
      case 1:
        rules = NewDominoes(2 + game % 3, game % 2 == 0, game % 4 == 1, 0, deal, 0);
        break;
      default:
        rules = NewRummy(2 + game % 3, 0, deal, 0);
        break;
    }
    int64_t now = 0;
    for (int step = 0; step < 120 && !rules->Over(); ++step) {
      const int seat = rules->Turn();
      if (seat < 0) {
        // No seat is to move, so time jumps to the rule book's next event. The max keeps it from
        // running backwards, and each such tick uses one of the 120 steps.
        now = std::max(now, rules->NextAt());
        rules->Tick(now);
        continue;
      }
      const wire::Object v = rules->View(seat, now);
      const auto decoded = wire::Decode(wire::Encode(v));
      ASSERT_TRUE(decoded.ok());
      const wire::Object all = *godView(*rules, rules->Seats());
      const auto allBack = wire::Decode(wire::Encode(all));
      ASSERT_TRUE(allBack.ok());
      // Every third step asks ZeboBot; the others go through levels 1 to 10 as game and step
      // advance.
      const Bot& bot = step % 3 == 0 ? ZeboBot() : *BotAtLevel(1 + (game + step) % 10);
      // Each call gets its own clock and generator from equal starting values, so any difference
      // in the answers comes from the view or the map.
      CountingThinkClock c1(1000), c2(1000);
      JavaRand r1 = NewJavaRand(step), r2 = NewJavaRand(step);
      const auto a = decide(rules->Game(), &v, seat, &bot, r1, nullptr, nullptr, &all, false,
                            Thinking{&c1, {}});
      const auto b = decide(rules->Game(), &decoded.value(), seat, &bot, r2, nullptr, nullptr,
                            &allBack.value(), false, Thinking{&c2, {}});
      ASSERT_EQ(a, b) << rules->Game() << " game " << game << " step " << step;
      ASSERT_TRUE(a) << rules->Game() << " game " << game << " step " << step;
      // The action is then played for real, so it must be legal as well as equal, and the next
      // view comes from a position the bots reached.
      ASSERT_EQ(rules->Act(seat, *a, now), "") << wire::Encode(*a);
      ++decisions;
    }
  }
  // Guards against games that end early or spend their steps on ticks, which would leave the
  // comparison with few cases.
  EXPECT_GT(decisions, 500);
}

}  // namespace dominoes_bots_test
}  // namespace palimbrosa::games

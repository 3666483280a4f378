#include "games/rummy_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../mutate.h"
#include "deck_rand.h"
#include "rummy_test_cards.h"
#include "scripted_rand.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace rummy_rules_test {

using testing::Card;
using testing::Cards;
using testing::DeckAnswers;
using testing::DeckWith;
using testing::ScriptedRand;

constexpr int64_t kT = 5'000'000;

// The deck that deals each seat the named cards first (in hand order) with `dealer` dealing to
// n seats, then turns up after[0] and leaves after[1..] as the stock's next draws. Every other
// place holds the lowest card not named.
std::vector<int> DeckFor(int n, int dealer, const std::vector<std::string_view>& hands,
                         std::string_view after = "") {
  const int dealt = n * (n == 2 ? 10 : 7);
  std::vector<std::vector<int>> named;
  std::set<int> used;
  for (std::string_view h : hands) {
    named.push_back(h.empty() ? std::vector<int>{} : Cards(h));
    used.insert(named.back().begin(), named.back().end());
  }
  const std::vector<int> rest = after.empty() ? std::vector<int>{} : Cards(after);
  used.insert(rest.begin(), rest.end());
  int filler = 0;
  const auto nextFiller = [&] {
    while (used.count(filler))
      filler++;
    return filler++;
  };
  std::vector<int> top;
  for (int k = 0; k < dealt; k++) {
    const int seat = (dealer + 1 + k % n) % n;
    const size_t pass = k / n;
    const bool isNamed = seat < static_cast<int>(named.size()) && pass < named[seat].size();
    top.push_back(isNamed ? named[seat][pass] : nextFiller());
  }
  top.insert(top.end(), rest.begin(), rest.end());
  return DeckWith(top);
}

// A source whose first deal comes from `dealer` and deals the decks in turn, one a round.
ScriptedRand Dealing(int dealer, const std::vector<std::vector<int>>& decks) {
  std::vector<int32_t> answers = {dealer};
  for (const auto& deck : decks) {
    const std::vector<int32_t> a = DeckAnswers(deck);
    answers.insert(answers.end(), a.begin(), a.end());
  }
  return ScriptedRand(answers);
}

wire::Object Draw(std::string_view from = "s") {
  return {{"k", "draw"}, {"from", from}};
}
wire::Object Meld(std::string_view cards) {
  wire::List c;
  for (int card : Cards(cards))
    c.push_back(card);
  return {{"k", "meld"}, {"c", std::move(c)}};
}
wire::Object Lay(std::string_view card, int meld) {
  return {{"k", "lay"}, {"c", Card(card)}, {"m", meld}};
}
wire::Object Discard(std::string_view card) {
  return {{"k", "discard"}, {"c", Card(card)}};
}

std::vector<int> ListOf(const wire::Value& v) {
  std::vector<int> out;
  for (const wire::Value& e : v.list())
    out.push_back(static_cast<int>(e.asInt()));
  return out;
}

TEST(RummyRules, DealsTenOrSevenAndTurnsOneUp) {
  struct Case {
    int seats, each, stock;
  };
  for (const Case& c :
       {Case{2, 10, 31}, Case{3, 7, 30}, Case{4, 7, 23}, Case{1, 10, 31}, Case{9, 7, 23}}) {
    SCOPED_TRACE(c.seats);
    // Dealer 1: the seat after it gets the deck's first card, the dealer the last of a pass.
    const std::vector<int> deck = DeckWith({});
    ScriptedRand rng = Dealing(1, {deck});
    auto game = NewRummy(c.seats, 100, rng, kT);
    const int n = game->Seats();
    const wire::Object v = game->View(-1, kT);
    EXPECT_EQ(v.at("stock").asInt(), c.stock);
    EXPECT_EQ(v.at("discN").asInt(), 1);
    EXPECT_EQ(v.at("disc").asInt(), deck[n * c.each]);
    EXPECT_EQ(game->Stock().back(), deck[n * c.each + 1]);
    EXPECT_EQ(v.at("dealer").asInt(), 1);
    EXPECT_EQ(v.at("turn").asInt(), 2 % n);
    EXPECT_EQ(v.at("dl").asInt(), kT + 60'000);
    EXPECT_EQ(v.at("st").text(), "draw");
    for (int s = 0; s < n; s++) {
      ASSERT_EQ(game->Hands()[s].size(), static_cast<size_t>(c.each));
      EXPECT_EQ(game->Hands()[s][0], deck[(s - 2 + n) % n]) << s;
      EXPECT_EQ(game->Hands()[s][1], deck[n + (s - 2 + n) % n]) << s;
    }
  }
}

// Three seats, seat 2 dealing. Seat 0 melds two melds and keeps the Ah; seat 1 melds four eights
// and lays the 5h on seat 0's fives; seat 2 melds a run and throws the 9d, which seat 0 takes.
// Seat 0 may not throw it straight back, lays the Ah off and goes out by discarding the 9d.
TEST(RummyRules, GoingOutByTheDiscardJustTakenScoresTheOtherHands) {
  ScriptedRand rng = Dealing(
      2, {DeckFor(3, 2, {"2h 3h 4h 5s 5d 5c Ah", "8c 8d 8h 8s Kh Td 5h", "9s Ts Js Qs Ac 7c 7d"},
                  "3c Kc 2c 9d")});
  auto game = NewRummy(3, 100, rng, kT);
  struct Step {
    int seat;
    wire::Object action;
    std::string_view want;
  };
  const Step steps[] = {
      {0, Draw(), ""},
      {0, Meld("2h 3h 4h"), ""},
      {0, Meld("5s 5d 5c"), ""},
      {0, Discard("Kc"), ""},
      {1, Draw(), ""},
      {1, Meld("8c 8d 8h 8s"), ""},
      {1, Lay("5h", 1), ""},
      {1, Discard("2c"), ""},
      {2, Draw(), ""},
      {2, Meld("Js 9s Ts Qs"), ""},
      {2, Discard("9d"), ""},
      {0, Draw("d"), ""},
      {0, Discard("9d"), "back"},
      {0, Lay("Ah", 0), ""},
      {0, Discard("9d"), ""},
  };
  for (const Step& s : steps)
    ASSERT_EQ(game->Act(s.seat, s.action, kT + 1000), s.want) << wire::Encode(s.action);
  const wire::Object v = game->View(0, kT + 1000);
  EXPECT_EQ(game->Phase(), "done");
  EXPECT_EQ(v.at("turn").asInt(), -1);
  EXPECT_EQ(v.at("dl").asInt(), 0);
  EXPECT_EQ(game->NextAt(), kT + 1000 + 8000);
  const wire::Object& res = v.at("res").object();
  EXPECT_EQ(res.at("w").asInt(), 0);
  EXPECT_EQ(res.at("pts").asInt(), 10 + 10 + 1 + 7 + 7);
  EXPECT_EQ(res.at("rummy").asInt(), 0);
  EXPECT_EQ(ListOf(res.at("hands").list()[1]), Cards("Kh Td"));
  EXPECT_EQ(ListOf(res.at("hands").list()[2]), Cards("Ac 7c 7d"));
  EXPECT_EQ(ListOf(v.at("scores")), (std::vector<int>{35, 0, 0}));
  const wire::List& melds = v.at("melds").list();
  ASSERT_EQ(melds.size(), 4u);
  EXPECT_EQ(ListOf(melds[0].object().at("c")), Cards("Ah 2h 3h 4h"));
  EXPECT_EQ(ListOf(melds[1].object().at("c")), Cards("5c 5d 5h 5s"));
  EXPECT_EQ(melds[1].object().at("o").asInt(), 0) << "a lay-off keeps the owner";
  EXPECT_EQ(ListOf(melds[3].object().at("c")), Cards("9s Ts Js Qs"));
  EXPECT_EQ(game->Act(0, Draw(), kT + 2000), "phase");
}

// Two seats, seat 1 dealing: seat 0 melds its whole hand in its first turn and goes out at once,
// "rummy": its points are doubled. (Going out in a later turn than the first meld is not doubled:
// the round above.)
TEST(RummyRules, MeldingTheLastCardsEndsTheRoundAtOnce) {
  for (int target : {0, 200}) {
    SCOPED_TRACE(target);
    ScriptedRand rng = Dealing(
        1, {DeckFor(2, 1, {"2c 3c 4c 9d 9h 9s Jh Qh Kh Th", "Ks Qs 2d 3d 4d 5d 6d 7d 8d Td"},
                    "Ad 9c")});
    auto game = NewRummy(2, target, rng, kT);
    ASSERT_EQ(game->Act(0, Draw(), kT), "");
    ASSERT_EQ(game->Act(0, Meld("2c 3c 4c"), kT), "");
    ASSERT_EQ(game->Act(0, Meld("9d 9h 9s 9c"), kT), "");
    EXPECT_EQ(game->Phase(), "play");
    ASSERT_EQ(game->Act(0, Meld("Th Jh Qh Kh"), kT + 10), "");
    const wire::Object v = game->View(1, kT + 10);
    const wire::Object& res = v.at("res").object();
    EXPECT_EQ(res.at("w").asInt(), 0);
    EXPECT_EQ(res.at("pts").asInt(), 2 * (10 + 10 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 10));
    EXPECT_EQ(res.at("rummy").asInt(), 1);
    EXPECT_EQ(game->Act(0, Discard("Kh"), kT + 10), "phase");
    if (target == 0) {
      EXPECT_EQ(game->Phase(), "over");
      EXPECT_EQ(v.at("win").asInt(), 0);
      EXPECT_EQ(game->Outcome(), "rummy: seat 0 won after 1 round(s)");
      EXPECT_EQ(game->NextAt(), 0);
    } else {
      EXPECT_EQ(game->Phase(), "done");
      EXPECT_EQ(v.count("win"), 0u);
      EXPECT_EQ(game->Outcome(), "");
      EXPECT_EQ(game->NextAt(), kT + 10 + 8000);
    }
  }
}

// Refusals, each leaving every view as it was. Two seats, seat 1 dealing, seat 0 on turn.
TEST(RummyRules, RefusalsChangeNothing) {
  ScriptedRand rng = Dealing(1, {DeckFor(2, 1, {"2c 3c 4c 9d 9h 9s Jh Qh Kh Th", "Ks"}, "Ad 8s")});
  auto game = NewRummy(2, 100, rng, kT);
  const auto views = [&] {
    std::string all;
    for (int s = -1; s < 2; s++)
      all += wire::Encode(game->View(s, kT)) + "\n";
    return all;
  };
  const auto fourteen = [] {
    wire::List c;
    for (int i = 0; i < 14; i++)
      c.push_back(i);
    return wire::Object{{"k", "meld"}, {"c", c}};
  };
  struct Case {
    std::string_view name;
    int seat;
    wire::Object action;
    std::string_view want;
  };
  const Case drawing[] = {
      {"meld before drawing", 0, Meld("2c 3c 4c"), "phase"},
      {"no kind", 0, {}, "phase"},
      {"not on turn", 1, Draw(), "turn"},
      {"no such seat", 2, Draw(), "turn"},
      {"watcher", -1, Draw(), "turn"},
  };
  const Case playing[] = {
      {"draw twice", 0, Draw(), "phase"},
      {"unknown kind", 0, {{"k", "pass"}}, "kind"},
      {"no kind", 0, {}, "kind"},
      {"not on turn", 1, Discard("Ks"), "turn"},
      {"a card twice", 0, Meld("2c 3c 3c 4c"), "illegal"},
      {"a card not held", 0, Meld("2c 3c 4c 5c"), "illegal"},
      {"fourteen entries", 0, fourteen(), "illegal"},
      {"a fraction", 0, {{"k", "meld"}, {"c", wire::List{13.5, 14, 15}}}, "illegal"},
      {"no c", 0, {{"k", "meld"}}, "illegal"},
      {"no meld", 0, Meld("2c 3c 9d"), "illegal"},
      {"lay on no meld", 0, Lay("Jh", 0), "illegal"},
      {"discard not held", 0, Discard("Ks"), "illegal"},
      {"discard without c", 0, {{"k", "discard"}}, "illegal"},
  };
  for (const Case& c : drawing) {
    const auto before = views();
    EXPECT_EQ(game->Act(c.seat, c.action, kT), c.want) << c.name;
    EXPECT_EQ(views(), before) << c.name;
  }
  ASSERT_EQ(game->Act(0, Draw(), kT), "");
  for (const Case& c : playing) {
    const auto before = views();
    EXPECT_EQ(game->Act(c.seat, c.action, kT), c.want) << c.name;
    EXPECT_EQ(views(), before) << c.name;
  }
  ASSERT_EQ(game->Act(0, Meld("Jh Qh Kh"), kT), "");
  const Case laying[] = {
      {"a card that does not fit", 0, Lay("9d", 0), "illegal"},
      {"a meld number past the end", 0, Lay("Th", 1), "illegal"},
      {"no meld number", 0, {{"k", "lay"}, {"c", Card("Th")}}, "illegal"},
  };
  for (const Case& c : laying) {
    const auto before = views();
    EXPECT_EQ(game->Act(c.seat, c.action, kT), c.want) << c.name;
    EXPECT_EQ(views(), before) << c.name;
  }
}

// Two seats whose turns all run out: each draws from the stock and throws its costliest card. The
// stock is turned over twice; the third time it runs out, the draw ends the round with no winner,
// and 8 s later the next seat deals. Target 0 does not end the game on such a round.
TEST(RummyRules, TheThirdStockOutEndsTheRoundWithoutAWinner) {
  const std::vector<int> deck = DeckWith({});
  ScriptedRand rng = Dealing(1, {deck});
  auto game = NewRummy(2, 0, rng, kT);
  const int upcard = deck[20];
  int refills = 0, draws = 0;
  int64_t now = kT;
  while (game->Phase() != "done") {
    ASSERT_LT(draws, 200) << "the round never ends";
    const int seat = game->Turn();
    now = game->Deadline();
    if (game->Stock().empty() && refills == 0) {
      // The pile under its top card becomes the stock, its bottom card (the one turned up at the
      // deal) on top; the top card stays as the pile.
      const std::vector<int> pile = game->Discard();
      ASSERT_EQ(pile.size(), 32u);
      ASSERT_EQ(game->Act(seat, Draw(), now), "");
      EXPECT_EQ(game->Hands()[seat].back(), upcard);
      EXPECT_EQ(game->Discard(), std::vector<int>{pile.back()});
      EXPECT_EQ(game->Stock(), std::vector<int>(pile.rbegin() + 1, pile.rend() - 1));
      refills++;
      draws++;
      game->Timeout(now);
      continue;
    }
    if (game->Stock().empty()) refills++;
    game->Timeout(now);
    draws++;
  }
  EXPECT_EQ(refills, 3);
  EXPECT_EQ(draws, 31 * 3 + 1);
  const wire::Object v = game->View(-1, now);
  EXPECT_EQ(v.at("res").object().at("w").asInt(), -1);
  EXPECT_EQ(v.at("res").object().at("pts").asInt(), 0);
  EXPECT_EQ(ListOf(v.at("scores")), (std::vector<int>{0, 0}));
  EXPECT_FALSE(game->Over());
  EXPECT_EQ(v.at("turn").asInt(), -1);
  EXPECT_EQ(v.at("dl").asInt(), 0);
  EXPECT_EQ(game->NextAt(), now + 8000);
  game->Tick(now + 7999);
  EXPECT_EQ(game->Phase(), "done");
  game->Tick(now + 8000);
  const wire::Object next = game->View(-1, now + 8000);
  EXPECT_EQ(next.at("round").asInt(), 2);
  EXPECT_EQ(next.at("dealer").asInt(), 0);
  EXPECT_EQ(next.at("turn").asInt(), 1);
  EXPECT_EQ(next.at("ts").asInt(), now + 8000);
  EXPECT_EQ(next.at("stock").asInt(), 31);
  EXPECT_EQ(next.at("last").list(), (wire::List{"", ""}));
  EXPECT_EQ(next.at("res"), v.at("res")) << "the last round's summary stays";
}

// The card a seat throws when its time runs out: the most points, then the higher run value,
// then the earlier in hand; the card just taken from the pile only when nothing else is left.
TEST(RummyRules, ATimedOutSeatThrowsItsCostliestCard) {
  struct Case {
    std::string_view name;
    std::string_view hand;  // seat 0's seven cards
    std::string_view from;  // where seat 0 draws; "" lets Timeout draw
    std::string_view meld;  // melded after the draw, "" for none
    std::string_view want;
  };
  // The card turned up is Ks, the stock's top 4s.
  const Case cases[] = {
      {"the earlier of two kings", "Qd Kc Ts Kh As 2s 3s", "s", "As 2s 3s 4s", "Kc"},
      {"the jack over the ten", "Td 2c Jc 3d 5h 6h 7h", "s", "", "Jc"},
      {"not the card just taken", "2c 3d 9h 5h 4c 6d 8c", "d", "", "9h"},
      {"a draw first", "2c 3d 9h 5h 4c 6d 8c", "", "", "9h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRand rng = Dealing(2, {DeckFor(3, 2, {c.hand}, "Ks 4s")});
    auto game = NewRummy(3, 100, rng, kT);
    if (!c.from.empty()) {
      ASSERT_EQ(game->Act(0, Draw(c.from), kT), "");
    }
    if (!c.meld.empty()) {
      ASSERT_EQ(game->Act(0, Meld(c.meld), kT), "");
    }
    const std::vector<int> before = game->Hands()[0];
    EXPECT_EQ(game->Deadline(), kT + 60'000);
    game->Timeout(kT + 60'000);
    EXPECT_EQ(game->Discard().back(), Card(c.want));
    EXPECT_EQ(game->Turn(), 1);
    EXPECT_EQ(game->View(-1, kT + 60'000).at("ts").asInt(), kT + 60'000);
    if (!c.from.empty()) {
      std::vector<int> want = before;
      want.erase(std::find(want.begin(), want.end(), Card(c.want)));
      EXPECT_EQ(game->Hands()[0], want) << "the others keep their order";
    }
  }
}

// An abandoned seat keeps its hand and its turns, each played by Timeout 1.5 s after it began:
// a draw from the stock and its costliest card thrown.
TEST(RummyRules, AnAbandonedSeatsTurnsLastOneAndAHalfSeconds) {
  ScriptedRand rng = Dealing(2, {DeckFor(3, 2, {"", "2c 3d 9h 5h 4c 6d 8c"}, "Ks 4s 2s")});
  auto game = NewRummy(3, 100, rng, kT);
  game->Abandon(1, kT);
  game->Abandon(7, kT);
  game->Abandon(-1, kT);
  EXPECT_EQ(game->Deadline(), kT + 60'000) << "seat 0's turn is not shortened";
  ASSERT_EQ(game->Act(0, Draw(), kT + 2000), "");
  ASSERT_EQ(game->Act(0, Discard("4s"), kT + 3000), "");
  const wire::Object v = game->View(-1, kT + 3000);
  EXPECT_EQ(ListOf(v.at("gone")), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(v.at("dl").asInt(), kT + 3000 + 1500);
  game->Timeout(kT + 4500);
  EXPECT_EQ(game->Hands()[1], Cards("2c 3d 5h 4c 6d 8c 2s"));
  EXPECT_EQ(game->Discard().back(), Card("9h"));
  EXPECT_EQ(ListOf(game->View(-1, kT + 4500).at("counts")), (std::vector<int>{7, 7, 7}));
  EXPECT_EQ(game->Turn(), 2);
}

// Two rounds end by stock-outs (dealers 2 and 0); in the third, dealt by seat 1, seat 2 melds
// its whole hand. With target 0 that ends the game.
TEST(RummyRules, TheGameEndsOnTheFirstRoundWithAWinner) {
  ScriptedRand rng = Dealing(
      2, {DeckWith({}), DeckWith({}), DeckFor(3, 1, {"", "", "2c 3c 4c 5c 7d 7h 7s"}, "Kd 7c")});
  auto game = NewRummy(3, 0, rng, kT);
  int64_t now = kT;
  for (int round = 1; round <= 2; round++) {
    while (game->Phase() != "done") {
      now = game->Deadline();
      game->Timeout(now);
    }
    EXPECT_FALSE(game->Over());
    now = game->NextAt();
    game->Tick(now);
  }
  EXPECT_EQ(game->View(-1, now).at("dealer").asInt(), 1);
  ASSERT_EQ(game->Turn(), 2);
  ASSERT_EQ(game->Act(2, Draw(), now), "");
  ASSERT_EQ(game->Act(2, Meld("5c 3c 4c 2c"), now), "");
  EXPECT_EQ(game->Outcome(), "");
  ASSERT_EQ(game->Act(2, Meld("7c 7d 7h 7s"), now), "");
  EXPECT_TRUE(game->Over());
  EXPECT_EQ(game->Winner(), 2);
  EXPECT_EQ(game->Outcome(), "rummy: seat 2 won after 3 round(s)");
  EXPECT_EQ(game->Deadline(), 0);
  EXPECT_EQ(game->NextAt(), 0);
  EXPECT_EQ(game->Turn(), -1);
  game->Tick(now + 100'000);
  game->Timeout(now + 100'000);
  EXPECT_EQ(game->Act(0, Draw(), now), "phase");
  EXPECT_TRUE(game->Over());
}

// A meld the hand holds, if any: a set of one rank or the first run of three or more. Tables of
// the hand keep it free of allocation but for its answer, since every turn asks it.
std::vector<int> FindMeld(const std::vector<int>& hand) {
  std::array<int, 13> ofRank{};
  std::array<std::array<int, 13>, 4> bySuit;
  for (auto& suit : bySuit)
    suit.fill(-1);
  for (int c : hand) {
    ofRank[rankOf(c)]++;
    if (bySuit[suitOf(c)][runValue(c)] < 0) bySuit[suitOf(c)][runValue(c)] = c;
  }
  for (int rank = 0; rank < 13; rank++) {
    if (ofRank[rank] < 3) continue;
    std::vector<int> set;
    for (int c : hand)
      if (rankOf(c) == rank) set.push_back(c);
    return set;
  }
  for (const auto& suit : bySuit) {
    for (int v = 0, from = 0; v <= 13; v++) {
      if (v < 13 && suit[v] >= 0) continue;
      if (v - from >= 3) return std::vector<int>(suit.begin() + from, suit.begin() + v);
      from = v + 1;
    }
  }
  return {};
}

// What a view may hold; nothing else, so no seat sees another's hand or the pile below its top.
const std::set<std::string, std::less<>> kViewKeys = {
    "st",    "round",  "dealer", "turn", "ts",   "dl", "stock", "disc", "discN", "target",
    "melds", "counts", "scores", "last", "gone", "me", "took",  "res",  "win"};

// What is cheap enough to check after every call: every card once in hands, stock, pile and
// melds; every meld a meld in order; a game over keeps no clock.
void CheckCards(const RummyRules& game) {
  std::array<int, 52> seen{};
  const auto count = [&](const std::vector<int>& cards) {
    for (int c : cards) {
      ASSERT_TRUE(c >= 0 && c < 52) << c;
      seen[c]++;
    }
  };
  count(game.Stock());
  count(game.Discard());
  for (const auto& hand : game.Hands())
    count(hand);
  for (const RummyMeld& meld : game.Melds()) {
    const MeldKind kind = meldKind(meld.Cards);
    EXPECT_TRUE(kind.ok && kind.run == meld.Run)
        << wire::EncodeValue(wire::List(meld.Cards.begin(), meld.Cards.end())).value_or("?");
    RummyMeld sorted = meld;
    sortMeld(sorted);
    EXPECT_EQ(sorted.Cards, meld.Cards);
    count(meld.Cards);
  }
  std::vector<int> notOnce;
  for (int c = 0; c < 52; c++)
    if (seen[c] != 1) notOnce.push_back(c);
  ASSERT_TRUE(notOnce.empty())
      << "cards not in exactly one place: "
      << wire::EncodeValue(wire::List(notOnce.begin(), notOnce.end())).value_or("?");
  EXPECT_EQ(game.Outcome().empty(), !game.Over());
  if (game.Over()) {
    EXPECT_EQ(game.Deadline(), 0);
    EXPECT_EQ(game.NextAt(), 0);
    EXPECT_EQ(game.Turn(), -1);
  }
}

// Seat s's view (-1 a watcher's) holds only a view's keys, "me" and "took" only for its own seat,
// the table as it is, and scores that never fall.
void CheckView(const RummyRules& game, int s, const wire::Object& v, std::vector<int64_t>& scores) {
  const int n = game.Seats();
  for (const auto& [key, value] : v)
    ASSERT_TRUE(kViewKeys.count(key)) << key;
  const bool seated = s >= 0 && s < n;
  ASSERT_EQ(v.count("me"), seated ? 1u : 0u);
  if (seated) {
    EXPECT_EQ(ListOf(v.at("me")), game.Hands()[s]);
  }
  EXPECT_EQ(v.count("took"), seated && s == game.Turn() ? 1u : 0u);
  EXPECT_EQ(v.at("stock").asInt(), static_cast<int64_t>(game.Stock().size()));
  EXPECT_EQ(v.at("discN").asInt(), static_cast<int64_t>(game.Discard().size()));
  for (int k = 0; k < n; k++)
    EXPECT_EQ(v.at("counts").list()[k].asInt(), static_cast<int64_t>(game.Hands()[k].size()));
  const wire::List& shown = v.at("melds").list();
  ASSERT_EQ(shown.size(), game.Melds().size());
  for (size_t m = 0; m < shown.size(); m++)
    EXPECT_EQ(ListOf(shown[m].object().at("c")), game.Melds()[m].Cards);
  for (int k = 0; k < n; k++) {
    const int64_t score = v.at("scores").list()[k].asInt();
    EXPECT_GE(score, scores[k]);
    scores[k] = score;
  }
}

// What a refusal must leave alone: the view of the seat on turn (every other view is the same
// but for its own hand and "took") and every hand, the stock and the pile behind the views.
struct Table {
  wire::Object view;
  std::vector<std::vector<int>> hands;
  std::vector<int> stock, discard;
  friend bool operator==(const Table&, const Table&) = default;
};
Table TableOf(const RummyRules& game, wire::Object view) {
  return {std::move(view), game.Hands(), game.Stock(), game.Discard()};
}

// 2,000 seeded games of 2 to 4 seats: players melding, laying off and throwing at random, now and
// then letting their time run out, leaving, or sending a mutated action ("c" and "m" as texts,
// fractions, 2^40, lists, unknown kinds). After every call the deck is whole and every meld sound,
// and a refused action leaves the seat on turn's view, every hand, the stock and the pile as they
// were; every 8th call a watcher's view and a random seat's are held to their own. Building views
// is most of a call's cost, so checking every view after every call would cost most of the games.
// Every game ends.
TEST(RummyRules, SeededGamesKeepEveryCardAndEveryViewItsOwn) {
  const char* const pieces[] = {"\"draw\"",      "\"meld\"", "\"lay\"", "\"discard\"", "\"d\"",
                                "1099511627776", "2.5",      "-1",      "[",           "]",
                                "[1,2,3]",       "\"7\"",    "51",      "52",          "{}",
                                "null",          ","};
  const int targets[] = {0, 0, 20};
  int refused = 0, mutated = 0;
  for (int64_t seed = 1; seed <= 2000; seed++) {
    SCOPED_TRACE(seed);
    JavaRand table = NewJavaRand(seed);
    std::mt19937 rng(static_cast<uint32_t>(seed));
    auto game = NewRummy(2 + static_cast<int>(seed % 3), targets[seed / 3 % 3], table, kT);
    const int n = game->Seats();
    std::vector<int64_t> scores(n);
    int64_t now = kT;
    for (int calls = 0; !game->Over(); calls++) {
      ASSERT_LT(calls, 20'000) << "the game never ends";
      now += rng() % 3000;
      const unsigned roll = rng() % 100;
      if (game->Phase() == "done") {
        now = game->NextAt() - 1 + rng() % 2;
        game->Tick(now);
      } else if (roll < 4) {
        now = std::max(now, game->Deadline());
        game->Timeout(now);
      } else if (roll < 5) {
        game->Abandon(static_cast<int>(rng() % (n + 2)) - 1, now);
      } else {
        const int seat = game->Turn();
        const std::vector<int>& hand = game->Hands()[seat];
        wire::Object action;
        if (game->Phase() == "draw") {
          // The pile's top when it makes a meld with the hand, else mostly the stock.
          std::vector<int> with = hand;
          with.push_back(game->Discard().back());
          const bool useful = FindMeld(with).size() > FindMeld(hand).size();
          action = Draw(useful || rng() % 8 == 0 ? "d" : "s");
        } else if (const std::vector<int> meld = FindMeld(hand); !meld.empty() && rng() % 8 != 0) {
          action = {{"k", "meld"}, {"c", wire::List(meld.begin(), meld.end())}};
        } else {
          // Mostly the costliest card, which brings a hand's points down.
          const int costliest = *std::max_element(
              hand.begin(), hand.end(), [](int a, int b) { return cardPoints(a) < cardPoints(b); });
          action = {{"k", "discard"},
                    {"c", rng() % 3 == 0 ? hand[rng() % hand.size()] : costliest}};
          const std::vector<RummyMeld>& melds = game->Melds();
          for (int c : hand) {
            for (size_t m = 0; m < melds.size(); m++) {
              if (fitsMeld(melds[m], c) && rng() % 4 != 0)
                action = {{"k", "lay"}, {"c", c}, {"m", static_cast<int>(m)}};
            }
          }
        }
        int actor = seat;
        if (roll < 15) {
          // A mutated action, from any seat or none.
          const auto bent =
              wire::Decode(palimbrosa::testing::Mutate(wire::Encode(action), rng, pieces));
          if (bent.ok()) action = bent.value();
          actor = static_cast<int>(rng() % (n + 2)) - 1;
          mutated++;
        }
        // Actions that may be refused: a copy of the table is kept to compare, so the views are
        // built only when a refusal comes.
        const bool doubtful =
            actor != seat || roll < 15 || wire::OptInt(&action, "c", -2) == hand.back();
        const std::optional<RummyRules> before =
            doubtful ? std::optional<RummyRules>(*game) : std::nullopt;
        const std::string answer = game->Act(actor, action, now);
        ASSERT_TRUE(doubtful || answer.empty()) << answer << " " << wire::Encode(action);
        if (!answer.empty()) {
          refused++;
          EXPECT_TRUE(answer == "phase" || answer == "turn" || answer == "kind" ||
                      answer == "illegal" || answer == "back")
              << answer;
          const Table after = TableOf(*game, game->View(seat, now));
          ASSERT_TRUE(after == TableOf(*before, before->View(seat, now)))
              << answer << " " << wire::Encode(action) << "\n"
              << wire::Encode(after.view);
        }
      }
      CheckCards(*game);
      if (calls % 8 == 0) {
        for (const int s : {-1, static_cast<int>(rng() % n)})
          CheckView(*game, s, game->View(s, now), scores);
      }
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(mutated, 0);
}

}  // namespace rummy_rules_test
}  // namespace palimbrosa::games

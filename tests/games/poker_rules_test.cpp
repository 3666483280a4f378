#include "games/poker_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../mutate.h"
#include "deck_rand.h"
#include "games/cards.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace poker_rules_test {

using testing::ScriptedRand;

constexpr int64_t kT = 1'000'000;
constexpr std::string_view kRanks = "23456789TJQKA";
constexpr std::string_view kSuits = "cdhs";

// Cards by name, two characters each: "Ah" the ace of hearts, "Tc" the ten of clubs.
std::vector<int> CardsOf(std::string_view names) {
  std::vector<int> cards;
  for (size_t i = 0; i + 1 < names.size(); i += 2)
    cards.push_back(static_cast<int>(kSuits.find(names[i + 1]) * 13 + kRanks.find(names[i])));
  return cards;
}

std::string NamesOf(std::span<const int> cards) {
  std::string names;
  for (const int c : cards) {
    if (c < 0) return "none";
    names.append({kRanks[rankOf(c)], kSuits[suitOf(c)]});
  }
  return names;
}

// One hand's deal: its button, each seat's hole cards ("" for a seat not dealt in) and the five
// board cards. A deal without holes leaves the deck in card order.
struct Deal {
  int button;
  std::vector<std::string_view> holes;
  std::string_view board;
};

// The deck's top cards for a deal, in the order a hand takes them: two passes round the table
// from the seat after the button, then a burnt card before the flop, the turn and the river.
std::vector<int> TopOf(const Deal& d) {
  const int n = static_cast<int>(d.holes.size());
  std::vector<int> top;
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 1; k <= n; ++k) {
      const std::string_view hole = d.holes[(d.button + k) % n];
      if (!hole.empty()) top.push_back(CardsOf(hole)[pass]);
    }
  }
  if (d.board.empty()) return top;
  const std::vector<int> board = CardsOf(d.board);
  std::vector<int> burns;  // the lowest cards nobody gets
  for (int c = 0; burns.size() < 3; ++c) {
    if (std::count(top.begin(), top.end(), c) + std::count(board.begin(), board.end(), c) == 0)
      burns.push_back(c);
  }
  top.insert(top.end(),
             {burns[0], board[0], board[1], board[2], burns[1], board[3], burns[2], board[4]});
  return top;
}

// The first hand draws its button among the seats (all live then) before it shuffles; every
// later hand only shuffles.
ScriptedRand SourceOf(const std::vector<Deal>& deals) {
  std::vector<int32_t> answers = {deals.front().button};
  for (const Deal& d : deals) {
    const std::vector<int32_t> deck = testing::DeckAnswers(testing::DeckWith(TopOf(d)));
    answers.insert(answers.end(), deck.begin(), deck.end());
  }
  return ScriptedRand(std::move(answers));
}

// Every chip of the table: the stacks behind and what the hand holds in its pots.
int64_t ChipsOf(const PokerRules& game) {
  const std::vector<int64_t>& stacks = game.Stacks();
  return std::accumulate(stacks.begin(), stacks.end(), int64_t{0}) +
         game.View(-1, 0).at("pot").asInt();
}

// Everything a refused action must leave as it was: every seat's view and the watcher's, the
// turn and both timers.
struct Seen {
  std::vector<wire::Object> views;  // the watcher's first, then seat by seat
  int turn;
  int64_t deadline, nextAt;
  bool operator==(const Seen&) const = default;
};

Seen SeenOf(const PokerRules& game, int64_t now) {
  Seen seen{{}, game.Turn(), game.Deadline(), game.NextAt()};
  for (int s = -1; s < game.Seats(); ++s)
    seen.views.push_back(game.View(s, now));
  return seen;
}

wire::Object ActionOf(std::string_view kind, std::string_view key = "", int64_t value = 0) {
  wire::Object a;
  a["k"] = kind;
  if (!key.empty()) a[std::string(key)] = value;
  return a;
}

std::vector<std::string_view> Split(std::string_view text, std::string_view by) {
  std::vector<std::string_view> parts;
  for (size_t at; (at = text.find(by)) != std::string_view::npos;
       text.remove_prefix(at + by.size()))
    parts.push_back(text.substr(0, at));
  parts.push_back(text);
  return parts;
}

// What a check names, as text: "Turn", "Deadline", "NextAt", "Phase", "Winner", "Outcome",
// "Stacks", "HoleN", "WholeBoard" and "Board" (cards by name), or a path into a view ("cur",
// "seats.1.bet", "res.0.w"), the watcher's or, with a "N:" before it, seat N's. A path that leads
// nowhere reads "none"; a text reads as itself, anything else as its JSON.
std::string Actual(const PokerRules& game, std::string_view name, int64_t now) {
  if (name == "Turn") return std::to_string(game.Turn());
  if (name == "Deadline") return std::to_string(game.Deadline());
  if (name == "NextAt") return std::to_string(game.NextAt());
  if (name == "Phase") return std::string(game.Phase());
  if (name == "Winner") return std::to_string(game.Winner());
  if (name == "Outcome") return game.Outcome();
  if (name == "Stacks") {
    const std::vector<int64_t>& s = game.Stacks();
    return *wire::EncodeValue(wire::List(s.begin(), s.end()));
  }
  if (name.starts_with("Hole")) return NamesOf(game.Hole(name[4] - '0'));
  if (name == "WholeBoard") return NamesOf(game.WholeBoard());
  int seat = -1;
  if (name.size() > 2 && name[1] == ':') {
    seat = name[0] - '0';
    name.remove_prefix(2);
  }
  const wire::Value view = game.View(seat, now);
  if (name == "Board") {
    std::vector<int> board;
    for (const wire::Value& c : view.object().at("board").list())
      board.push_back(static_cast<int>(c.asInt()));
    return NamesOf(board);
  }
  const wire::Value* at = &view;
  for (const std::string_view key : Split(name, ".")) {
    if (const wire::List* list = at->ifList()) {
      const size_t i = std::stoul(std::string(key));
      at = i < list->size() ? &(*list)[i] : nullptr;
    } else if (const wire::Object* object = at->ifObject()) {
      const auto it = object->find(key);
      at = it == object->end() ? nullptr : &it->second;
    } else {
      at = nullptr;
    }
    if (at == nullptr) return "none";
  }
  return at->kind() == wire::Value::Kind::Text ? at->text() : *wire::EncodeValue(*at);
}

// A scripted game. Its steps, taken in order:
//   "@N"            the game clock moves to kT + N (it starts at kT);
//   "S kind [X] [!word]"  seat S acts: fold, check, call (X: its "amt"), raise (X: its "to"),
//                   or any other kind; Act must answer the word after "!", else take it;
//   "tick", "timeout", "abandon S", "endnow";
//   "name=value, ..." checks (see Actual); a value "@N" stands for the time kT + N.
// After every step the chips add up, and a refused action changed nothing.
struct Table {
  int seats;
  int64_t stack;
  int up;
};
struct Script {
  std::string_view name;
  Table table;
  std::vector<Deal> deals;
  std::vector<std::string_view> steps;
};

void Play(const Script& script) {
  SCOPED_TRACE(std::string(script.name));
  ScriptedRand rng = SourceOf(script.deals);
  auto game = NewPoker(script.table.seats, script.table.stack, script.table.up, rng, kT);
  const int64_t chips = ChipsOf(*game);
  int64_t now = kT;
  for (const std::string_view step : script.steps) {
    SCOPED_TRACE(std::string(step));
    const std::vector<std::string_view> words = Split(step, " ");
    if (step.starts_with("@")) {
      now = kT + std::stoll(std::string(step.substr(1)));
    } else if (step.find('=') != std::string_view::npos) {
      for (const std::string_view check : Split(step, ", ")) {
        const size_t eq = check.find('=');
        std::string want(check.substr(eq + 1));
        if (want.starts_with("@")) want = std::to_string(kT + std::stoll(want.substr(1)));
        EXPECT_EQ(Actual(*game, check.substr(0, eq), now), want) << check;
      }
    } else if (words[0] == "tick") {
      game->Tick(now);
    } else if (words[0] == "timeout") {
      game->Timeout(now);
    } else if (words[0] == "abandon") {
      game->Abandon(std::stoi(std::string(words[1])), now);
    } else if (words[0] == "endnow") {
      game->EndNow();
    } else {
      std::string want;
      wire::Object action = ActionOf(words[1]);
      for (size_t i = 2; i < words.size(); ++i) {
        if (words[i].starts_with("!"))
          want = std::string(words[i].substr(1));
        else
          action[words[1] == "raise" ? "to" : "amt"] = std::stoll(std::string(words[i]));
      }
      const Seen before = SeenOf(*game, now);
      const std::string answer = game->Act(std::stoi(std::string(words[0])), action, now);
      EXPECT_EQ(answer, want);
      if (!answer.empty()) {
        EXPECT_TRUE(SeenOf(*game, now) == before) << "a refusal changed it";
      }
    }
    ASSERT_EQ(ChipsOf(*game), chips) << "the chips do not add up";
  }
}

TEST(PokerRules, ScriptedHands) {
  const Script scripts[] = {
      {"heads-up: the button posts the small blind and acts first, after the flop the other seat",
       {2, 1000, 10},
       {{1, {"AhKd", "7c2s"}, ""}},
       {"btn=1, Hole0=AhKd, Hole1=7c2s, seats.1.bet=10, seats.1.act=sb, seats.0.bet=20, "
        "seats.0.act=bb, cur=20, pot=30, toAct=1, Turn=1, ts=@0, Deadline=@30000, dl=@30000",
        R"(1:opt={"call":10,"chk":0,"raise":1,"rmax":1000,"rmin":40}, opt=none, 0:opt=none)",
        "@2000", "1 call", "toAct=0, Deadline=@32000, ts=@2000",
        R"(0:opt={"call":0,"chk":1,"raise":1,"rmax":1000,"rmin":40})", "0 check",
        "street=1, toAct=0, cur=0, pot=40, seats.0.act=, seats.1.act="}},
      {"the others call: the big blind may check or raise; time-outs check, or fold when owing",
       {3, 1000, 10},
       {{0, {}, ""}},
       {"btn=0, seats.1.act=sb, seats.2.act=bb, toAct=0", "0 call", "1 call",
        R"(toAct=2, 2:opt={"call":0,"chk":1,"raise":1,"rmax":1000,"rmin":40})", "2 call !illegal",
        "@30000", "timeout",
        "street=1, pot=60, seats.2.fold=0, toAct=1, ts=@30000, Deadline=@60000", "1 raise 40",
        "seats.1.act=bet, toAct=2", "@60000", "timeout",
        "seats.2.fold=1, seats.2.act=fold, toAct=0, street=1"}},
      {"the others all in for no more than the big blind: it does not act",
       {2, 1000, 10},
       {{0, {}, ""}},
       {"0 raise 985", "1 call", "toAct=1", "1 check", "0 raise 15", "1 fold",
        "Stacks=[1985,15], res=[{\"amt\":1970,\"h\":-1,\"w\":[0]}]", "@4500", "tick",
        "btn=1, seats.1.bet=10, seats.1.allin=0, seats.1.act=sb, toAct=1",
        R"(1:opt={"call":5,"chk":0,"raise":0})", "1 call",
        "Phase=run, Turn=-1, street=1, seats.1.act=allin, seats.0.act=, Stacks=[1970,0], "
        "pot=30, NextAt=@5900, Deadline=0, dl=0",
        "0 check !phase"}},
      {"15 chips on the big blind of 20: all in, the bet stays 20 and callers owe 20",
       {3, 1000, 10},
       {{2, {}, ""}},
       {"btn=2, toAct=2", "2 raise 985", "0 fold", "1 call", "toAct=1", "1 raise 15", "2 fold",
        "Stacks=[990,1995,15], res=[{\"amt\":1980,\"h\":-1,\"w\":[1]}]", "@4500", "tick",
        "btn=0, seats.2.bet=15, seats.2.allin=1, seats.2.act=bb, cur=20, toAct=0, 0:opt.call=20",
        "0 call", "1:opt.call=10"}},
      {"bet 20, raise to 60, a short all-in to 80: the raiser may only call or fold, a seat that "
       "has not acted may raise to 120",
       {4, 1000, 10},
       {{3, {}, ""}},
       {"btn=3, toAct=2",
        "2 fold",
        "3 fold",
        "0 raise 920",
        "1 call",
        "toAct=0",
        "0 check",
        "1 raise 20",
        "0 fold",
        "Stacks=[80,1920,1000,1000]",
        "@4500",
        "tick",
        "btn=0, toAct=3",
        "3 raise 60",
        "0 raise 80",
        "seats.0.act=allin, cur=80, toAct=1",
        R"(1:opt={"call":70,"chk":0,"raise":1,"rmax":1920,"rmin":120})",
        "1 fold",
        "2:opt.rmin=120",
        "2 call",
        R"(3:opt={"call":20,"chk":0,"raise":0})",
        "3 raise 200 !illegal",
        "3 call",
        "street=1, pot=250, toAct=2"}},
      {"raises of exactly the minimum or of everything; a chip less, more than the seat has, or a "
       "call against a bet that rose, are refused",
       {3, 1000, 10},
       {{0, {}, ""}},
       {"toAct=0", "0 raise 39 !illegal", "0 raise 1001 !illegal", "0 raise 20 !illegal",
        "0 raise !illegal", "0 shove !kind", "0 check !illegal", "1 call !turn", "5 fold !seat",
        "0 raise 40", "seats.0.act=raise, cur=40, toAct=1", "1 raise 59 !illegal", "1 raise 60",
        "2 call 20 !stale", "2:opt.call=40", "2 raise 1000",
        "seats.2.act=allin, seats.2.bet=1000, cur=1000, toAct=0"}},
      {"a bet everybody folds to: the uncalled part goes back, no cards show, the next hand "
       "4500 ms later",
       {3, 1000, 10},
       {{0, {}, ""}},
       {"@1000", "0 raise 100", "1 fold", "2 fold",
        "Phase=done, res=[{\"amt\":50,\"h\":-1,\"w\":[0]}], Stacks=[1030,990,980], pot=0, "
        "seats.0.cards=none, 1:seats.0.cards=none, 1:seats.1.cards=[0,3], "
        "seats.0.hv=none, Turn=-1, toAct=-1, Deadline=0, NextAt=@5500",
        "@5499", "tick", "hand=1", "@5500", "tick",
        "hand=2, btn=1, Phase=play, res=none, NextAt=0, ts=@5500"}},
      {"three all in with 100, 300 and 500: 200 goes back, the board runs out, pots of 300 and "
       "400",
       {3, 300, 0},
       {{0, {}, ""}, {1, {"KsKh", "QsQh", "AsAh"}, "2c7d9h4sJc"}},
       {"sb=3, bb=6",
        "0 fold",
        "1 raise 200",
        "2 call",
        "1 raise 100",
        "2 fold",
        "Stacks=[300,500,100]",
        "@4500",
        "tick",
        "btn=1, toAct=1, WholeBoard=2c7d9h4sJc",
        "1 raise 500",
        "2 call",
        "0 call",
        "Stacks=[0,200,0], pot=700, Phase=run, street=1, Board=2c7d9h, NextAt=@5900, "
        "WholeBoard=2c7d9h4sJc",
        "@5899",
        "tick",
        "street=1",
        "@5900",
        "tick",
        "Board=2c7d9h4s, NextAt=@7300",
        "@7300",
        "tick",
        "Board=2c7d9h4sJc, street=3, NextAt=@8700",
        "@8700",
        "tick",
        "res=[{\"amt\":300,\"h\":1,\"w\":[2]},{\"amt\":400,\"h\":1,\"w\":[0]}], "
        "Stacks=[400,200,300], Phase=done, NextAt=@16200, seats.2.hv=1, seats.0.cards=[50,37]",
        "abandon 0",
        "endnow",
        "Phase=over, Winner=2, win=2, Outcome=poker: seat 2 won every chip after 2 hand(s)"}},
      {"a split pot of 25: 13 to the first winner after the button, 12 to the other",
       {3, 500, 10},
       {{0, {"KdQh", "9h8h", "KsQc"}, "2c3d4h5s6c"}},
       {"sb=5, bb=10", "0 call", "1 fold", "2 check", "toAct=2", "2 check", "0 check", "2 check",
        "0 check", "2 check", "0 check",
        "res=[{\"amt\":25,\"h\":4,\"w\":[2,0]}], Stacks=[502,495,503], seats.1.cards=none, "
        "seats.0.hv=4, seats.2.cards=[50,10]"}},
      {"the seat to act abandons: it folds and play moves on; the last opponent leaving pays at "
       "once; the game's end comes 2250 ms later",
       {3, 1000, 10},
       {{0, {}, ""}},
       {"abandon 0", "seats.0.gone=1, seats.0.fold=1, seats.0.act=fold, toAct=1", "@1000",
        "abandon 2", "res=[{\"amt\":20,\"h\":-1,\"w\":[1]}], Stacks=[1000,1010,990], NextAt=@3250",
        "@3249", "tick", "Phase=done", "@3250", "tick",
        "Phase=over, Winner=1, win=1, Turn=-1, Deadline=0, NextAt=0, "
        "Outcome=poker: seat 1 won every chip after 1 hand(s)",
        "1 check !phase"}},
      {"a seat abandoned all in during betting folds and wins nothing",
       {3, 1000, 10},
       {{0, {"AsAh", "7c2d", "8c3d"}, "2s5d9hJcQd"}},
       {"0 raise 1000", "1 call", "toAct=2", "abandon 0", "seats.0.fold=1, toAct=2", "2 fold",
        "Stacks=[0,2020,980], res=[{\"amt\":2020,\"h\":-1,\"w\":[1]}], NextAt=@4500"}},
      {"a seat abandoned during the run-out stays in, wins, and is not dealt in again",
       {4, 1000, 10},
       {{0, {"AsAh", "KsKh", "7c2d", "8c3d"}, "2s5d9hJcQd"}},
       {"3 fold", "0 raise 1000", "1 call", "2 fold", "Phase=run", "@500", "abandon 0",
        "seats.0.gone=1, seats.0.fold=0", "@1400", "tick", "@2800", "tick", "@4200", "tick",
        "res=[{\"amt\":2020,\"h\":1,\"w\":[0]}], Stacks=[2020,0,980,1000], NextAt=@11700", "@11700",
        "tick",
        "hand=2, btn=2, toAct=2, seats.0.in=0, seats.0.cards=none, 0:seats.0.cards=none, "
        "seats.0.stack=2020, seats.1.in=0, seats.3.in=1"}},
      {"the game's last showdown: 3750 ms, then the outcome",
       {2, 1000, 10},
       {{0, {"7c2d", "AsAh"}, "3s5d9hJcQd"}},
       {"0 raise 1000", "1 call", "Phase=run", "@1400", "tick", "@2800", "tick", "@4200", "tick",
        "res=[{\"amt\":2000,\"h\":1,\"w\":[1]}], Stacks=[0,2000], NextAt=@7950", "@7949", "tick",
        "Phase=done", "@7950", "tick",
        "Phase=over, Winner=1, win=1, NextAt=0, Deadline=0, "
        "Outcome=poker: seat 1 won every chip after 1 hand(s)",
        "timeout", "tick", "Phase=over"}},
  };
  for (const Script& script : scripts)
    Play(script);
}

TEST(PokerRules, OptionsAreClampedAndTheFirstHandIsDealtAtOnce) {
  struct Case {
    int seats;
    int64_t stack;
    int wantSeats;
    int64_t wantStack, sb, bb;
  };
  const Case cases[] = {
      {1, 1000, 2, 1000, 10, 20}, {9, 1000, 5, 1000, 10, 20}, {2, 50, 2, 100, 1, 2},
      {3, 500, 3, 500, 5, 10},    {2, 2000, 2, 2000, 20, 40}, {4, 200'000, 4, 100'000, 1000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seats << " seats of " << c.stack);
    JavaRand rng = NewJavaRand(c.stack);
    auto game = NewPoker(c.seats, c.stack, 10, rng, kT);
    const wire::Object v = game->View(-1, kT);
    ASSERT_EQ(game->Seats(), c.wantSeats);
    ASSERT_EQ(v.at("seats").list().size(), static_cast<size_t>(c.wantSeats));
    EXPECT_EQ(v.at("sb").asInt(), c.sb);
    EXPECT_EQ(v.at("bb").asInt(), c.bb);
    for (int s = 0; s < c.wantSeats; ++s)
      EXPECT_EQ(game->Stacks()[s] + v.at("seats").list()[s].object().at("bet").asInt(),
                c.wantStack);
    EXPECT_EQ(game->Phase(), "play");
    EXPECT_EQ(v.at("hand").asInt(), 1);
    EXPECT_EQ(game->Deadline(), kT + 30'000);
  }
}

// Heads-up hands that the button folds by timing out, one after another.
TEST(PokerRules, BlindsDoubleOnTheirSchedule) {
  struct Case {
    int up;
    std::vector<std::array<int64_t, 3>> hands;  // hand number, small and big blind
  };
  const Case cases[] = {
      {10, {{1, 10, 20}, {10, 10, 20}, {11, 20, 40}, {20, 20, 40}, {21, 40, 80}}},
      {0, {{1, 10, 20}, {25, 10, 20}}},
      {1, {{1, 10, 20}, {2, 20, 40}, {3, 40, 80}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.up);
    JavaRand rng = NewJavaRand(c.up);
    int64_t now = kT;
    auto game = NewPoker(2, 1000, c.up, rng, now);
    for (const auto& [hand, sb, bb] : c.hands) {
      while (game->View(-1, now).at("hand").asInt() < hand) {
        game->Timeout(now);
        ASSERT_EQ(game->Phase(), "done");
        now = game->NextAt();
        game->Tick(now);
      }
      const wire::Object v = game->View(-1, now);
      EXPECT_EQ(v.at("sb").asInt(), sb) << "hand " << hand;
      EXPECT_EQ(v.at("bb").asInt(), bb) << "hand " << hand;
    }
  }
}

TEST(PokerRules, SettlingPaysEachPotToItsBestHands) {
  struct Case {
    std::string_view name;
    std::vector<int64_t> contrib;
    std::vector<bool> folded;
    int button;
    std::vector<int> handValue;
    std::vector<int64_t> won;
    std::string records;
  };
  constexpr int kPair = 1 << 20;
  constexpr int kFlush = 5 << 20;
  const Case cases[] = {
      {"odd chips go round from the seat after the button",
       {5, 5, 5},
       {false, false, false},
       2,
       {kPair, kPair - 1, kPair},
       {8, 0, 7},
       R"([{"amt":15,"h":1,"w":[0,2]}])"},
      {"the same with the button on seat 0",
       {5, 5, 5},
       {false, false, false},
       0,
       {kPair, kPair - 1, kPair},
       {7, 0, 8},
       R"([{"amt":15,"h":1,"w":[2,0]}])"},
      {"a short stack's best hand wins the main pot only; a folded seat's chips above every "
       "level go back to it",
       {100, 50, 30},
       {true, false, false},
       0,
       {-1, kPair, kFlush},
       {50, 40, 90},
       R"([{"amt":90,"h":5,"w":[2]},{"amt":40,"h":1,"w":[1]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    wire::List records;
    EXPECT_EQ(pokerSettle(3, c.contrib, c.folded, c.button, records, c.handValue), c.won);
    EXPECT_EQ(*wire::EncodeValue(records), c.records);
  }
}

// What a viewer (-1: a watcher) may see of the cards: its own from the deal on, the others' only
// once shown at a showdown, and then exactly the hole cards dealt.
void ExpectPrivateCards(const PokerRules& game, int viewer, const wire::Object& view) {
  const std::string_view phase = view.at("st").text();
  const wire::List& seats = view.at("seats").list();
  for (int s = 0; s < game.Seats(); ++s) {
    const wire::Object& seat = seats[s].object();
    const bool shown = seat.count("hv") > 0;
    if (shown) {
      ASSERT_TRUE(phase == "done" || phase == "over") << phase;
    }
    const bool own = s == viewer && seat.at("in").asInt() == 1;
    ASSERT_EQ(seat.count("cards") > 0, own || shown) << "viewer " << viewer << ", seat " << s;
    if (seat.count("cards") == 0) continue;
    const wire::List& cards = seat.at("cards").list();
    ASSERT_EQ(cards[0].asInt(), game.Hole(s)[0]);
    ASSERT_EQ(cards[1].asInt(), game.Hole(s)[1]);
  }
}

// The cards of the hand: every hole card dealt and the whole board, distinct cards of the deck.
void ExpectDistinctCards(const PokerRules& game) {
  std::vector<int> cards = game.WholeBoard();
  ASSERT_EQ(cards.size(), 5u);
  for (int s = 0; s < game.Seats(); ++s) {
    const std::array<int, 2> hole = game.Hole(s);
    if (hole[0] >= 0) cards.insert(cards.end(), hole.begin(), hole.end());
  }
  const std::set<int> distinct(cards.begin(), cards.end());
  ASSERT_EQ(distinct.size(), cards.size());
  ASSERT_GE(*distinct.begin(), 0);
  ASSERT_LT(*distinct.rbegin(), kDeckSize);
}

// Turn, Deadline and NextAt as the phase says, and as any seat's view says.
void ExpectPhaseTable(const PokerRules& game, const wire::Object& view) {
  const std::string_view phase = game.Phase();
  ASSERT_EQ(view.at("st").text(), phase);
  ASSERT_EQ(view.at("dl").asInt(), game.Deadline());
  if (phase == "play") {
    ASSERT_EQ(game.Turn(), view.at("toAct").asInt());
    ASSERT_EQ(game.NextAt(), 0);
    ASSERT_EQ(game.Deadline() > 0, game.Turn() >= 0);
    return;
  }
  ASSERT_EQ(game.Turn(), -1);
  ASSERT_EQ(view.at("toAct").asInt(), -1);
  ASSERT_EQ(game.Deadline(), 0);
  ASSERT_EQ(game.NextAt() > 0, phase != "over") << phase;
  ASSERT_EQ(view.count("win") > 0, phase == "over");
}

// One choice among what the seat to act's options offer, taken every time.
wire::Object ChoiceOf(const wire::Object& opt, JavaRand& pick) {
  const int64_t call = opt.at("call").asInt();
  switch (pick.NextIntN(opt.at("raise").asInt() == 1 ? 4 : 3)) {
    case 0:
      // Folding for nothing is allowed, but rare, so that hands reach their showdowns.
      if (call > 0 || pick.NextIntN(8) == 0) return ActionOf("fold");
      [[fallthrough]];
    case 1:
      if (opt.at("chk").asInt() == 1) return ActionOf("check");
      [[fallthrough]];
    case 2:
      if (call == 0) return ActionOf("check");
      return pick.NextBoolean() ? ActionOf("call", "amt", call) : ActionOf("call");
    default: {
      const int64_t low = opt.at("rmin").asInt();
      const int64_t high = opt.at("rmax").asInt();
      const int64_t span = std::min<int64_t>(high - low, 1'000'000);
      return ActionOf(
          "raise", "to",
          pick.NextIntN(3) == 0 ? high : low + pick.NextIntN(static_cast<int>(span) + 1));
    }
  }
}

// Seeded games of 2 to 5 seats: choices from "opt", time-outs at the deadline, stray actions and
// abandons, the hub's ticks at NextAt. After every call the chips add up, the hand's cards are
// distinct, the views keep the cards private and follow the phase table, and a refusal changes no
// view; every game ends. Most calls build one view (every view only around the stray actions),
// which keeps the 2,000 games to seconds under the sanitizers.
TEST(PokerRules, SeededGamesKeepEveryInvariant) {
  const std::set<std::string> words = {"phase", "seat", "turn", "kind", "illegal", "stale"};
  for (int64_t seed = 1; seed <= 2000; ++seed) {
    SCOPED_TRACE(seed);
    JavaRand deal = NewJavaRand(seed);
    JavaRand pick = NewJavaRand(~seed);
    const int seats = 2 + pick.NextIntN(4);
    const int64_t stack = 100 * (1 + pick.NextIntN(10));
    int64_t now = kT;
    auto game = NewPoker(seats, stack, 1 + pick.NextIntN(10), deal, now);
    // The view of the seat to act (the first hand always waits for one), for its options.
    wire::Object mine = game->View(game->Turn(), now);
    int calls = 0;
    while (!game->Over()) {
      ASSERT_LT(++calls, 20'000) << "the game never ends";
      const int turn = game->Turn();
      const int r = pick.NextIntN(100);
      if (turn < 0) {
        now = std::max(now, game->NextAt()) + pick.NextIntN(3);
        game->Tick(now);
      } else if (r == 0) {
        game->Abandon(pick.NextIntN(seats + 1) - 1, now);
      } else if (r < 6) {
        now = std::max(now, game->Deadline());
        game->Timeout(now);
      } else if (r < 9) {
        // Someone else's action, a raise past everything, or a call for the wrong amount.
        const Seen before = SeenOf(*game, now);
        const wire::Object& opt = before.views[turn + 1].at("opt").object();
        const int seat = r == 6 ? (turn + 1 + pick.NextIntN(seats - 1)) % seats : turn;
        const int64_t everything =
            game->Stacks()[turn] +
            before.views[0].at("seats").list()[turn].object().at("bet").asInt();
        const wire::Object action = r < 8 ? ActionOf("raise", "to", everything + 1)
                                          : ActionOf("call", "amt", opt.at("call").asInt() + 1);
        const std::string answer = game->Act(seat, action, now);
        ASSERT_TRUE(words.count(answer)) << "\"" << answer << "\"";
        ASSERT_TRUE(SeenOf(*game, now) == before) << "the refusal \"" << answer << "\"";
      } else {
        now += pick.NextIntN(30'000);
        const wire::Object action = ChoiceOf(mine.at("opt").object(), pick);
        ASSERT_EQ(game->Act(turn, action, now), "") << *wire::EncodeValue(action);
      }
      // The seat to act, whose options choose the next action; between turns any seat or a
      // watcher. Every view tells the pot and the phase alike.
      const int viewer = game->Turn() >= 0 ? game->Turn() : pick.NextIntN(seats + 1) - 1;
      mine = game->View(viewer, now);
      const std::vector<int64_t>& stacks = game->Stacks();
      ASSERT_EQ(std::accumulate(stacks.begin(), stacks.end(), mine.at("pot").asInt()),
                seats * std::clamp<int64_t>(stack, 100, 100'000));
      ExpectDistinctCards(*game);
      ExpectPhaseTable(*game, mine);
      ExpectPrivateCards(*game, viewer, mine);
      if (viewer >= 0 && pick.NextIntN(4) == 0) ExpectPrivateCards(*game, -1, game->View(-1, now));
    }
    EXPECT_GE(game->Winner(), 0);
    EXPECT_NE(game->Outcome(), "");
  }
}

// Mutated actions against games in play: "to" and "amt" as texts, fractions, huge and negative
// numbers, lists and objects. Each is taken or refused with a word of the refusal table, a
// refusal changes nothing, the chips add up, and the sanitizers see nothing.
TEST(PokerFuzz, MutatedActions) {
  const char* const pieces[] = {// keys, kinds and numbers as texts
                                "\"to\"", "\"amt\"", "\"k\"", "\"raise\"", "\"call\"", "\"check\"",
                                "\"fold\"", "\"60\"", "\"4e1\"",
                                // fractions and numbers past every integer
                                "0.5", "1e300", "-1e300", "-0.0", "9223372036854775808",
                                "-9223372036854775809", "18446744073709551616",
                                // other kinds and bits of syntax
                                "[40]", "[]", "{}", "null", "true", ":", ",", "0", "-1"};
  const std::string seeds[] = {R"({"k":"raise","to":60})", R"({"k":"call","amt":20})",
                               R"({"k":"call"})",          R"({"k":"check"})",
                               R"({"k":"fold"})",          R"({"k":"raise","to":"40"})"};
  const std::set<std::string> words = {"", "phase", "seat", "turn", "kind", "illegal", "stale"};
  std::mt19937 rng(11);
  int64_t now = kT;
  JavaRand deal = NewJavaRand(5);
  std::unique_ptr<PokerRules> game;
  int taken = 0;
  for (int i = 0; i < 20'000; ++i) {
    if (!game || game->Over() || i % 500 == 0) game = NewPoker(2 + i % 4, 1000, 3, deal, now);
    if (game->Turn() < 0) {
      now = std::max(now, game->NextAt());
      game->Tick(now);
      continue;
    }
    const auto action =
        wire::Decode(palimbrosa::testing::Mutate(seeds[i % std::size(seeds)], rng, pieces));
    if (!action.ok()) continue;
    const int seat = rng() % 5 == 0 ? static_cast<int>(rng() % 7) - 1 : game->Turn();
    const int64_t chips = ChipsOf(*game);
    const Seen before = SeenOf(*game, now);
    const std::string answer = game->Act(seat, action.value(), now);
    ASSERT_TRUE(words.count(answer)) << "\"" << answer << "\"";
    if (answer.empty()) {
      ++taken;
    } else {
      ASSERT_TRUE(SeenOf(*game, now) == before) << answer;
    }
    ASSERT_EQ(ChipsOf(*game), chips);
  }
  EXPECT_GT(taken, 1000);  // the mutants reach past the refusals
}

}  // namespace poker_rules_test
}  // namespace palimbrosa::games

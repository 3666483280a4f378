/*
 * Checks the domino tile tables and the rule book against deals fixed in advance, so that lines,
 * scores and deadlines can be written out by hand. The first two tests compare tile ids with their
 * pips and see how a new game bounds its options. The last one runs scripts: their decks become
 * the answers of a scripted random source, the game dealt from it is driven by actions, time-outs
 * and ticks, and its views are compared with JSON in the script. The steps of a script share one
 * game, so moving or dropping one changes what the later ones meet.
 */
#include "games/dominoes_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "deck_rand.h"
#include "games/dominoes_tiles.h"
#include "scripted_rand.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace dominoes_rules_test {

using testing::DeckAnswers;
using testing::DeckWith;
using testing::ScriptedRand;

// A low pip L opens a row of 7 - L tiles. Rows 0, 1 and 2 hold 7, 6 and 5 tiles, so 3-3 is id 18
// and 3-6 is id 21. The decks and views below name tiles by these ids, so another numbering would
// change what they mean.
TEST(DominoTiles, IdsRunThroughTheLowPipThenTheHighPip) {
  struct Case {
    int id, low, high;
  };
  // These sit where a row starts or ends (0 and 6, 7 and 12, 13), where a slip of one in the
  // numbering would show, with two from inside the table and the last tile.
  for (const Case& c : {Case{0, 0, 0}, Case{6, 0, 6}, Case{7, 1, 1}, Case{12, 1, 6}, Case{13, 2, 2},
                        Case{21, 3, 6}, Case{23, 4, 5}, Case{27, 6, 6}}) {
    EXPECT_EQ(tileLow[c.id], c.low) << c.id;
    EXPECT_EQ(tileHigh[c.id], c.high) << c.id;
    EXPECT_EQ(pips(c.id), c.low + c.high) << c.id;
    EXPECT_EQ(isDouble(c.id), c.low == c.high) << c.id;
  }
  // With the low pip held at or below the high one, 2-5 and 5-2 cannot pass as two tiles. Pips 0
  // to 6 make 7 + 6 + ... + 1 = 28 such pairs, so a full set means no id repeats another's pair.
  std::set<std::pair<int, int>> seen;
  for (int id = 0; id < kTileCount; id++) {
    EXPECT_LE(tileLow[id], tileHigh[id]) << id;
    seen.insert({tileLow[id], tileHigh[id]});
  }
  EXPECT_EQ(seen.size(), 28u) << "every pair of pips once";
}

// Options out of range are bent, not refused: 1 seat becomes 2 and 9 become 4, a target of -5
// becomes 0 and 900 becomes 500. Teams need four seats, so asking for them with three gives three
// single sides.
TEST(DominoRules, NewDominoesClampsItsOptions) {
  struct Case {
    int n;
    bool teams;
    int target;
    // What the game should report: sides is the length of the score list, two in teams and
    // otherwise one a seat.
    int seats, teamsFlag, sides, shownTarget;
  };
  // One answer will do, as the source starts over when its script runs out, and nothing checked
  // here depends on which tiles are dealt.
  ScriptedRand rng({0});
  for (const Case& c : {Case{1, true, -5, 2, 0, 2, 0}, Case{3, true, 100, 3, 0, 3, 100},
                        Case{4, true, 900, 4, 1, 2, 500}, Case{4, false, 7, 4, 0, 4, 7},
                        Case{9, true, 500, 4, 1, 2, 500}}) {
    SCOPED_TRACE(c.n);
    auto game = NewDominoes(c.n, c.teams, false, c.target, rng, 0);
    const wire::Object v = game->View(-1, 0);
    EXPECT_EQ(game->Seats(), c.seats);
    EXPECT_EQ(game->Teams(), c.teamsFlag == 1);
    EXPECT_EQ(v.at("teams").asInt(), c.teamsFlag);
    EXPECT_EQ(v.at("scores").list().size(), static_cast<size_t>(c.sides));
    EXPECT_EQ(v.at("target").asInt(), c.shownTarget);
    EXPECT_EQ(game->Winner(), -1);
    EXPECT_EQ(game->Hands().size(), static_cast<size_t>(c.seats));
    // Seven tiles go to each seat and the rest to the pile: 14 with two seats, 7 with three, none
    // with four.
    EXPECT_EQ(game->Bone().size(), static_cast<size_t>(kTileCount - c.seats * kHandTiles));
  }
}

// One step of a script, at game time `at`:
// - an action object (text from "{"), acted for seat, Act answering want;
// - "timeout", "tick", "abandon" (seat), or "out": time-outs until the round has ended;
// - "see": want is an object of keys that seat's view must hold with these values (null: the key
//   is absent); the keys "NextAt" and "Outcome" are the rule book's own answers.
struct Step {
  // A time on the game's clock, not a wait since the last step. Deadlines in the views count from
  // the turn's "ts": 40000 for a seat with a choice, 1600 for one that can only pass or is gone.
  // Seat 0 abandoning at 2500 in a turn begun at 2000 is thus due at 3600, not 4100.
  int64_t at;
  // Seat -1 sees as a watcher. The steps "timeout", "tick" and "out" do not read it.
  int seat;
  std::string_view does;
  // Compared for actions and "see" only. For an action, "" means the move was taken; otherwise it
  // is the exact word of refusal.
  std::string_view want;
};

struct Script {
  std::string_view name;
  int n;
  // In teams, seats 0 and 2 are side 0 and seats 1 and 3 are side 1. The winner scores the
  // opponents' pips alone: with 0, 2, 7 and 10 left, seat 0 going out earns 2 + 10 = 12 and the
  // partner's 7 counts for nothing.
  bool teams, drawGame;
  // Target 0 ends the game at the first round that scores. A tie at 5, 9 and 5 pips scores nothing
  // and deals again; then 3, 8 and 2 give seat 2 its 3 + 8 = 11 and the game.
  int target;
  std::vector<std::vector<int>> decks;  // one a round, each dealt from its top
  std::vector<Step> steps;
};

// A source that deals the decks one round after another, then starts over.
ScriptedRand DealingRand(const std::vector<std::vector<int>>& decks) {
  // The answers of the rounds are laid end to end because one source serves the whole game. A
  // shuffle that asked for a different number of answers would shift the deals that follow.
  std::vector<int32_t> answers;
  for (const auto& deck : decks) {
    // A deck may be given in part: kAllSixes lists only the 21 tiles of three hands, and DeckWith
    // supplies the other seven for the pile.
    const std::vector<int32_t> more = DeckAnswers(DeckWith(deck, kTileCount));
    answers.insert(answers.end(), more.begin(), more.end());
  }
  return ScriptedRand(std::move(answers));
}

// Comparing encoded text matches nested lists and objects whole and makes a mismatch readable in
// the test's output.
std::string Json(const wire::Value& v) {
  return wire::EncodeValue(v).value_or("?");
}

// A partial match: keys of the view that want leaves out are not looked at. "NextAt" and "Outcome"
// must be caught before the lookup, since they are answered by methods and not by the view.
void See(const DominoRules& game, int seat, int64_t at, std::string_view want) {
  const auto wanted = wire::Decode(want);
  ASSERT_TRUE(wanted.ok()) << want;
  const wire::Object v = game.View(seat, at);
  for (const auto& [key, value] : wanted.value()) {
    if (key == "NextAt") {
      EXPECT_EQ(game.NextAt(), value.asInt());
    } else if (key == "Outcome") {
      EXPECT_EQ(game.Outcome(), value.text());
    } else if (value.isNull()) {
      // Null asks for absence, which is how the scripts show that a watcher gets no "me" and a
      // waiting seat no "play".
      EXPECT_EQ(v.count(key), 0u) << key;
    } else {
      // The next line needs the key to be there, so a missing one ends this step's check.
      // RunScript still goes on to the steps after it.
      ASSERT_EQ(v.count(key), 1u) << key;
      EXPECT_EQ(Json(v.at(key)), Json(value)) << key;
    }
  }
}

// Plays one script on a fresh game started at time 0. A failed comparison lets the script go on,
// but an ASSERT in this function ends it, as the later steps would start from the wrong position.
void RunScript(const Script& s) {
  SCOPED_TRACE(std::string(s.name));
  // Declared before the game so that it outlives it. Tick is handed only a time, so the deals of
  // later rounds have to come from this source.
  ScriptedRand rng = DealingRand(s.decks);
  auto game = NewDominoes(s.n, s.teams, s.drawGame, s.target, rng, 0);
  for (const Step& st : s.steps) {
    SCOPED_TRACE(std::to_string(st.at) + " " + std::string(st.does));
    if (st.does == "see") {
      See(*game, st.seat, st.at, st.want);
    } else if (st.does == "timeout") {
      game->Timeout(st.at);
    } else if (st.does == "tick") {
      game->Tick(st.at);
    } else if (st.does == "abandon") {
      game->Abandon(st.seat, st.at);
    } else if (st.does == "out") {
      // The round number is kept to show below that the time-outs only finished this round. The
      // next one is dealt by a tick once NextAt is reached, 7000 after the end: at 16999 nothing
      // happens, at 17000 round 2 begins.
      const int round = static_cast<int>(game->View(-1, st.at).at("round").asInt());
      // Turn is negative when no seat is to act, which marks the end of the round. The time stays
      // the same for the whole loop, as Timeout plays for the seat without waiting for its
      // deadline.
      for (int calls = 0; game->Turn() >= 0; calls++) {
        ASSERT_LT(calls, 200) << "the round never ends";
        game->Timeout(st.at);
      }
      ASSERT_EQ(game->View(-1, st.at).at("round").asInt(), round);
    } else {
      // Whatever is not a known word is taken for an action, so a misspelt step fails to decode
      // here instead of being skipped.
      const auto action = wire::Decode(st.does);
      ASSERT_TRUE(action.ok());
      EXPECT_EQ(game->Act(st.seat, action.value(), st.at), st.want);
    }
  }
}

// Four seats take all 28 tiles, so the draw game plays as the block game. Seat 2 holds 6-6; seat
// 3 holds no six.
const std::vector<int> kFourSeats = {17, 2,  8, 9,  10, 11, 12, 21, 15, 16, 18, 19, 20, 22,
                                     27, 14, 6, 23, 24, 25, 26, 13, 0,  1,  3,  4,  5,  7};
// Two seats and no double: 4-5 (seat 0) and 3-6 (seat 1) weigh 9 each. Seat 0 holds no 3 or 6;
// the pile's last three tiles are 4-4, 2-4 and 3-5, drawn in that order.
const std::vector<int> kNoDouble = {23, 1, 2,  4,  5,  8,  10, 21, 3,  6,  9,  11, 12, 14,
                                    0,  7, 13, 16, 17, 18, 19, 24, 25, 26, 27, 20, 15, 22};
// Three seats: seat 0 holds every six, the others and the pile none.
const std::vector<int> kAllSixes = {27, 6, 12, 17, 21, 24, 26, 0,  1,  2, 3,
                                    4,  5, 7,  8,  10, 9,  11, 13, 14, 15};
// Two seats: seat 0 leads 6-6 and is then gone; the pile ends with 3-5 and 0-2.
const std::vector<int> kGoneSeat = {27, 14, 15, 6,  0,  1,  8,  17, 26, 3,  4,  5,  7,  9,
                                    10, 11, 12, 13, 16, 18, 19, 21, 22, 23, 24, 25, 20, 2};
// Three seats played by time-outs: blocked with 5, 9 and 5 pips left; the same deal led freely by
// the same seat blocks again, seat 2 least.
const std::vector<int> kTie = {6, 17, 0,  3, 4,  5,  20, 7,  13, 22, 23, 11, 1,  14,
                               8, 10, 19, 2, 16, 12, 21, 15, 9,  27, 26, 24, 25, 18};
// Four seats in teams played by time-outs: blocked with seats holding 7, 6, 5 and 14 pips; led
// again by seat 2, seat 0 goes out.
const std::vector<int> kTeams = {27, 4,  11, 23, 14, 0, 12, 24, 10, 13, 9,  7,  26, 19,
                                 3,  17, 16, 2,  21, 8, 20, 22, 5,  1,  25, 15, 6,  18};
// Three rounds of four seats in teams played by time-outs: team 1 scores 50, 45, then 5.
const std::vector<std::vector<int>> kToHundred = {
    {1, 16, 4,  7, 26, 11, 22, 3,  21, 6,  8,  0, 27, 12,
     5, 18, 25, 9, 20, 14, 17, 13, 19, 15, 23, 2, 24, 10},
    {8, 21, 15, 17, 27, 22, 3,  2,  18, 16, 5, 7, 12, 24,
     1, 26, 14, 9,  4,  19, 23, 20, 25, 13, 6, 0, 10, 11},
    {7, 5,  20, 9, 4, 10, 21, 8,  17, 13, 12, 19, 15, 23,
     2, 22, 27, 1, 3, 18, 16, 14, 24, 11, 6,  0,  26, 25}};

// The opening lead is forced: the highest double held, or without one the heaviest tile, where 3-6
// goes before 4-5 though both weigh 9. A later round's leader plays freely ("lead" is -1). In
// "play", 1 is the left end, 2 the right and 3 both. Only "l" and "r" bind a move to an end: with
// 2 on the left and 3 on the right, tile 21 (3-6) is illegal with "l" but lands on the right with
// "left".
TEST(DominoRules, ScriptedRounds) {
  // A draw goes on from the back of the deck until a tile fits or the pile is empty, and the turn
  // stays with the seat. With ends 3 and 6, seat 0 takes 4-4, 2-4 and then 3-5, shown as "draw3".
  // Passing is illegal while a draw is possible. For a gone seat facing ends 2 and 6, 2-4 and 0-6
  // both weigh 6, and 2-4 is played because it comes first in the hand.
  const Script scripts[] = {
      {"four seats: 6-6 leads, the draw game cannot draw, ends chosen by e",
       4,
       false,
       true,
       100,
       {kFourSeats},
       {{0, 2, "see",
         R"({"st":"play","round":1,"teams":0,"draw":1,"target":100,"scores":[0,0,0,0],
             "line":[],"root":0,"le":-1,"re":-1,"turn":2,"ts":0,"dl":40000,"bone":0,
             "lead":27,"counts":[7,7,7,7],"last":["","","",""],"gone":[0,0,0,0],
             "me":[27,14,6,23,24,25,26],"play":[[27,3]],"canDraw":0,"canPass":0,
             "res":null,"win":null})"},
        {0, 0, "see", R"({"me":[17,2,8,9,10,11,12],"play":null,"canDraw":null,"canPass":null})"},
        {0, -1, "see", R"({"me":null,"play":null})"},
        {0, 7, "see", R"({"me":null,"play":null})"},
        {1000, 0, R"({"k":"play","t":17})", "turn"},
        {1000, 2, R"({"k":"plays","t":27})", "kind"},
        {1000, 2, R"({"k":"jump"})", "kind"},
        {1000, 2, R"({"t":27})", "kind"},
        {1000, 2, R"({"k":"play","t":28})", "illegal"},
        {1000, 2, R"({"k":"play","t":-1})", "illegal"},
        {1000, 2, R"({"k":"play","t":0})", "illegal"},
        {1000, 2, R"({"k":"play"})", "illegal"},
        {1000, 2, R"({"k":"play","t":25})", "illegal"},
        {1000, 2, R"({"k":"play","t":27})", ""},
        {1000, 3, "see",
         R"({"turn":3,"line":[[27,6,6]],"le":6,"re":6,"lead":-1,"play":[],"canDraw":0,
             "canPass":1,"ts":1000,"dl":2600})"},
        {2000, 3, R"({"k":"draw"})", "illegal"},
        {2000, 3, R"({"k":"pass"})", ""},
        {2000, 0, "see", R"({"turn":0,"play":[[17,3],[12,3]],"last":["","","play","pass"]})"},
        {3000, 0, R"({"k":"play","t":17,"e":"l"})", ""},
        {4000, 1, R"({"k":"pass"})", "illegal"},
        {4000, 1, R"({"k":"play","t":21,"e":"l"})", "illegal"},
        {4000, 1, R"({"k":"play","t":21,"e":"left"})", ""},
        {5000, 2, R"({"k":"play","t":14,"e":"x"})", ""},
        {5000, 3, "see", R"({"play":[[13,3]],"le":2,"re":2})"},
        {6000, 3, R"({"k":"play","t":13})", ""},
        {6000, -1, "see",
         R"({"line":[[17,2,6],[27,6,6],[21,6,3],[14,3,2],[13,2,2]],"root":1,"le":2,"re":2,
             "counts":[6,6,5,6],"last":["play","play","play","play"],"turn":0,"ts":6000,
             "dl":46000})"}}},

      {"two seats without a double: 3-6 leads; a draw takes tiles until one fits",
       2,
       false,
       true,
       100,
       {kNoDouble},
       {{0, 1, "see", R"({"lead":21,"turn":1,"play":[[21,3]],"bone":14})"},
        {1000, 1, R"({"k":"play","t":21})", ""},
        {1000, 0, "see", R"({"le":3,"re":6,"play":[],"canDraw":1,"canPass":0,"dl":41000})"},
        {2000, 0, R"({"k":"pass"})", "illegal"},
        {3000, 0, R"({"k":"draw"})", ""},
        {3000, 0, "see",
         R"({"turn":0,"ts":3000,"dl":43000,"last":["draw3","play"],
             "me":[23,1,2,4,5,8,10,22,15,20],"bone":11,"counts":[10,6],"play":[[20,1]],
             "canDraw":0,"canPass":0})"},
        {4000, 0, R"({"k":"play","t":20,"e":"r"})", "illegal"},
        {4000, 0, R"({"k":"play","t":20,"e":""})", ""},
        {4000, -1, "see", R"({"line":[[20,5,3],[21,3,6]],"root":1,"le":5,"re":6,"turn":1})"}}},

      {"draw game: the pile runs out without a fit; a gone seat that cannot play passes",
       3,
       false,
       true,
       100,
       {kAllSixes},
       {{1000, 0, R"({"k":"play","t":27})", ""},
        {2000, 1, R"({"k":"pass"})", "illegal"},
        {3000, 1, R"({"k":"draw"})", ""},
        {3000, 1, "see",
         R"({"last":["play","draw7",""],"bone":0,"counts":[6,14,7],"play":[],"canDraw":0,
             "canPass":1,"turn":1,"ts":3000,"dl":4600})"},
        {4000, 1, R"({"k":"pass"})", ""},
        {4000, 2, "see", R"({"canPass":1,"dl":5600})"},
        {4500, 2, "abandon", ""},
        {5600, 2, "timeout", ""},
        {6000, 0, R"({"k":"pass"})", "illegal"},
        {6000, 0, "see",
         R"({"last":["play","pass","pass"],"gone":[0,0,1],"turn":0,"ts":5600,"dl":45600})"}}},

      {"block game: no drawing",
       3,
       false,
       false,
       100,
       {kAllSixes},
       {{1000, 0, R"({"k":"play","t":27})", ""},
        {1000, 1, "see", R"({"draw":0,"bone":7,"canDraw":0,"canPass":1,"dl":2600})"},
        {2000, 1, R"({"k":"draw"})", "illegal"},
        {2000, 1, R"({"k":"pass"})", ""}}},

      {"a gone seat is played at once: heaviest fit, first of equals; else a draw",
       2,
       false,
       true,
       100,
       {kGoneSeat},
       {{1000, 0, R"({"k":"play","t":27})", ""},
        {2000, 1, R"({"k":"play","t":17,"e":"l"})", ""},
        {2500, 0, "abandon", ""},
        {2500, 9, "abandon", ""},
        {2500, 0, "see", R"({"gone":[1,0],"turn":0,"ts":2000,"dl":3600})"},
        {3599, 0, "see", R"({"dl":3600})"},
        {3600, 0, "timeout", ""},
        {3600, -1, "see",
         R"({"line":[[15,4,2],[17,2,6],[27,6,6]],"root":2,"le":4,"re":6,"turn":1,"ts":3600,
             "dl":43600,"last":["play","play"]})"},
        {5000, 1, R"({"k":"play","t":26})", ""},
        {5000, 0, "see", R"({"turn":0,"canDraw":1,"dl":6600})"},
        {6600, 0, "timeout", ""},
        {6600, 0, "see",
         R"({"last":["draw2","play"],"me":[14,6,0,1,8,2,20],"bone":12,"turn":0,"ts":6600,
             "dl":8200})"},
        {8200, 0, "timeout", ""},
        {8200, -1, "see",
         R"({"line":[[15,4,2],[17,2,6],[27,6,6],[26,6,5],[20,5,3]],"re":3,"turn":1})"}}},

      {"blocked tie of three seats at 5, 9 and 5 pips; target 0 deals again",
       3,
       false,
       false,
       0,
       {kTie},
       {{0, 1, "see", R"({"turn":1,"lead":22})"},
        {10000, -1, "out", ""},
        {10000, -1, "see",
         R"({"st":"done","turn":-1,"dl":0,"scores":[0,0,0],"NextAt":17000,"Outcome":"",
             "res":{"how":"tie","side":-1,"seat":-1,"pts":0,"hands":[[0,5],[13,14],[8,2]],
                    "pips":[5,9,5]}})"},
        {10000, 1, R"({"k":"pass"})", "phase"},
        {16999, -1, "tick", ""},
        {16999, -1, "see", R"({"st":"done","round":1,"turn":-1})"},
        {17000, -1, "tick", ""},
        {17000, 1, "see",
         R"({"st":"play","round":2,"turn":1,"lead":-1,"ts":17000,"NextAt":0,
             "play":[[7,3],[13,3],[22,3],[23,3],[11,3],[1,3],[14,3]],
             "res":{"how":"tie","side":-1,"seat":-1,"pts":0,"hands":[[0,5],[13,14],[8,2]],
                    "pips":[5,9,5]}})"},
        {20000, -1, "out", ""},
        {20000, -1, "see",
         R"j({"st":"over","win":2,"scores":[0,0,11],"turn":-1,"dl":0,"NextAt":0,
             "res":{"how":"blocked","side":2,"seat":2,"pts":11,"hands":[[0,3],[22],[2]],
                    "pips":[3,8,2]},
             "Outcome":"dominoes: seat 2 won after 2 round(s)"})j"}}},

      {"teams: blocked at 12 against 20, then a domino scores the opponents only",
       4,
       true,
       false,
       100,
       {kTeams},
       {{10000, -1, "out", ""},
        {10000, -1, "see",
         R"({"st":"done","scores":[20,0],
             "res":{"how":"blocked","side":0,"seat":2,"pts":20,
                    "hands":[[0,12],[13,7],[2,8],[22,6]],"pips":[7,6,5,14]}})"},
        {17000, -1, "tick", ""},
        {17000, 2, "see", R"({"round":2,"turn":2,"lead":-1})"},
        {20000, -1, "out", ""},
        {20000, -1, "see",
         R"({"st":"done","scores":[32,0],
             "res":{"how":"domino","side":0,"seat":0,"pts":12,"hands":[[],[7],[16],[25]],
                    "pips":[0,2,7,10]}})"}}},

      {"target 100: a side at 95 scoring 5 wins",
       4,
       true,
       false,
       100,
       kToHundred,
       {{10000, -1, "out", ""},
        {17000, -1, "tick", ""},
        {20000, -1, "out", ""},
        {20000, -1, "see", R"({"st":"done","scores":[0,95],"win":null,"Outcome":""})"},
        {27000, -1, "tick", ""},
        {30000, -1, "out", ""},
        {30000, -1, "see",
         R"j({"st":"over","round":3,"win":1,"scores":[0,100],"turn":-1,"dl":0,"NextAt":0,
             "Outcome":"dominoes: team 1 won after 3 round(s)"})j"},
        {30000, 1, R"({"k":"pass"})", "phase"}}},
  };
  // Each script builds its own game and source, so a failure in one leaves the others unaffected.
  for (const Script& s : scripts)
    RunScript(s);
}

}  // namespace dominoes_rules_test
}  // namespace palimbrosa::games

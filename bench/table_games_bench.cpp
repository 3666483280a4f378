// The dominoes and rummy rule books on their hot paths, on one core. After every action the table
// host asks for the views of each seat and each watcher, so the row that matters is one action
// with the views of 4 seats and 8 watchers: 100 us or less for each game, with the allocations of
// the action alone and of the action with its views printed. A table of gone players is moved
// by time-outs alone, so a whole 4-seat dominoes game to 100 played by Timeout should take 20 ms
// or less, and a rummy round played by Timeout to its stock-out (time-outs never meld, so every
// such round ends there) 2 ms or less. Each figure is the mean over many actions, games or
// rounds in one run, so a stall of the machine weighs little; every action must be taken, every
// game must end with a winner and every round at its stock-out, or the run fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../tests/counting_new.h"
#include "games/dominoes_rules.h"
#include "games/rand.h"
#include "games/rummy_melds.h"
#include "games/rummy_rules.h"
#include "wire/codec.h"

namespace {

using namespace palimbrosa::games;
namespace wire = palimbrosa::wire;
using Clock = std::chrono::steady_clock;

constexpr int kSeats = 4;
constexpr int kWatchers = 8;
constexpr int kActions = 20'000;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::vector<int> IntsOf(const wire::Value& list) {
  std::vector<int> out;
  for (const wire::Value& v : list.list())
    out.push_back(static_cast<int>(v.asInt()));
  return out;
}

// What the seat to act does, from its view's options: a fitting tile at random (on either end
// when it fits both), else a draw, else a pass.
wire::Object DominoAction(const wire::Object& view, JavaRand& pick) {
  const wire::List& playable = view.at("play").list();
  if (!playable.empty()) {
    const wire::List& choice = playable[pick.NextIntN(static_cast<int>(playable.size()))].list();
    wire::Object action{{"k", "play"}, {"t", choice[0].asInt()}};
    if (choice[1].asInt() == 3 && pick.NextBoolean()) action["e"] = "l";
    return action;
  }
  return {{"k", view.at("canDraw").asInt() == 1 ? "draw" : "pass"}};
}

// What the seat to act does, from its view: draws from the stock, now and then the pile's top;
// then puts down the first three cards of its hand that make a meld, else lays off the first card
// that fits a meld on the table, else discards a card at random other than the one just taken.
wire::Object RummyAction(const wire::Object& view, JavaRand& pick) {
  if (view.at("st").text() == "draw") {
    if (view.at("discN").asInt() > 0 && pick.NextIntN(4) == 0)
      return {{"k", "draw"}, {"from", "d"}};
    return {{"k", "draw"}};
  }
  const std::vector<int> hand = IntsOf(view.at("me"));
  const size_t n = hand.size();
  for (size_t a = 0; a < n; a++)
    for (size_t b = a + 1; b < n; b++)
      for (size_t c = b + 1; c < n; c++) {
        if (meldKind({hand[a], hand[b], hand[c]}).ok)
          return {{"k", "meld"}, {"c", wire::List{hand[a], hand[b], hand[c]}}};
      }
  const wire::List& melds = view.at("melds").list();
  for (int card : hand) {
    for (size_t m = 0; m < melds.size(); m++) {
      const wire::Object& shown = melds[m].object();
      const RummyMeld meld{shown.at("r").asInt() == 1, IntsOf(shown.at("c")),
                           static_cast<int>(shown.at("o").asInt())};
      if (fitsMeld(meld, card)) return {{"k", "lay"}, {"c", card}, {"m", static_cast<int>(m)}};
    }
  }
  const int took = static_cast<int>(view.at("took").asInt());
  int card = hand[0];
  if (n > 1) {
    do
      card = hand[pick.NextIntN(static_cast<int>(n))];
    while (card == took);
  }
  return {{"k", "discard"}, {"c", card}};
}

// kActions actions chosen from the seat's own view, each timed with the views sent after it, and
// the mean printed with the allocations; -1 when an action was refused. Between the actions the
// table's own steps (the next round, a new game) run untimed.
template <typename NewGame, typename Choose>
double ActionMicros(const char* label, NewGame newGame, Choose choose) {
  JavaRand pick = NewJavaRand(7);
  int64_t now = 0;
  auto game = newGame(now);
  double seconds = 0;
  long actionAllocs = 0;
  long allAllocs = 0;
  for (int i = 0; i < kActions; i++) {
    while (game->Turn() < 0) {
      if (game->Over()) {
        game = newGame(now);
      } else {
        now = std::max(now, game->NextAt());
        game->Tick(now);
      }
    }
    const int seat = game->Turn();
    const wire::Object action = choose(game->View(seat, now), pick);
    now += 1000;
    const long before = palimbrosa::testing::AllocationCount();
    const auto start = Clock::now();
    const std::string refusal = game->Act(seat, action, now);
    const long afterAct = palimbrosa::testing::AllocationCount();
    size_t keys = 0;
    for (int s = 0; s < kSeats; s++)
      keys += game->View(s, now).size();
    for (int w = 0; w < kWatchers; w++)
      keys += game->View(-1, now).size();
    seconds += Seconds(Clock::now() - start);
    allAllocs += palimbrosa::testing::AllocationCount() - before;
    actionAllocs += afterAct - before;
    if (!refusal.empty() || keys == 0) {
      std::printf("FAIL: %s: %s refused \"%s\" from the seat's own view\n", label,
                  wire::Encode(action).c_str(), refusal.c_str());
      return -1;
    }
  }
  const double micros = seconds * 1e6 / kActions;
  std::printf(
      "%s: one action and %d views: %.2f us (goal 100); allocs per action %.1f, with its "
      "views %.1f\n",
      label, kSeats + kWatchers, micros, static_cast<double>(actionAllocs) / kActions,
      static_cast<double>(allAllocs) / kActions);
  return micros;
}

// Plays the game by time-outs alone, the next round dealt when it is due; the time-outs taken.
template <typename Game>
long PlayByTimeout(Game& game, int64_t& now) {
  long timeouts = 0;
  while (!game.Over()) {
    if (game.Turn() < 0) {
      now = std::max(now, game.NextAt());
      game.Tick(now);
      continue;
    }
    now = std::max(now, game.Deadline());
    game.Timeout(now);
    timeouts++;
  }
  return timeouts;
}

// Whole 4-seat dominoes games to 100, dealt included; the mean in ms, or -1 when one failed.
double DominoGameMillis() {
  constexpr int kGames = 500;
  JavaRand deal = NewJavaRand(20261218);
  long timeouts = 0;
  const auto start = Clock::now();
  for (int g = 0; g < kGames; g++) {
    int64_t now = 0;
    auto game = NewDominoes(kSeats, false, false, 100, deal, now);
    timeouts += PlayByTimeout(*game, now);
    if (game->Winner() < 0) {
      std::printf("FAIL: dominoes game %d ended without a winner\n", g);
      return -1;
    }
  }
  const double millis = Seconds(Clock::now() - start) * 1e3 / kGames;
  std::printf(
      "dominoes game to 100 by Timeout (4 seats, %.0f time-outs a game): %.3f ms (goal 20)\n",
      static_cast<double>(timeouts) / kGames, millis);
  return millis;
}

// Rummy rounds played by Timeout from the deal to the stock-out, dealt included; the mean in ms,
// or -1 when a round ended otherwise.
double RummyRoundMillis(int seats) {
  constexpr int kRounds = 5000;
  JavaRand deal = NewJavaRand(20261218);
  long timeouts = 0;
  double seconds = 0;
  for (int r = 0; r < kRounds; r++) {
    int64_t now = 0;
    const auto start = Clock::now();
    auto game = NewRummy(seats, 0, deal, now);
    while (game->Turn() >= 0) {
      now = game->Deadline();
      game->Timeout(now);
      timeouts++;
    }
    seconds += Seconds(Clock::now() - start);
    const wire::Object view = game->View(-1, now);
    if (game->Phase() != "done" || view.at("res").object().at("w").asInt() != -1) {
      std::printf("FAIL: rummy round %d of %d seats did not end at its stock-out\n", r, seats);
      return -1;
    }
  }
  const double millis = seconds * 1e3 / kRounds;
  std::printf(
      "rummy round to its stock-out by Timeout (%d seats, %.0f time-outs): %.4f ms (goal 2)\n",
      seats, static_cast<double>(timeouts) / kRounds, millis);
  return millis;
}

}  // namespace

int main() {
  bool ok = true;
  JavaRand dominoDeal = NewJavaRand(20261218);
  const double domino = ActionMicros(
      "dominoes",
      [&](int64_t now) { return NewDominoes(kSeats, false, false, 100, dominoDeal, now); },
      DominoAction);
  JavaRand rummyDeal = NewJavaRand(20261218);
  const double rummy = ActionMicros(
      "rummy", [&](int64_t now) { return NewRummy(kSeats, 100, rummyDeal, now); }, RummyAction);
  for (const double micros : {domino, rummy})
    if (micros < 0 || micros > 100) ok = false;
  const double game = DominoGameMillis();
  if (game < 0 || game > 20) ok = false;
  for (int seats = 2; seats <= 4; seats++) {
    const double round = RummyRoundMillis(seats);
    if (round < 0 || round > 2) ok = false;
  }
  return ok ? 0 : 1;
}

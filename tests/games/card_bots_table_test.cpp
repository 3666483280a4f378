// Whole games of the card and tile players at a table hosted by a hub, their decisions thought on
// a thread of their own and taken back on the test's games loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "games/card_bots.h"
#include "games/dominoes_rules.h"
#include "games/poker_rules.h"
#include "games/rummy_rules.h"
#include "games/hub.h"
#include "games/rand.h"
#include "games/roster.h"
#include "games/thinking.h"
#include "hub_probe.h"
#include "party_hubs.h"
#include "map_free.h"
#include "wire/codec.h"
#include "worker_thinker.h"

namespace palimbrosa::games {
namespace card_bots_table_test {

using testing::mapFree;
using testing::WorkerThinker;

struct Game {
  std::string game;
  wire::Object opts;
  std::vector<const Bot*> bots;  // seat by seat, after this device's person when it plays
  bool person = false;           // this device's person plays seat 0, by the fifth level's rules
};

// A hub of "pc-me" on a seeded source, its bots thinking on the thinker's thread, in a party of
// the devices named.
std::unique_ptr<Hub> botHub(Net& net, RecordingUI& ui, WorkerThinker& thinker, ThinkClock& clock,
                            int64_t seed, const std::vector<std::string>& ids,
                            const std::vector<std::string>& names) {
  auto hub = NewHub("pc-me", "Me", std::make_unique<JavaRand>(NewJavaRand(seed)), true);
  hub->Attach(&net, &ui);
  hub->SetThinker(&thinker);
  hub->SetThinkClock(&clock);
  hub->Start(true);
  hub->OnRoster(ids, names, 0);
  return hub;
}

// Plays the game to its end; the number of ticks it took, -1 when it did not end.
int playOut(const Game& g, int64_t seed, std::vector<std::string>& records) {
  OneHubNet net;
  RecordingUI ui;
  WorkerThinker thinker;
  // Every read moves the search clock 1 ms on: a dominoes search ends after some 90,000 nodes.
  CountingThinkClock clock(1'000'000);
  auto hub = botHub(net, ui, thinker, clock, seed, {"pc-me"}, {"Me"});
  int64_t now = 1000;
  const std::string id = hub->OpenTable(g.game, &g.opts);
  Table* t = HubProbe::table(*hub, id);
  if (t == nullptr) return -1;
  for (size_t i = g.person ? 1 : 0, b = 0; i < t->Seats.size(); ++i, ++b) {
    t->Seats[i] = b < g.bots.size() ? std::string(g.bots[b]->ID) : "";
    t->Names[i] = b < g.bots.size() ? g.bots[b]->Label() : "";
  }
  if (!hub->StartGame(id, now)) return -1;
  int ticks = 0;
  JavaRand person = NewJavaRand(seed);
  for (; ticks < 20'000 && t->Status == 1; ++ticks) {
    now += 500;
    hub->Tick(now);
    thinker.Settle();
    const int seat = g.person && t->rules && !t->rules->Over() ? t->rules->Turn() : -1;
    if (seat >= 0 && t->order[static_cast<size_t>(seat)] == "pc-me") {
      const auto a = botPoker(t->rules->View(seat, now), seat, BotAtLevel(5), person);
      if (a) hub->Act(id, *a, now);
    }
  }
  hub->SetThinker(nullptr);
  records = ui.records;
  return t->Status == 1 ? -1 : ticks;
}

std::vector<const Bot*> botsFor(int seats, int first) {
  std::vector<const Bot*> bots;
  for (int s = 0; s < seats; ++s) {
    const int level = 1 + (first + 3 * s) % 11;
    bots.push_back(level == 11 ? &ZeboBot() : BotAtLevel(level));
  }
  return bots;
}

TEST(CardBotsAtATable, WholeGamesEndWithEveryBotActionTaken) {
  std::vector<Game> games;
  for (int i = 0; i < 100; ++i) {
    // With a person in play, hands go on until the person is out.
    const bool person = i % 2 == 0;
    games.push_back({"poker", {{"stack", 500}, {"up", 10}}, botsFor(2 + i % 4 - person, i), person});
    const bool teams = i % 3 == 0;
    games.push_back({"dominoes",
                     {{"mode", i % 2 == 0 ? "draw" : "block"}, {"teams", teams ? 1 : 0}, {"to", 0}},
                     botsFor(teams ? 4 : 2 + i % 3, i)});
    games.push_back({"rummy", {{"to", 0}}, botsFor(2 + i % 3, i)});
  }
  for (size_t i = 0; i < games.size(); ++i) {
    std::vector<std::string> records;
    const int ticks = playOut(games[i], static_cast<int64_t>(i) * 7 + 1, records);
    ASSERT_GE(ticks, 0) << games[i].game << " " << i;
    for (const std::string& r : records)
      ASSERT_EQ(r.find("was not taken"), std::string::npos) << games[i].game << " " << i << ": " << r;
  }
}

// The numbers a payload holds under the keys that carry cards or tiles, the all-seeing map's
// included.
void cardsUnder(const wire::Value& v, bool carrying, std::set<int>& out) {
  static const std::set<std::string, std::less<>> kCarry = {
      "cards", "board", "me", "c", "line", "play", "hole", "board5", "hands", "stock"};
  if (const wire::Object* o = v.ifObject()) {
    for (const auto& [key, value] : *o) {
      // Numbers, not lists, under these: a card; elsewhere a count or a seat.
      if ((key == "disc" || key == "took") && !value.isList()) {
        if (const auto n = wire::toInt(value)) out.insert(*n);
        continue;
      }
      cardsUnder(value, carrying || (kCarry.count(key) > 0 && (value.isList() || value.isObject())), out);
    }
  } else if (const wire::List* l = v.ifList()) {
    for (const wire::Value& e : *l)
      cardsUnder(e, carrying, out);
  } else if (carrying && v.kind() != wire::Value::Kind::Text) {
    if (const auto n = wire::toInt(v)) out.insert(*n);
  }
}

// What the rule book keeps from everyone: every hand and hole pair, the board to come, the pile
// or stock.
std::set<int> privateOf(const Rules& rules) {
  std::set<int> out;
  if (const auto* poker = dynamic_cast<const PokerRules*>(&rules)) {
    for (int s = 0; s < rules.Seats(); ++s)
      for (int c : poker->Hole(s))
        if (c >= 0) out.insert(c);
    for (int c : poker->WholeBoard())
      out.insert(c);
  } else if (const auto* rummy = dynamic_cast<const RummyRules*>(&rules)) {
    for (const auto& h : rummy->Hands())
      out.insert(h.begin(), h.end());
    out.insert(rummy->Stock().begin(), rummy->Stock().end());
  } else if (const auto* dominoes = dynamic_cast<const DominoRules*>(&rules)) {
    for (const auto& h : dominoes->Hands())
      out.insert(h.begin(), h.end());
    out.insert(dominoes->Bone().begin(), dominoes->Bone().end());
  }
  return out;
}

// A party of this device, a person seated at the table ("pc-w") and a watcher ("pc-x"): every
// payload sent is held, at the moment it is sent, against what its receiver may see.
struct Guard : Net {
  int64_t Now() override { return now; }
  void Send(const Targets& to, const wire::Object& g) override {
    ++sent;
    if (!mapFree(g)) {
      ok = false;
      leak = "the map in " + wire::Encode(g);
    }
    if (table == nullptr || !table->rules) return;
    for (const std::string& r : {std::string("pc-w"), std::string("pc-x")}) {
      if (to && std::find(to->begin(), to->end(), r) == to->end()) continue;
      const auto at = std::find(table->order.begin(), table->order.end(), r);
      const int seat = at == table->order.end() ? -1 : static_cast<int>(at - table->order.begin());
      std::set<int> visible, carried;
      cardsUnder(table->rules->View(seat, now), false, visible);
      cardsUnder(g, false, carried);
      for (int c : privateOf(*table->rules)) {
        if (carried.count(c) && !visible.count(c)) {
          ok = false;
          leak = r + " got " + std::to_string(c) + " in " + wire::Encode(g);
        }
      }
    }
  }
  int64_t now = 0;
  const Table* table = nullptr;
  bool ok = true;
  int sent = 0;
  std::string leak;
};

TEST(CardBotsAtATable, NoPayloadOrLogLineCarriesWhatItsReceiverMayNotSee) {
  const char* kinds[] = {"poker", "dominoes", "rummy"};
  for (int i = 0; i < 18; ++i) {
    const std::string game = kinds[i % 3];
    Guard net;
    RecordingUI ui;
    WorkerThinker thinker;
    CountingThinkClock clock(1'000'000);
    auto hub = botHub(net, ui, thinker, clock, i, {"pc-me", "pc-w", "pc-x"}, {"Me", "Wen", "Xu"});
    net.now = 1000;
    const wire::Object opts = game == "dominoes" ? wire::Object{{"mode", i % 2 ? "draw" : "block"}, {"to", 0}}
                                                 : wire::Object{{"to", 0}, {"stack", 500}};
    const std::string id = hub->OpenTable(game, &opts);
    Table* t = HubProbe::table(*hub, id);
    ASSERT_NE(t, nullptr);
    const int seats = 2 + i % 3;
    std::vector<std::string> ids{std::string(ZeboBot().ID), "pc-w"};
    for (int s = 2; s < seats; ++s)
      ids.emplace_back(BotAtLevel(1 + (i + s) % 10)->ID);
    for (size_t s = 0; s < t->Seats.size(); ++s) {
      t->Seats[s] = s < ids.size() ? ids[s] : "";
      t->Names[s] = s < ids.size() ? ids[s] : "";
    }
    net.table = t;
    hub->OnMessage("pc-x", {{"k", "watch"}, {"tb", id}}, net.now);
    ASSERT_TRUE(hub->StartGame(id, net.now));
    JavaRand person = NewJavaRand(i);
    for (int tick = 0; tick < 4000 && t->Status == 1 && net.ok; ++tick) {
      net.now += 500;
      hub->Tick(net.now);
      thinker.Settle();
      if (!t->rules || t->rules->Over() || t->rules->Turn() < 0) continue;
      const int seat = t->rules->Turn();
      if (t->order[static_cast<size_t>(seat)] != "pc-w") continue;
      const wire::Object v = t->rules->View(seat, net.now);
      std::optional<wire::Object> a;
      if (game == "poker") a = botPoker(v, seat, BotAtLevel(5), person);
      if (game == "dominoes") a = botDominoes(v, seat, BotAtLevel(5), person);
      if (game == "rummy") a = botRummy(v, seat, BotAtLevel(5), person);
      if (a) hub->OnMessage("pc-w", {{"k", "a"}, {"tb", id}, {"a", *a}}, net.now);
    }
    hub->SetThinker(nullptr);
    EXPECT_TRUE(net.ok) << game << " " << i << ": " << net.leak;
    EXPECT_NE(t->Status, 1) << game << " " << i;
    EXPECT_GT(net.sent, 10);
    for (const std::string& r : ui.records)
      EXPECT_EQ(r.find('['), std::string::npos) << r;
  }
}

}  // namespace card_bots_table_test
}  // namespace palimbrosa::games

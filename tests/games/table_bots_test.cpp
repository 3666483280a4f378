// The bots at a table hosted here: when a bot plays, what voids its decision, what replaces a
// refused one, when a poker game ends for want of persons, how ZEBO dances after a song, and
// that a decision the table no longer wants stops thinking at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "games/chess_rules.h"
#include "games/dominoes_rules.h"
#include "games/hub.h"
#include "games/poker_rules.h"
#include "games/roster.h"
#include "games/rummy_rules.h"
#include "hub_probe.h"
#include "party_hubs.h"
#include "wire/codec.h"
#include "worker_thinker.h"

namespace palimbrosa::games {
namespace table_bots_test {

constexpr const char* kMe = "pc-me";
constexpr const char* kPerson = "pc-b";

// The hub's random source: pauses at a share of their range the test sets.
class PaceRand final : public Rand {
 public:
  bool NextBoolean() override { return false; }
  double NextDouble() override { return share; }
  int32_t NextIntN(int32_t) override { return 0; }
  int64_t NextLong() override { return ++seeds; }
  double share = 0;
  int64_t seeds = 0;
};

struct ClockNet : Net {
  int64_t Now() override { return now; }
  void Send(const Targets& to, const wire::Object& g) override { sent.push_back({kMe, to, g}); }
  int64_t now = 0;
  std::vector<Sent> sent;
};

// Keeps each decision until the test runs it, and each return until the test delivers it.
class HeldThinker final : public Thinker {
 public:
  void Think(std::function<void()> f) override { held.push_back(std::move(f)); }
  void Back(std::function<void()> f) override { backs.push_back(std::move(f)); }
  // Thinks the decision, then hands back everything returned so far.
  void run(size_t i) {
    held[i]();
    ran++;
    for (auto& b : std::exchange(backs, {}))
      b();
  }
  std::vector<std::function<void()>> held;
  std::vector<std::function<void()>> backs;
  int ran = 0;
};

using testing::WorkerThinker;
using Clock = WorkerThinker::Clock;

class TableBots : public ::testing::Test {
 public:  // the cases reach the table through the fixture
  TableBots() {
    auto r = std::make_unique<PaceRand>();
    rand = r.get();
    hub = NewHub(kMe, "Me", std::move(r), true);
    hub->Attach(&net, &ui);
    hub->Start(true);
    hub->OnRoster({kMe, kPerson}, {"Me", "Bob"}, 0);
    hub->SetThinkClock(&thinkClock);
    ui.records.clear();
  }

  // A game in play at a table hosted here, its players in game order.
  Table& table(const std::string& id, std::vector<std::string> order,
               std::unique_ptr<Rules> rules) {
    Table t = newTable(id, std::string(rules->Game()));
    t.Host = kMe;
    t.HostName = "Me";
    for (size_t i = 0; i < order.size(); i++) {
      t.Seats[i] = order[i];
      t.Names[i] = order[i];
    }
    t.order = order;
    t.rules = std::move(rules);
    t.goneSince.assign(order.size(), 0);
    t.abandoned.assign(order.size(), false);
    t.Status = 1;
    HubProbe::put(*hub, std::move(t));
    return *HubProbe::table(*hub, id);
  }
  // The person plays white, the bot of that level black, and the person has opened e2e4.
  Table& afterE4(const std::string& id, int level, int minutes = 0) {
    Table& t = table(id, {kPerson, std::string(BotAtLevel(level)->ID)}, NewChess(minutes, 0, 0));
    act(id, {{"k", "m"}, {"u", "e2e4"}});
    return t;
  }
  void act(const std::string& id, const wire::Object& a) {
    HubProbe::act(*hub, kPerson, id, a, net.now);
  }
  void tick(int64_t at) {
    net.now = at;
    hub->Tick(at);
  }
  static const ChessRules& chess(const Table& t) {
    return dynamic_cast<const ChessRules&>(*t.rules);
  }
  bool logged(const std::string& line) const {
    return std::find(ui.records.begin(), ui.records.end(), line) != ui.records.end();
  }
  std::string notTaken(const std::string& id, const std::string& why) const {
    return "🎲 " + id + ": the team's move was not taken (" + why + ") — a plain one instead";
  }

  ClockNet net;
  RecordingUI ui;
  PaceRand* rand = nullptr;
  std::unique_ptr<Hub> hub;
  // 256 nodes a counted millisecond: a level-11 search ends within a few hundred thousand nodes.
  CountingThinkClock thinkClock{1'000'000};
};

TEST_F(TableBots, ABotPlaysOnTheFirstTickAtOrAfterItsPause) {
  for (bool withThinker : {true, false}) {
    HeldThinker thinker;
    hub->SetThinker(withThinker ? &thinker : nullptr);
    const std::string id = withThinker ? "held" : "atonce";
    Table& t = afterE4(id, 3);
    tick(1000);  // plans: chess waits at least 700 ms
    EXPECT_EQ(t.botAt, 1700);
    tick(1500);
    EXPECT_TRUE(thinker.held.empty());
    EXPECT_EQ(chess(t).Position().Side, 1);
    tick(2000);
    if (withThinker) {
      ASSERT_EQ(thinker.held.size(), 1u);
      EXPECT_TRUE(t.botBusy);
      EXPECT_EQ(chess(t).Position().Side, 1);
      thinker.run(0);
    }
    EXPECT_FALSE(t.botBusy) << id;
    EXPECT_EQ(chess(t).Position().Side, 0) << id << ": the bot's move is on the board";
    EXPECT_TRUE(ui.records.empty()) << ui.records.front();
  }
}

// Something happens at the table while the bot thinks: the decision stops thinking, comes back
// to nothing, and the bot plans afresh when the game goes on.
TEST_F(TableBots, AChangeWhileItThinksVoidsTheDecision) {
  struct Case {
    std::string name;
    std::function<void(TableBots&, const std::string&)> happen;
    bool goesOn;
  } cases[] = {
      {"the person resigns",
       [](TableBots& f, const std::string& id) {
         f.act(id, {{"k", "resign"}});
       },
       false},
      {"the person offers a draw",
       [](TableBots& f, const std::string& id) {
         f.act(id, {{"k", "draw"}});
       },
       true},
      {"the person leaves",
       [](TableBots& f, const std::string& id) {
         f.hub->OnMessage(kPerson, {{"k", "stand"}, {"tb", id}}, f.net.now);
       },
       false},
      {"the bot's flag falls", [](TableBots& f, const std::string&) { f.tick(2000 + 60001); },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    HeldThinker thinker;
    hub->SetThinker(&thinker);
    const std::string id = "v" + std::to_string(++n);
    net.now = 0;
    Table& t = afterE4(id, 3, 1);
    tick(1000);
    tick(2000);
    ASSERT_EQ(thinker.held.size(), 1u) << c.name;
    const StopFlag stop = t.botStop;
    c.happen(*this, id);
    EXPECT_TRUE(stop->load()) << c.name << ": the ticket is raised at once";
    const int rev = t.stateRev;
    thinker.run(0);
    EXPECT_EQ(t.stateRev, rev) << c.name << ": the decision came back to nothing";
    EXPECT_FALSE(t.botBusy) << c.name;
    EXPECT_EQ(chess(t).Position().Side, 1) << c.name;
    EXPECT_EQ(t.Status == 1, c.goesOn) << c.name;
    if (c.goesOn) {
      tick(net.now + 500);
      EXPECT_EQ(t.botRev, t.stateRev) << c.name << ": a new plan";
      EXPECT_EQ(t.botAt, net.now + 700) << c.name;
    }
  }
  EXPECT_TRUE(ui.records.empty() || ui.records.back().find("not taken") == std::string::npos);
}

TEST_F(TableBots, ADrawOfferedOnThePersonsMoveIsAnsweredOnThePause) {
  HeldThinker thinker;
  hub->SetThinker(&thinker);
  Table& t = table("d1", {kPerson, std::string(BotAtLevel(5)->ID)}, NewChess(0, 0, 0));
  act("d1", {{"k", "draw"}});
  tick(1000);
  EXPECT_EQ(t.botRev, t.stateRev);
  tick(1500);
  EXPECT_TRUE(thinker.held.empty());
  tick(2000);
  ASSERT_EQ(thinker.held.size(), 1u);
  thinker.run(0);
  EXPECT_EQ(chess(t).DrawOffer(), -1) << "declined: the start is level";
  EXPECT_EQ(chess(t).Position().Side, 0);

  // A refused answer is replaced by a refusal of the offer.
  act("d1", {{"k", "draw"}});
  hub->BotDone("d1", t.stateRev, 1, wire::Object{{"k", "m"}, {"u", "e7e5"}}, t.botTicket);
  EXPECT_TRUE(logged(notTaken("d1", "turn")));
  EXPECT_EQ(chess(t).DrawOffer(), -1);
  EXPECT_EQ(chess(t).Position().Side, 0);
}

// A refused decision, or none, gives the first legal move in chess and the rule book's own
// time-out move in the other games.
TEST_F(TableBots, ARefusedDecisionIsReplacedByAPlainMove) {
  {
    Table& t = afterE4("c1", 3);
    const Pos before = chess(t).Position();
    hub->BotDone("c1", t.stateRev, 1, wire::Object{{"k", "m"}, {"u", "e7e4"}}, t.botTicket);
    EXPECT_TRUE(logged(notTaken("c1", "illegal")));
    EXPECT_EQ(chess(t).Position().FEN(), before.Make(before.Legal()[0]).FEN());
    hub->BotDone("c1", t.stateRev, 0, std::nullopt, t.botTicket);  // white's: not the bot's
    EXPECT_TRUE(logged(notTaken("c1", "none")));
  }
  struct Case {
    std::string game;
    std::function<std::unique_ptr<Rules>()> make;
  } cases[] = {
      {"dominoes",
       [] {
         JavaRand r(5);
         return NewDominoes(2, false, true, 100, r, 0);
       }},
      {"rummy",
       [] {
         JavaRand r(5);
         return NewRummy(2, 100, r, 0);
       }},
      {"poker",
       [] {
         JavaRand r(5);
         return NewPoker(2, 1000, 0, r, 0);
       }},
  };
  for (const Case& c : cases) {
    for (const std::optional<wire::Object>& action :
         {std::optional<wire::Object>(), std::optional<wire::Object>(wire::Object{{"k", "??"}})}) {
      std::unique_ptr<Rules> rules = c.make();
      std::unique_ptr<Rules> twin = c.make();
      const int turn = rules->Turn();
      ASSERT_GE(turn, 0) << c.game;
      std::vector<std::string> order{kPerson, kPerson};
      order[static_cast<size_t>(turn)] = std::string(BotAtLevel(4)->ID);
      order[static_cast<size_t>(1 - turn)] = kPerson;
      const std::string id = c.game.substr(0, 3) + (action ? "r" : "n");
      Table& t = table(id, order, std::move(rules));
      const std::string why = action ? t.rules->Act(turn, *action, 0) : "none";
      ASSERT_FALSE(why.empty());
      hub->BotDone(id, t.stateRev, turn, action, t.botTicket);
      EXPECT_TRUE(logged(notTaken(id, why))) << c.game << " " << why;
      twin->Timeout(0);
      EXPECT_EQ(wire::Encode(t.rules->View(turn, 0)), wire::Encode(twin->View(turn, 0)))
          << c.game << ": the time-out move was played";
    }
  }
}

TEST_F(TableBots, PokerEndsWhenNoPersonHasChipsBetweenHands) {
  JavaRand r(9);
  Table& t = table("p1", {kPerson, std::string(BotAtLevel(2)->ID), std::string(BotAtLevel(6)->ID)},
                   NewPoker(3, 1000, 0, r, 0));
  hub->OnMessage(kPerson, {{"k", "stand"}, {"tb", "p1"}}, 0);
  ASSERT_TRUE(t.abandoned[0]);
  const std::string line =
      "🎲 p1: no person has chips left — the game ends with the team's biggest stack";
  for (int64_t at = 500; at < 600000 && !logged(line); at += 500)
    tick(at);
  EXPECT_TRUE(logged(line));
  EXPECT_EQ(t.Status, 2);
}

TEST_F(TableBots, ASongMakesZeboDanceFor45Seconds) {
  HeldThinker thinker;
  hub->SetThinker(&thinker);
  rand->share = 0.99;  // ZEBO would wait 1393 ms
  Table& zebo = table("z1", {std::string(ZeboBot().ID), kPerson}, NewChess(0, 0, 0));
  Table& other = table("o1", {std::string(BotAtLevel(5)->ID), kPerson}, NewChess(0, 0, 0));
  tick(0);
  EXPECT_EQ(zebo.botAt, 1393);
  net.sent.clear();
  hub->SongStarted(0);
  EXPECT_TRUE(logged("🐲 z1: a new song — ZEBO dances until 45000"));
  EXPECT_EQ(ui.records.size(), 1u) << "the table without ZEBO does not dance";
  EXPECT_NE(std::find(ui.notes.begin(), ui.notes.end(), "dance:z1"), ui.notes.end());
  bool danceSent = false;
  for (const Sent& s : net.sent) {
    const wire::Object* g = wire::OptObject(&s.g, "g");
    EXPECT_EQ(wire::OptString(&s.g, "tb", ""), "z1");
    if (wire::OptInt64(g, "dance", 0) == 45000) danceSent = true;
  }
  EXPECT_TRUE(danceSent);
  EXPECT_EQ(other.DanceUntil, 0);
  struct Case {
    int64_t at, pause;
  } cases[] = {{500, 900}, {44999, 900}, {45000, 1393}};
  for (const Case& c : cases) {
    zebo.botRev = -1;
    tick(c.at);
    EXPECT_EQ(zebo.botAt - c.at, c.pause) << c.at;
  }
  // Dancing, ZEBO plays with closed eyes: a random legal move, at once.
  zebo.botRev = -1;
  tick(1000);
  tick(1900);
  ASSERT_EQ(thinker.held.size(), 2u);  // ZEBO's and the other table's bot
  thinker.run(0);
  thinker.run(1);
  EXPECT_EQ(chess(zebo).Position().Side, 1);
}

// The mends: a decision the table stops wanting comes back within a clock stride, so the bots'
// task is free for the next table's decision.
TEST_F(TableBots, AStoppedDecisionReturnsAtOnceAndFreesTheTeam) {
  hub->SetThinkClock(nullptr);  // the real clock: ZEBO would think for seconds
  struct Case {
    std::string name;
    std::function<void(TableBots&)> happen;
  } cases[] = {
      {"the table closes", [](TableBots& f) { f.hub->CloseTable("m1", f.net.now); }},
      {"the person offers a draw",
       [](TableBots& f) {
         f.act("m1", {{"k", "draw"}});
       }},
      {"ZEBO's flag falls", [](TableBots& f) { f.tick(f.net.now + 10 * 60000); }},
      {"the hub stops", [](TableBots& f) { f.hub->Stop(); }},
  };
  for (const Case& c : cases) {
    hub->Start(true);
    hub->OnRoster({kMe, kPerson}, {"Me", "Bob"}, 0);
    net.now = 0;
    WorkerThinker thinker;
    hub->SetThinker(&thinker);
    afterE4("m1", 11, 5);
    table("m2", {std::string(ZeboBot().ID), kPerson}, NewChess(0, 0, 0));
    tick(1000);
    tick(3000);  // both decisions start; the second waits behind the first
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(thinker.starts().size(), 1u) << c.name;
    const Clock::time_point at = Clock::now();
    c.happen(*this);
    const std::optional<Clock::time_point> back = thinker.deliver(std::chrono::seconds(5));
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_LE(*back - at, std::chrono::milliseconds(20)) << c.name;
    std::vector<Clock::time_point> starts = thinker.starts();
    for (int i = 0; i < 1000 && starts.size() < 2; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      starts = thinker.starts();
    }
    ASSERT_EQ(starts.size(), 2u) << c.name;
    EXPECT_LE(starts[1] - at, std::chrono::milliseconds(20)) << c.name;
    if (const Table* t = HubProbe::table(*hub, "m1")) {
      EXPECT_EQ(chess(*t).Position().Side, 1) << c.name << ": nothing of the decision was played";
    }
    hub->Stop();
    ASSERT_TRUE(thinker.deliver(std::chrono::seconds(5)).has_value()) << c.name;
  }
}

// A new game while the last game's decision still thinks: that decision's return only ends, and
// the new game's decision stays the one in flight.
TEST_F(TableBots, AgainWhileThinkingKeepsOneDecisionInFlight) {
  HeldThinker thinker;
  hub->SetThinker(&thinker);
  Table& t = afterE4("a1", 3);
  tick(1000);
  tick(2000);
  ASSERT_EQ(thinker.held.size(), 1u);
  act("a1", {{"k", "resign"}});
  ASSERT_EQ(t.Status, 2);
  ASSERT_TRUE(hub->Again("a1", 2100));
  ASSERT_EQ(t.order.front(), BotAtLevel(3)->ID) << "colours change: the bot opens";
  tick(3000);
  tick(4000);
  ASSERT_EQ(thinker.held.size(), 2u);
  thinker.run(0);  // the old game's decision returns
  EXPECT_TRUE(t.botBusy);
  for (int64_t at = 5000; at <= 8000; at += 500) {
    tick(at);
    EXPECT_EQ(thinker.held.size(), 2u) << at;
  }
  thinker.run(1);
  EXPECT_FALSE(t.botBusy);
  EXPECT_EQ(chess(t).Position().Side, 1) << "the new game's bot opened";
}

// Bots against bots on a real thinking thread: every game ends by the rules, and no decision of
// theirs is ever refused.
TEST_F(TableBots, ThirtyBotGamesEndByTheRules) {
  CountingThinkClock fast(50'000'000);  // 5 nodes a counted millisecond
  hub->SetThinkClock(&fast);
  WorkerThinker thinker;
  hub->SetThinker(&thinker);
  const int pairs[3][2] = {{1, 3}, {5, 7}, {9, 11}};
  std::vector<Table*> tables;
  for (int i = 0; i < 3; i++)
    tables.push_back(
        &table("w" + std::to_string(i),
               {std::string(BotAtLevel(pairs[i][0])->ID), std::string(BotAtLevel(pairs[i][1])->ID)},
               NewChess(0, 0, 0)));
  int ended[3] = {};
  int64_t at = 0;
  while (std::min({ended[0], ended[1], ended[2]}) < 10 && at < 100'000'000) {
    tick(at += 500);
    for (Table* t : tables)
      if (t->botBusy) {
        ASSERT_TRUE(thinker.deliver(std::chrono::seconds(10))) << t->ID;
      }
    for (int i = 0; i < 3; i++) {
      Table& t = *tables[static_cast<size_t>(i)];
      if (t.Status != 2) continue;
      EXPECT_EQ(t.outcome.rfind("chess ", 0), 0u) << t.outcome;
      if (++ended[i] < 10) {
        ASSERT_TRUE(hub->Again(t.ID, at));
      }
    }
  }
  for (int i = 0; i < 3; i++)
    EXPECT_GE(ended[i], 10) << pairs[i][0] << " against " << pairs[i][1];
  for (const std::string& line : ui.records)
    EXPECT_EQ(line.find("not taken"), std::string::npos) << line;
}

}  // namespace table_bots_test
}  // namespace palimbrosa::games

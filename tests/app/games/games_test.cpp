// The App's games task: steps served in order once the hub exists, the picture's throttle, the
// game clock's jumps, faults noted once a minute, leaving within its bounds, the roster, game
// lines to and from phones of a party this PC hosts, and the bots' task that must never take the
// process down.
#include "app/games/games.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "../phone.h"
#include "../restore.h"
#include "../tempdir.h"
#include "app/core/settings.h"
#include "games/ladder.h"
#include "games/roster.h"
#include "gamespc.h"

namespace palimbrosa::app {
namespace games_test {

using testing::GamesPc;
using testing::kMe;
using testing::Peer;
using testing::Phone;

TEST(GamesTask, StepsPostedBeforeTheHubRunAndAPhonesHelloIsAnswered) {
  // The games task is not started yet, so what hosting posts has to wait in its queue until
  // start() below.
  GamesPc pc(false);
  const int port = pc.p.host(false);  // games on, posted before the task runs
  ASSERT_GT(port, 0);
  Phone phone(port, "ph-bob", "Bob", {{"gm", 1}});
  ASSERT_TRUE(phone.next("welcome"));
  pc.games().start();
  auto hello = phone.next("game");
  ASSERT_TRUE(hello);
  EXPECT_EQ(wire::OptString(&*hello, "from", ""), kMe);
  // The encoded text has its keys in alphabetical order, so the whole line can be compared as one
  // string.
  EXPECT_EQ(wire::Encode(*wire::OptObject(&*hello, "g")),
            R"({"gv":1,"k":"hi","lv":1,"nm":"Alice","sb":1})");

  phone.say({{"type", "cmd_game"}, {"g", wire::Object{{"k", "hi"}, {"nm", "Bob"}, {"sb", 1}}}});
  auto answer = phone.next("game");
  ASSERT_TRUE(answer);
  // Differs from the first hello only by "r":1, which the unasked hello above does not carry.
  EXPECT_EQ(wire::Encode(*wire::OptObject(&*answer, "g")),
            R"({"gv":1,"k":"hi","lv":1,"nm":"Alice","r":1,"sb":1})");
  // The phone's hello is handled on the games task, so its queue is drained before the players are
  // looked at.
  pc.settle();
  EXPECT_EQ(pc.hub().Players().second["ph-bob"], "Bob");
}

TEST(GamesTask, PokerIsOfferedOnlyWithoutAPackageIdentity) {
  struct Case {
    const char* family;
    std::vector<std::string> offered;
  } cases[] = {{"", {"chess", "poker", "dominoes", "rummy"}},
               {"Palimbrosa.Party_abc", {"chess", "dominoes", "rummy"}}};
  for (const Case& c : cases) {
    // Set before the GamesPc is built and, being declared first, undone only after it is gone, so
    // the games see one family for their whole life.
    testing::Restore family(gamesPackageFamily, [&] { return std::string(c.family); });
    GamesPc pc;
    // Asks for a new picture from the games task, as a step of the games would.
    pc.onTask([&] { pc.games().changed(); });
    pc.settle();
    ASSERT_FALSE(pc.pictures().empty());
    std::vector<std::string> offered;
    const wire::Object picture = pc.pictures().back();
    for (const wire::Value& g : picture.at("offered").list())
      offered.push_back(g.text());
    EXPECT_EQ(offered, c.offered) << c.family;
  }
}

TEST(GamesTask, PicturesAreEightyMillisecondsApartAndAStreamHoldsOneBackAtMost320) {
  GamesPc pc;
  pc.settle();
  // Counted after settling, so pictures from the start-up do not mix with those of the test.
  const size_t before = pc.pictures().size();
  pc.onTask([&] { pc.games().changed(); });
  pc.settle();
  EXPECT_EQ(pc.pictures().size(), before + 1);  // at once
  pc.p.clock.Advance(10);
  pc.onTask([&] { pc.games().changed(); });
  // 10 + 69 = 79 ms since the last picture, one short of the gap. The further millisecond below
  // completes the 80 and lets the waiting change out without another changed().
  pc.p.clock.Advance(69);
  pc.settle();
  EXPECT_EQ(pc.pictures().size(), before + 1);  // 79 ms after the last
  pc.p.clock.Advance(1);
  pc.settle();
  ASSERT_EQ(pc.pictures().size(), before + 2);

  // A stream of steps: the picture waits while more are queued, up to 320 ms from the change.
  pc.p.clock.Advance(1000);
  // The moment of the change. The clock stands still until the queued steps below move it, so it
  // is also the time at which changed() runs.
  const int64_t changedAt = pc.p.app->now();
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  // Blocks the games task until the release, so that the change and the five steps after it are
  // all queued before the first of them runs.
  ASSERT_TRUE(pc.games().post([held] { held.wait(); }));
  ASSERT_TRUE(pc.games().post([&] { pc.games().changed(); }));
  // Each step moves the clock by 100 ms while others still wait behind it, except for the last.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(pc.games().post([&] { pc.p.clock.Advance(100); }));
  release.set_value();
  pc.settle();
  const std::vector<wire::Object> all = pc.pictures();
  ASSERT_EQ(all.size(), before + 3);
  // After the steps the change is 100, 200, 300 and 400 ms old. 400 is the first age past 320, so
  // the picture goes out there with the fifth step still queued. Without the limit it would wait
  // for the end of the stream and say 500; without the holding back it would say 0.
  EXPECT_EQ(wire::OptInt64(&all.back(), "now", 0), changedAt + 400);
}

TEST(GamesTask, APartyClockJumpOfTwoSecondsIsNotedOnceAndSkewsTheGames) {
  // Atomic because the test changes it while the games task may read it through the seam.
  std::atomic<int64_t> offset{0};
  testing::Restore partyOffset(gamesPartyOffset, [&](App&) { return offset.load(); });
  GamesPc pc;
  pc.onTask([&] {
    pc.hub().Start(true);
    // A table hosted by another PC is put straight into the hub, so no second host is needed.
    games::Table t = games::newTable("t1", "chess");
    t.Host = "pc-other";
    games::HubProbe::put(pc.hub(), std::move(t));
    // Takes the offset of 0 as the starting point. Without this first reading, the 2000 below
    // would be no jump from anything.
    pc.games().now();
  });
  offset = 2000;
  // The second reading finds 2000 against 0, which is the jump.
  pc.onTask([&] { pc.games().now(); });
  pc.settle();
  EXPECT_EQ(pc.p.notesStarting("PARTY", "🎲 the party's clock moved"),
            std::vector<std::string>{"🎲 the party's clock moved by 2000 ms — the games' time runs "
                                     "on (their skew is -2000 ms)"});
  int64_t skew = 0;
  pc.onTask([&] { skew = pc.hub().Skew(); });
  // The skew is the jump with its sign turned: +2000 of party time and -2000 of skew cancel out,
  // so the games see no leap.
  EXPECT_EQ(skew, -2000);
}

TEST(GamesTask, FailingStepsAreNotedOnceAMinuteAndTheTaskGoesOn) {
  GamesPc pc;
  auto fail = [] { throw std::runtime_error("boom"); };
  // The waits add up: the step fails at 0 s, 10 s and 61 s. The second falls within a minute of
  // the first note and is passed over, the third is 61 s after it and is noted, which makes two.
  for (int64_t wait : {0, 10000, 51000}) {
    pc.p.clock.Advance(wait);
    ASSERT_TRUE(pc.games().post(fail));
    pc.settle();
  }
  EXPECT_EQ(
      pc.p.notesStarting("WARN", "🎲 the games missed a step (the party goes on): boom").size(), 2u);
}

TEST(GamesTask, LeavingDoesNotWaitForATaskThatIsNotThereOrTooBusy) {
  {
    // The task was never started, so nobody could serve the leaving.
    GamesPc idle(false);
    // Real time is measured here, because the test clock moves only when a test advances it.
    const auto start = std::chrono::steady_clock::now();
    idle.games().off();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(390));
  }
  GamesPc pc;
  std::atomic<bool> busyDone{false};
  // The step outlasts the wait in off() by far: 1500 ms against about 400.
  ASSERT_TRUE(pc.games().post([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    busyDone = true;
  }));
  const auto start = std::chrono::steady_clock::now();
  pc.games().off();
  // The lower limit shows that off() did give the busy task its time before it went on without it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(390));
  EXPECT_FALSE(busyDone.load());  // back before the busy step ended
  // The step still running writes to busyDone, which is destroyed before pc, so it has to end
  // before the test returns.
  pc.settle();
}

TEST(GamesTask, ThisPcIsInTheRosterOnceUnderTheHubsName) {
  GamesPc pc;
  // The first list names ph-1 twice, has an empty id and lacks this PC: the repeat and the empty
  // id go, and this PC is added at the end. The second list already has this PC, which keeps its
  // place in the middle.
  struct Case {
    std::vector<wire::Member> members;
    std::vector<std::string> roster;
  } cases[] = {
      {{testing::member("ph-1"), testing::member("ph-2"), testing::member("ph-1"),
        testing::member("")},
       {"ph-1", "ph-2", kMe}},
      {{testing::member("ph-1"), testing::member(kMe), testing::member("ph-2")},
       {"ph-1", kMe, "ph-2"}},
  };
  for (const Case& c : cases) {
    pc.p.app->OnMembersChanged(c.members);
    pc.settle();
    std::vector<std::string> roster;
    std::string myName;
    // The roster belongs to the games task, so it is copied there and compared afterwards.
    pc.onTask([&] {
      roster = games::HubProbe::roster(pc.hub()).snapshot();
      myName = games::HubProbe::roster(pc.hub()).get(kMe);
    });
    EXPECT_EQ(roster, c.roster);
    EXPECT_EQ(myName, "Alice");  // the member list says "pc-00000000000000aa"
  }
}

TEST(GamesTask, LinesLeftOutForABehindPhoneAreNotedByHostAndAppOnceAMinute) {
  GamesPc pc;
  const int port = pc.p.host(false);
  Phone phone(port, "ph-slow", "Slow", {{"gm", 1}});
  ASSERT_TRUE(phone.next("welcome"));
  // Waits until the roster holds both this PC and the phone, so that the long lines below have
  // somebody to go to.
  ASSERT_TRUE(testing::eventually([&] {
    int n = 0;
    pc.onTask([&] { n = static_cast<int>(games::HubProbe::roster(pc.hub()).size()); });
    return n == 2;
  }));
  // The phone reads nothing more: long lines pile up behind its line.
  const wire::Object big{{"k", "v"}, {"g", std::string(11000, 'x')}};
  // Looks for the App's own note, a WARN. The host's note about the same phone is a PARTY line
  // with other words and is looked for separately.
  auto leftOutNotes = [&] {
    std::vector<std::string> got;
    for (const std::string& n : pc.p.notes("WARN"))
      if (n.find("game line(s) of this PC were left out: its line was behind") != std::string::npos)
        got.push_back(n);
    return got;
  };
  // How many lines fit before the phone counts as behind depends on the buffers of the connection,
  // so the loop sends until the first note, with 3000 lines of 11000 characters as its limit.
  for (int i = 0; i < 3000 && leftOutNotes().empty(); ++i)
    pc.onTask([&] { pc.games().send(std::nullopt, big); });
  ASSERT_EQ(leftOutNotes().size(), 1u);
  EXPECT_TRUE(testing::eventually([&] {
    for (const std::string& n : pc.p.notes("PARTY"))
      if (n.find("game line(s) were left out for a phone that is behind (40 lines or more "
                 "waited for it — 200 for a short line)") != std::string::npos)
        return true;
    return false;
  }));
  // The test clock has not moved since the first note, so these belong to the same minute and add
  // none.
  for (int i = 0; i < 5; ++i)
    pc.onTask([&] { pc.games().send(std::nullopt, big); });
  EXPECT_EQ(leftOutNotes().size(), 1u);
  // Exactly 60 s on, the next line left out is noted again.
  pc.p.clock.Advance(60000);
  pc.onTask([&] { pc.games().send(std::nullopt, big); });
  EXPECT_EQ(leftOutNotes().size(), 2u);
}

TEST(GamesTask, AFailingMoveOnAFullTeamQueueIsNotedAndEverythingGoesOn) {
  GamesPc pc;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  // Keeps the bots' task busy until the release, so that nothing queued after it is taken.
  pc.games().think([&started, held] {
    started.set_value();
    held.wait();
  });
  // Waits until the task has really taken the first move. Otherwise that move could itself still
  // be in the queue while the 64 are added.
  ASSERT_EQ(started.get_future().wait_for(testing::kWait), std::future_status::ready);
  std::atomic<int> ran{0};
  for (int i = 0; i < 64; ++i)
    pc.games().think([&ran] { ran.fetch_add(1); });
  // This move comes when 64 are already waiting. Its note must appear before the release, so it
  // cannot be queued behind the move that blocks the task.
  pc.games().think([] { throw std::runtime_error("the move broke"); });
  EXPECT_TRUE(testing::eventually([&] {
    return pc.p.notesStarting("WARN",
                              "🎲 the games lost a move of the team (the party goes on): "
                              "the move broke")
               .size() == 1;
  }));
  release.set_value();
  // Every one of the 64 waiting moves still runs: neither the full queue nor the exception has
  // cost one.
  EXPECT_TRUE(testing::eventually([&] { return ran.load() == 64; }));
  pc.settle();  // the games task still serves
  // A wider search than above: it would also find a missed step or a second lost move.
  EXPECT_EQ(pc.p.notesStarting("WARN", "🎲 the games").size(), 1u);
}

// ---- invitations, the scoreboard and the ladder ----

// The phone's hub sends a game payload to this PC.
void phoneGame(Phone& phone, const wire::Object& g) {
  phone.say({{"type", "cmd_game"}, {"g", g}});
}

// The announcement of an open chess table as its host sends it: the host has the first seat and
// the second is free. The host's id is fixed, so the phone that sends this must have joined as
// ph-hal.
wire::Object phoneTable(const std::string& id) {
  return {
      {"k", "tb"},
      {"t", wire::Object{{"id", id},
                         {"gm", "chess"},
                         {"h", "ph-hal"},
                         {"hn", "Hal"},
                         {"s", wire::List{wire::Object{{"i", "ph-hal"}, {"n", "Hal"}}, nullptr}},
                         {"st", 0},
                         {"rv", 0}}}};
}

TEST(GamesInvite, AnInvitationReachesThePageAndThePictureUntilPutAsideOrTaken) {
  GamesPc pc;
  const int port = pc.p.host(false);
  Phone phone(port, "ph-hal", "Hal", {{"gm", 1}});
  ASSERT_TRUE(phone.next("welcome"));
  // The table goes first, because the invitation after it carries only the table's id and not the
  // game that the page is shown.
  phoneGame(phone, phoneTable("t1"));
  phoneGame(phone, {{"k", "inv"}, {"tb", "t1"}});
  ASSERT_TRUE(testing::eventually([&] { return !pc.p.page->named("gameInvite").empty(); }));
  EXPECT_EQ(wire::Encode(pc.p.page->named("gameInvite").back()),
            R"({"by":"Hal","g":"chess","m":"gameInvite","t":"t1"})");
  // Well past the 80 ms between pictures, so the one that waits can go out.
  pc.p.clock.Advance(1000);
  pc.settle();
  wire::Object picture = pc.pictures().back();
  ASSERT_TRUE(picture.count("inv"));
  EXPECT_EQ(wire::Encode(picture.at("inv").object()), R"({"by":"Hal","g":"chess","t":"t1"})");
  // The signal is 3 while the invitation stands and falls to 0 once it is put aside or taken.
  EXPECT_EQ(picture.at("sig"), wire::Value(3));

  pc.p.app->HandleMessage(R"({"m":"games","do":"decline"})");
  pc.p.clock.Advance(1000);
  pc.settle();
  picture = pc.pictures().back();
  EXPECT_FALSE(picture.count("inv"));
  EXPECT_EQ(picture.at("sig"), wire::Value(0));
  EXPECT_EQ(pc.p.linesWith("🎲 the invitation to t1 was put aside"), 1);

  // Asked again, then at the table: the table's own signal, and no invitation.
  pc.p.clock.Advance(30000);
  phoneGame(phone, {{"k", "inv"}, {"tb", "t1"}});
  ASSERT_TRUE(testing::eventually([&] { return pc.p.page->named("gameInvite").size() == 2; }));
  pc.p.app->HandleMessage(R"({"m":"games","do":"sit","id":"t1"})");
  // Hal's phone hosts the table, so the wish to sit travels there as a game line. The filter
  // passes over other game lines, such as hellos.
  ASSERT_TRUE(phone.next("game", [](const wire::Object& m) {
    return wire::OptString(wire::OptObject(&m, "g"), "k", "") == "sit";
  }));
  pc.p.clock.Advance(1000);
  pc.settle();
  picture = pc.pictures().back();
  EXPECT_FALSE(picture.count("inv"));
  EXPECT_EQ(picture.at("sig"), wire::Value(0));

  // An inviter's name is written down cut to 24 units and shown whole.
  const std::string long30 = "Bartholomew Montgomery-SmithXY";
  ASSERT_EQ(long30.size(), 30u);
  pc.onTask([&] { pc.games().invite("t2", long30, "rummy"); });
  // The cut falls inside the last name: "Bartholomew" and the space are 12 units, "Montgomery-"
  // brings it to 23 and "S" is the 24th.
  EXPECT_EQ(pc.p.linesWith("🎲 Bartholomew Montgomery-S invites this PC to rummy"), 1);
  EXPECT_EQ(pc.p.page->named("gameInvite").back().at("by").text(), long30);
}

TEST(GamesInvite, AMemberOfSeventyUnitsIsInvitedAsItsFirstSixtyFour) {
  // A player id of 64 units is longer than any party member's: the hub hears it directly and
  // sends through a net of the test's own.
  struct Kept : games::Net {
    int64_t Now() override { return 0; }
    void Send(const std::optional<std::vector<std::string>>& to, const wire::Object& g) override {
      // A line to several players or to everybody is kept with "?" in place of the receiver, so it
      // cannot pass for one sent to a single player.
      sent.push_back((to && to->size() == 1 ? (*to)[0] : "?") + " " + wire::Encode(g));
    }
    std::vector<std::string> sent;
  } net;
  // Declared after net and so destroyed before it, because the hub sends through net once it is
  // attached.
  GamesPc pc;
  pc.p.host(false);
  pc.settle();
  // 3 + 61 = 64 units.
  const std::string id64 = "ph-" + std::string(61, 'x');
  std::string table;
  pc.onTask([&] {
    pc.hub().Attach(&net, nullptr);
    // The hello makes the long id a player the hub knows, which can then be invited.
    pc.hub().OnMessage(id64, {{"k", "hi"}, {"nm", "Long"}}, 0);
    table = pc.hub().OpenTable("chess", nullptr);
    // Drops what the hello and the new table have sent, so that only the invitation is left to
    // compare.
    net.sent.clear();
  });
  ASSERT_FALSE(table.empty());
  // The page names 64 + 6 = 70 units. The invitation must go to the first 64, which are the known
  // player's id.
  pc.p.app->HandleMessage(
      wire::Encode({{"m", "games"}, {"do", "invite"}, {"id", table}, {"member", id64 + "yyyyyy"}}));
  pc.settle();
  EXPECT_EQ(net.sent, (std::vector<std::string>{id64 + R"( {"k":"inv","tb":")" + table + R"("})"}));
}

TEST(GamesPicture, TheBoardRanksEveryEntryAndTheLadderOpensItsRungsByLevel) {
  GamesPc pc;
  pc.onTask([&] {
    games::Scores& s = games::HubProbe::scores(pc.hub());
    for (const char* id : {"e.1", "e.2", "e.3"}) {
      // Nine wins all three games, while Alice and Ada each win two and lose the last.
      const bool last = std::string(id) == "e.3";
      s.add({{"id", id},
             {"gm", "chess"},
             {"r", wire::List{wire::List{"ph-nine", "Nine", "w"},
                              wire::List{kMe, "Alice", last ? "l" : "w"},
                              wire::List{"~ada", "Ada", last ? "l" : "w"}}}});
    }
  });
  // At level 10 ten rungs are open and ZEBO's is closed, 11 opens it, and 12, one more than there
  // are rungs, changes only the tag.
  struct Case {
    int level;
    bool zeboOpen;
    const char* tag;
  } cases[] = {{10, false, "10"}, {11, true, "SSS"}, {12, true, "SSS👑"}};
  for (const Case& c : cases) {
    pc.onTask([&] {
      pc.hub().SetLadder(std::make_shared<games::Ladder>("", c.level));
      pc.games().changed();
    });
    pc.p.clock.Advance(1000);
    pc.settle();
    const wire::Object picture = pc.pictures().back();
    EXPECT_EQ(picture.at("lv"), wire::Value(c.level));
    EXPECT_EQ(picture.at("lvTag").text(), c.tag);
    const wire::List& ladder = picture.at("ladder").list();
    ASSERT_EQ(ladder.size(), 11u);
    for (int rung = 0; rung < 11; ++rung) {
      const wire::Object& r = ladder[static_cast<size_t>(rung)].object();
      EXPECT_EQ(r.at("lv"), wire::Value(rung + 1));
      // Rungs 1 to 10 open when their number is not above the level. The eleventh, ZEBO's, is
      // compared with the case's own value.
      EXPECT_EQ(r.at("open"), wire::Value(rung < 10 ? rung + 1 <= c.level : c.zeboOpen))
          << c.level << " rung " << rung + 1;
    }
    EXPECT_EQ(ladder[10].object().at("id").text(), games::ZeboBot().ID);
    EXPECT_EQ(ladder[10].object().at("tag").text(), "SSS");
  }
  const wire::Object last = pc.pictures().back();
  const wire::List& board = last.at("board").list();
  ASSERT_EQ(board.size(), 3u);
  std::vector<std::string> rows;
  for (const wire::Value& v : board) {
    const wire::Object& e = v.object();
    rows.push_back(e.at("id").text() + " " + std::to_string(e.at("pts").asInt()) + " rank " +
                   std::to_string(e.at("rank").asInt()) + (e.at("bot").asBool() ? " bot" : "") +
                   (e.at("me").asBool() ? " me" : ""));
  }
  // "Ada" before "Alice": equal in everything else.
  EXPECT_EQ(rows, (std::vector<std::string>{"ph-nine 9 rank 1", "~ada 6 rank 2 bot",
                                            std::string(kMe) + " 6 rank 2 me"}));
}

// The ladder file beside the settings file gives the level once the hub is built; settings kept
// only in memory read none, not even the data folder's.
TEST(GamesPicture, TheLadderFileBesideTheSettingsGivesTheLevelOnceTheHubIsBuilt) {
  testing::TempDir home;
  // Moves the data folder into the temporary one, and must come before DataDir() is asked for its
  // path.
  testing::Env xdg("XDG_DATA_HOME", home.path());
  // A decoy: level 7 must turn up in neither round, as it lies in the data folder and not beside
  // the settings file.
  testing::writeFile(DataDir() + "/games-ladder.txt", "palimbrosa-ladder 7\n");
  testing::writeFile(home / "games-ladder.txt", "palimbrosa-ladder 5\n");
  for (const bool withFile : {true, false}) {
    GamesPc pc(true, withFile ? home / "settings.json" : "");
    pc.onTask([&] { pc.games().changed(); });
    pc.settle();
    ASSERT_FALSE(pc.pictures().empty());
    const wire::Object picture = pc.pictures().back();
    // 5 comes from the file beside the settings. Without a settings file the level is the lowest,
    // 1, and not the decoy's 7.
    EXPECT_EQ(picture.at("lv"), wire::Value(withFile ? 5 : 1));
    if (!withFile) continue;
    EXPECT_EQ(picture.at("lvTag").text(), "5");
    const wire::List& ladder = picture.at("ladder").list();
    ASSERT_EQ(ladder.size(), 11u);
    // The index is one less than the rung: at level 5 the fifth rung is the last open one and the
    // sixth is closed.
    EXPECT_EQ(ladder[4].object().at("open"), wire::Value(true));
    EXPECT_EQ(ladder[5].object().at("open"), wire::Value(false));
  }
}

}  // namespace games_test
}  // namespace palimbrosa::app

// Tables across hubs: opening, options, seats, starting and playing again at a host; the table
// host's judging of seats, watchers and actions, its views and its tick; and the mirrors other
// hubs keep of a table from what its host says.
#include "games/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "games/hub.h"
#include "games/roster.h"
#include "hub_probe.h"
#include "party_hubs.h"
#include "scripted_rand.h"
#include "wire/codec.h"

namespace palimbrosa::games {

namespace tables_test {

using ::testing::ElementsAre;

// ---- tables and a person's commands ----

TEST_F(Party, ChessOpensWithTwoSeatsThisDeviceInTheFirstAndDefaultClocks) {
  const std::string id = a().OpenTable("chess", nullptr);
  ASSERT_FALSE(id.empty());
  const Table& t = *a().Table(id);
  EXPECT_THAT(t.Seats, ElementsAre("pc-a", ""));
  EXPECT_EQ(wire::Encode(t.Opts), R"({"inc":0,"tc":10})");
  EXPECT_EQ(a().MyTable(), id);
  flush();
  // The other hubs mirror it from the opening announcement, revision 0.
  ASSERT_NE(b().Table(id), nullptr);
  EXPECT_EQ(b().Table(id)->Rev, 0);
  EXPECT_THAT(b().Table(id)->Seats, ElementsAre("pc-a", ""));
  // An id is six characters of the alphabet and this hub's count; the 36th ends in "10".
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-z]{6}1"))) << id;
  // Closing a table does not give its number back: the first id counted 1, and the 35 openings
  // below, i = 2 to 36, bring the count to 36, which is "10" in base 36.
  a().CloseTable(id, now);
  std::string last;
  for (int i = 2; i <= 36; ++i) {
    last = a().OpenTable("rummy", nullptr);
    a().CloseTable(last, now);
  }
  EXPECT_TRUE(std::regex_match(last, std::regex("[0-9a-z]{6}10"))) << last;
}

// An unknown key is dropped, a number may come as a string ("15" becomes 15), and a value that is
// not allowed falls back, as tc 7 does to 10. The dominoes mode is matched by case, so "Draw"
// becomes "block". An absent "teams" gives 1 here while the unaccepted 2 gives 0, and a game that
// is not known keeps nothing.
TEST(TableOptions, EachGameKeepsOnlyItsKeysAtAllowedValues) {
  struct Case {
    const char* game;
    const char* given;
    const char* kept;
  } cases[] = {
      {"chess", R"({"tc":7,"inc":2})", R"({"inc":2,"tc":10})"},
      {"chess", R"({"tc":"15","inc":5,"x":1})", R"({"inc":5,"tc":15})"},
      {"dominoes", R"({"mode":"Draw","teams":2,"to":75})",
       R"({"mode":"block","teams":0,"to":100})"},
      {"dominoes", R"({"mode":"draw","to":150})", R"({"mode":"draw","teams":1,"to":150})"},
      {"poker", R"({"stack":"2000","up":3})", R"({"stack":2000,"up":10})"},
      {"rummy", R"({"to":250})", R"({"to":250})"},
      {"rummy", R"({"to":"many"})", R"({"to":100})"},
      {"darts", R"({"to":250})", R"({})"},
  };
  for (const Case& c : cases) {
    const auto given = wire::Decode(c.given);
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(wire::Encode(cleanOpts(c.game, &*given)), c.kept) << c.game << " " << c.given;
  }
}

TEST(TableOptions, PokerNeitherOpensNorIsMirroredWithoutEveryGame) {
  // The last argument is false here, where the Mirror fixture passes true; it decides whether this
  // hub plays every game, and so whether poker may open or be mirrored.
  auto hub = NewHub("pc-me", "Me", std::make_unique<JavaRand>(NewJavaRand(1)), false);
  hub->Start(true);
  EXPECT_EQ(hub->OpenTable("poker", nullptr), "");
  wire::Object t{{"id", "pok1"}, {"gm", "poker"}, {"h", "pc-h"}, {"st", 0}, {"rv", 0}};
  hub->OnMessage("pc-h", {{"k", "tb"}, {"t", t}}, 1);
  EXPECT_FALSE(hub->HasTables());
  // The same message with another game is taken, so it was the game that kept the first one out
  // and not its shape, its sender or its revision.
  t["gm"] = "rummy";
  hub->OnMessage("pc-h", {{"k", "tb"}, {"t", t}}, 1);
  EXPECT_TRUE(hub->HasTables());
}

TEST_F(Party, ATeamTableSeatsItsBotsAndStarts) {
  struct Case {
    const char* game;
    int bots;
  } cases[] = {{"dominoes", 3}, {"rummy", 2}, {"poker", 3}, {"chess", 1}};
  for (const Case& c : cases) {
    const std::string id = a().OpenWithTeam(c.game, nullptr, now);
    ASSERT_FALSE(id.empty()) << c.game;
    const Table& t = *a().Table(id);
    // Status is 0 while a table is open, 1 in play and 2 once the game has ended.
    EXPECT_EQ(t.Status, 1) << c.game;
    // The order lists the players by game seat, bots included, so it holds one more than the bots:
    // the device that opened the table.
    EXPECT_EQ(static_cast<int>(t.order.size()), c.bots + 1) << c.game;
    EXPECT_EQ(std::count_if(t.order.begin(), t.order.end(), IsBotId), c.bots) << c.game;
    a().CloseTable(id, now);
  }
}

TEST_F(Party, AGameStartsWithTwoSeatedAndNotAlone) {
  const std::string id = a().OpenTable("rummy", nullptr);
  // A refused start leaves the table open, so the same table can still take a bot, which counts as
  // the second player, and then start.
  EXPECT_FALSE(a().StartGame(id, now));
  EXPECT_EQ(a().Table(id)->Status, 0);
  ASSERT_TRUE(a().AddBot(id));
  EXPECT_TRUE(a().StartGame(id, now));
  EXPECT_EQ(a().Table(id)->Status, 1);
  EXPECT_EQ(a().Table(id)->order.size(), 2u);
}

TEST_F(Party, ChessAgainSwapsColours) {
  const std::string id = playing("chess");
  // This has to be a copy: Again rewrites the order in place, and a reference would compare the
  // new order with itself.
  const std::vector<std::string> first = a().Table(id)->order;
  // b does not host the table, so its resignation is a message that a judges when flush delivers
  // it. Without the flush the game would still be in play when Again is asked.
  b().Act(id, {{"k", "resign"}}, now);
  flush();
  ASSERT_EQ(a().Table(id)->Status, 2);
  ASSERT_TRUE(a().Again(id, now));
  EXPECT_THAT(a().Table(id)->order, ElementsAre(first[1], first[0]));
  EXPECT_EQ(a().Table(id)->Status, 1);
}

TEST_F(Party, AgainLeavesOutWhoStoodUpAndFreesItsSeat) {
  const std::string id = playing("rummy", true);
  c().Leave(id, now);
  flush();
  // The seat is held because the running game still counts three players; it is freed when the
  // next game is set up by Again below.
  EXPECT_EQ(at(a(), id).SeatOf("pc-c"), 2) << "a stand-up in play keeps its seat";
  // Setting the status by hand puts the table in the state Again needs without playing a rummy
  // hand to its end.
  at(a(), id).Status = 2;  // the game ended
  ASSERT_TRUE(a().Again(id, now));
  const Table& t = *a().Table(id);
  EXPECT_THAT(t.order, ElementsAre("pc-a", "pc-b"));
  EXPECT_EQ(t.SeatOf("pc-c"), -1);
  // The stand-ups belong to the game that ended, so the new game starts with none recorded.
  EXPECT_TRUE(t.stood.empty());
  EXPECT_THAT(ui(0).records,
              ::testing::Contains("🎲 " + id +
                                  ": again with 2 of the last game's 3 — the others are no longer "
                                  "at the table"));
}

TEST_F(Party, AgainWithOnePlayerLeftDoesNothing) {
  const std::string id = playing("chess");
  // With pc-b off the roster, one of the two players of the last game remains, too few for
  // another.
  roster({"pc-a", "pc-c"});
  at(a(), id).Status = 2;
  // The revision is compared as well as the status: a refused Again must not count as a change of
  // the table.
  const int rev = a().Table(id)->Rev;
  EXPECT_FALSE(a().Again(id, now));
  EXPECT_EQ(a().Table(id)->Status, 2);
  EXPECT_EQ(a().Table(id)->Rev, rev);
}

TEST_F(Party, TheHostLeavingClosesTheTableAndAWatcherLeavingUnwatches) {
  const std::string id = playing("chess");
  c().Watch(id);
  flush();
  EXPECT_TRUE(a().Table(id)->hasWatcher("pc-c"));
  // What Leave sends depends on the part this device has at the table: a watcher's is "unwatch", a
  // seated player's is "stand". The host must get the first and not the second, since c holds no
  // seat to give up.
  c().Leave(id, now);
  flush();
  std::vector<wire::Object> toA = to("pc-a", "unwatch");
  ASSERT_EQ(toA.size(), 1u);
  EXPECT_FALSE(a().Table(id)->hasWatcher("pc-c"));
  EXPECT_TRUE(to("pc-a", "stand").empty());

  // For the host, leaving and closing are the same thing. The others are told with "x" and the
  // reason "host"; b then drops its mirror, has no table of its own any more and shows the note
  // with the host's name.
  a().Leave(id, now);
  flush();
  std::vector<wire::Object> closed = to("pc-b", "x");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(why(closed[0]), "host");
  EXPECT_EQ(b().Table(id), nullptr);
  EXPECT_EQ(b().MyTable(), "");
  EXPECT_THAT(ui(1).notes, ::testing::Contains("closed:Ann"));
}

// ---- the table host ----

TEST_F(Party, SeatsGoToTheAskedOneTheFirstFreeOrTheLastBotElseFull) {
  // A taken seat asked: the first free one.
  const std::string rummy = a().OpenTable("rummy", nullptr);
  // b can ask for a seat once it mirrors the table, so the opening has to be delivered first.
  flush();
  // Seat 0 is the host's own, so b is given seat 1, the first free one of four, and is not
  // refused.
  b().Sit(rummy, 0, now);
  flush();
  EXPECT_THAT(a().Table(rummy)->Seats, ElementsAre("pc-a", "pc-b", "", ""));
  a().CloseTable(rummy, now);
  flush();

  // The last bot seat is taken over when no seat is free.
  const std::string dom = a().OpenTable("dominoes", nullptr);
  // With a in seat 0, three bots fill seats 1 to 3 and leave no seat free.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(a().AddBot(dom));
  // The id is copied before b sits down, because the seat it is read from is overwritten and the
  // bot must then be found nowhere at the table.
  const std::string lastBot = a().Table(dom)->Seats[3];
  flush();
  // A seat of -1 asks for no seat in particular and leaves the choice to the host.
  b().Sit(dom, -1, now);
  flush();
  EXPECT_EQ(a().Table(dom)->Seats[3], "pc-b");
  EXPECT_EQ(a().Table(dom)->SeatOf(lastBot), -1);
  a().CloseTable(dom, now);
  flush();

  // A table of persons is full.
  const std::string chess = a().OpenTable("chess", nullptr);
  flush();
  // Both chess seats now hold persons, so c finds neither a free seat nor a bot to replace.
  b().Sit(chess, -1, now);
  flush();
  // Clearing the record here makes the single "no" counted below the answer to c's request.
  sent.clear();
  c().Sit(chess, -1, now);
  flush();
  std::vector<wire::Object> no = to("pc-c", "no");
  ASSERT_EQ(no.size(), 1u);
  EXPECT_EQ(why(no[0]), "full");
  EXPECT_THAT(a().Table(chess)->Seats, ElementsAre("pc-a", "pc-b"));
}

TEST_F(Party, TheNinthWatcherIsRefusedFull) {
  const std::string id = playing("chess");
  std::vector<std::string> ids = {"pc-a", "pc-b", "pc-c"};
  for (int i = 1; i <= 9; ++i)
    ids.push_back("ph-" + std::to_string(i));
  // The nine phones join the party's roster before they ask to watch.
  roster(ids);
  for (int i = 1; i <= 9; ++i)
    a().OnMessage("ph-" + std::to_string(i), {{"k", "watch"}, {"tb", id}}, now);
  EXPECT_EQ(a().Table(id)->Watchers(), 8);
  std::vector<wire::Object> no = to("ph-9", "no");
  ASSERT_EQ(no.size(), 1u);
  EXPECT_EQ(why(no[0]), "full");
  // The eighth is let in and the ninth refused, which fixes the limit from both sides.
  EXPECT_TRUE(to("ph-8", "no").empty());
  // Every watcher got the game's view at once: a watcher's seat is -1 and no skew is sent at 0.
  std::vector<wire::Object> views = to("ph-1", "v");
  ASSERT_FALSE(views.empty());
  // The default passed for a missing "me" is 0, a real seat, so the check fails if the field is
  // left out as well as if it is wrong.
  EXPECT_EQ(wire::OptInt(&views[0], "me", 0), -1);
  EXPECT_FALSE(wire::Has(&views[0], "sk"));
}

TEST_F(Party, AStandUpInPlayKeepsTheSeatAndAbandonsTheGameSeatOnce) {
  const std::string id = playing("rummy", true);
  StubRules& rules = stubbed(id);
  // The second round repeats everything after b has already stood up; the game seat must still be
  // abandoned a single time.
  for (int i = 0; i < 2; ++i) {
    b().Leave(id, now);
    flush();
    b().Sit(id, -1, now);  // silent: the table is in play
    flush();
    // The same request is also handed straight to the host, so a repeat reaches it whatever b's
    // own hub chooses to send.
    a().OnMessage("pc-b", {{"k", "stand"}, {"tb", id}}, now);
  }
  // The value recorded is b's game seat, 1, since the order of play follows a, b and c here.
  EXPECT_THAT(rules.abandons, ElementsAre(1));
  EXPECT_THAT(a().Table(id)->Seats, ElementsAre("pc-a", "pc-b", "pc-c", ""));
  EXPECT_EQ(a().Table(id)->stood.count("pc-b"), 1u);
  // Two players are left, enough for the game to go on; compare the chess table below, where the
  // loss of one player ends it.
  EXPECT_EQ(a().Table(id)->Status, 1);
}

TEST_F(Party, ActionsAreJudgedOnlyFromAGameSeatOnTheLatestViewExceptInChess) {
  struct Case {
    const char* game;
    const char* asker;
    int rvBack;  // how far behind the host's state revision the action's revision is
    bool throws;
    const char* refusal;  // "" when judged and taken
    int judged;
  } cases[] = {
      {"rummy", "pc-b", 0, false, "", 1},     {"rummy", "pc-b", 1, false, "stale", 0},
      {"rummy", "pc-c", 0, false, "seat", 0}, {"rummy", "pc-b", 0, true, "bad", 1},
      {"chess", "pc-b", 1, false, "", 1},
  };
  for (const Case& k : cases) {
    const std::string id = playing(k.game);
    StubRules& rules = stubbed(id);
    // After this the state revision has moved at least once, so "one behind" names a view that the
    // table really had.
    a().Act(id, {{"k", "x"}}, now);  // the host's own action moves the state on
    ASSERT_EQ(rules.acts, 1);
    // The host's own action is taken off the count, so that acts afterwards tells whether the
    // asker's action reached the rule book.
    rules.acts = 0;
    // A rule book that throws has still been asked, so "bad" goes with one judged action, while
    // "stale" and "seat" are settled before it is asked.
    rules.throws = k.throws;
    sent.clear();
    const int rv = a().Table(id)->stateRev - k.rvBack;
    // The message is built by hand because the case sets the revision it carries; an action
    // through the asker's own hub would carry the one that hub holds.
    a().OnMessage(k.asker, {{"k", "a"}, {"tb", id}, {"rv", rv}, {"a", wire::Object{}}}, now);
    const std::string what = std::string(k.game) + " " + k.asker + " " + k.refusal;
    EXPECT_EQ(rules.acts, k.judged) << what;
    std::vector<wire::Object> no = to(k.asker, "no");
    // This is true for the empty string, whose first character is the terminating zero.
    if (*k.refusal == 0) {
      EXPECT_TRUE(no.empty()) << what;
    } else {
      ASSERT_EQ(no.size(), 1u) << what;
      EXPECT_EQ(why(no[0]), k.refusal) << what;
    }
    // A refused player of the game gets its view again; play goes on.
    if (std::string(k.refusal) == "stale" || std::string(k.refusal) == "bad") {
      EXPECT_EQ(to(k.asker, "v").size(), 1u) << what;
    }
    // Not even an exception from the rule book ends the game: the action fails and the table stays
    // in play.
    EXPECT_EQ(a().Table(id)->Status, 1) << what;
    a().CloseTable(id, now);
    flush();
  }
}

TEST_F(Party, APlayerGoneAMinuteIsOutAndTheLastOneLeftEndsTheGameUnscored) {
  const std::string id = playing("chess");
  StubRules& rules = stubbed(id);
  // The seat is looked up because either player may have been given White.
  const int bSeat = a().Table(id)->order[0] == "pc-b" ? 0 : 1;
  roster({"pc-a", "pc-c"});
  // The absence is measured from this moment, so the two ticks fall one millisecond before the
  // full minute and exactly on it.
  const int64_t gone = now;
  a().Tick(gone + 59999);
  EXPECT_TRUE(rules.abandons.empty());
  EXPECT_EQ(a().Table(id)->Status, 1);
  a().Tick(gone + 60000);
  EXPECT_THAT(rules.abandons, ElementsAre(bSeat));
  // One tick does both steps: it abandons b's seat, finds a single player left and ends the game.
  // No score event follows, unlike the end by resignation in the next test.
  EXPECT_EQ(a().Table(id)->Status, 2);
  EXPECT_EQ(a().Table(id)->outcome, "chess: the other players left");
  EXPECT_EQ(a().Scores().Events(), 0u);
  EXPECT_THAT(ui(0).records, ::testing::Contains("🎲 " + id + ": seat " + std::to_string(bSeat) +
                                                 " left the party — out of the game"));
}

TEST_F(Party, AFinishedGameSendsItsViewsTwiceMoreFiveSecondsApart) {
  const std::string id = playing("chess");
  b().Act(id, {{"k", "resign"}}, now);
  flush();
  ASSERT_EQ(a().Table(id)->Status, 2);
  EXPECT_EQ(a().Scores().Events(), 1u);
  const int64_t end = now;
  // The counts add up, since the record is cleared once before the loop. The end's own views are
  // gone by then; the repeats fall at 5000 and 10000, and the late tick at 30000 shows that no
  // third one comes.
  struct Step {
    int64_t after;
    size_t views;  // b's views so far, after the game's own
  } steps[] = {{4999, 0}, {5000, 1}, {9999, 1}, {10000, 2}, {30000, 2}};
  sent.clear();
  for (const Step& s : steps) {
    a().Tick(end + s.after);
    EXPECT_EQ(to("pc-b", "v").size(), s.views) << s.after;
  }
  // Once both repeats are out the finished table no longer asks for ticks.
  EXPECT_FALSE(a().WantsTick());
}

TEST_F(Party, AHubThatMissedTheEndsAnnouncementTakesTheScoreWithTheRepeatedEnd) {
  const std::string id = playing("chess");
  b().Act(id, {{"k", "resign"}}, now);
  ASSERT_EQ(queue.size(), 1u);
  // The resignation is delivered by hand, without flush, so that the host's announcements stay in
  // the queue and can be changed before anyone gets them.
  a().OnMessage("pc-b", queue.front().g, now);  // the host announces the end and the score
  queue.pop_front();
  ASSERT_EQ(a().Table(id)->Status, 2);
  // Only the table's announcement is kept from c; whatever else the host sent still goes out as
  // addressed. So c can hear of a score while its mirror says the game is still on.
  for (Sent& s : queue)
    if (s.k() == "tb") s.to = std::vector<std::string>{"pc-b"};  // c's line dropped it
  flush();
  ASSERT_EQ(c().Table(id)->Status, 1);
  EXPECT_EQ(c().Scores().Events(), 0u) << "a score is not believed for a table still in play";
  const int64_t end = now;
  // The first repeat brings c both the end and the score. The later rounds check that hearing the
  // same score again leaves one event at each hub and does not add another.
  for (int64_t after : {5000, 10000, 15000}) {
    now = end + after;
    a().Tick(now);
    flush();
    EXPECT_EQ(c().Table(id)->Status, 2) << after;
    for (Hub* h : {&a(), &b(), &c()})
      EXPECT_EQ(h->Scores().Events(), 1u) << after;
  }
}

// A move that reaches the host after the mover's flag fell, before the host's next tick, ends the
// game on time there and then, for the host's own move as for a remote one.
TEST_F(Party, AMoveAfterTheFlagFellEndsTheGameOnTimeScoredAndReadyForAgain) {
  // The late move is tried once from the host's own device and once from a remote one, since the
  // first is judged at once and the second arrives as a message.
  for (const char* late : {"pc-a", "pc-b"}) {
    const wire::Object opts{{"tc", 3}, {"inc", 0}};
    const std::string id = a().OpenTable("chess", &opts);
    flush();
    b().Sit(id, -1, now);
    flush();
    ASSERT_TRUE(a().StartGame(id, now));
    flush();
    const std::vector<std::string> order = a().Table(id)->order;
    // Which device plays White is up to the start, so both sides are taken from the order of play.
    Hub& white = order[0] == "pc-a" ? a() : b();
    Hub& black = order[0] == "pc-a" ? b() : a();
    Hub& mover = std::string(late) == "pc-a" ? a() : b();
    // White's clock starts once Black has moved; the mover lets its whole three minutes go by.
    Hub& first = &mover == &white ? black : white;
    // With White as the late mover, e2e4 is played here and e7e5 below, and then White's clock
    // runs. With Black as the late mover this is skipped, e2e4 is played below and Black's clock
    // runs.
    if (&mover == &white) {
      white.Act(id, {{"k", "m"}, {"u", "e2e4"}}, now);
      flush();
    }
    first.Act(id, {{"k", "m"}, {"u", &first == &white ? "e2e4" : "e7e5"}}, now);
    flush();
    // The hubs keep their scores from the first round of the loop, so each round is compared with
    // the counts before it and not with a fixed number.
    const size_t events = a().Scores().Events();
    const size_t eventsB = b().Scores().Events();
    // Three minutes and one millisecond is past the whole allowance, as the increment is 0. The
    // host is not ticked in between, so it is the move itself that brings the fallen flag to
    // light.
    now += 3 * 60 * 1000 + 1;
    // The move would be legal on the board, so the clock is the one thing that can end the game
    // here.
    mover.Act(id, {{"k", "m"}, {"u", &mover == &white ? "d2d4" : "d7d5"}}, now);
    flush();
    const Table& t = *a().Table(id);
    EXPECT_EQ(t.Status, 2) << late;
    EXPECT_EQ(a().Scores().Events(), events + 1) << late;
    EXPECT_EQ(b().Table(id)->Status, 2) << late << ": the end reached the other device";
    EXPECT_EQ(b().Scores().Events(), eventsB + 1) << late;
    EXPECT_TRUE(a().Again(id, now)) << late;
    a().CloseTable(id, now);
    flush();
  }
}

// A remote person's action made on a view that the table has since moved past (a bot's move, the
// turn's timeout, the rule book's own tick dealing on) is refused "stale" with the view again, and
// the same action on the view then held is judged.
TEST_F(Party, ARemoteActionOnAViewTheTableMovedPastIsStaleAndJudgedOnTheNewView) {
  struct Case {
    const char* game;
    const char* by;  // what moves the table on: "bot", "timeout" or "tick"
    const char* act;
  } cases[] = {
      {"rummy", "bot", "draw"},
      {"rummy", "timeout", "draw"},
      {"poker", "tick", "fold"},
  };
  for (const Case& k : cases) {
    const std::string what = std::string(k.game) + " overtaken by " + k.by;
    const std::string by = k.by;
    const std::string id = a().OpenTable(k.game, nullptr);
    flush();
    b().Sit(id, -1, now);
    flush();
    ASSERT_TRUE(a().AddBot(id));
    ASSERT_TRUE(a().StartGame(id, now));
    flush();
    // Both names are references, to the host's table and to b's mirror of it, so they show every
    // later change; they must not be used after the table is closed at the end of the round.
    const Table& host = *a().Table(id);
    const Table& mine = *b().Table(id);
    // This gives the game seat of the first player that fits. If nobody fits it returns the size
    // of the order, which is no seat at all.
    const auto seatOf = [&host](const auto& which) {
      return static_cast<int>(std::find_if(host.order.begin(), host.order.end(), which) -
                              host.order.begin());
    };
    const int bSeat = seatOf([](const std::string& p) { return p == "pc-b"; });
    const int botSeat = seatOf(IsBot);
    // The game goes on in the host's ticks, the persons' turns by their timeout, everything
    // delivered, until the moment the case needs has come and b holds its view.
    const auto tickUntil = [&](const std::function<bool()>& until) {
      // The bound is 4000 half-second ticks, 2000 seconds of play. The loop can also stop because
      // the game ended, so the condition is asked once more for the result and a stop for another
      // reason fails the assertion.
      for (int i = 0; i < 4000 && host.Status == 1 && !until(); ++i) {
        now += 500;
        a().Tick(now);
        flush();
      }
      return until();
    };
    // Each case waits for the moment just before its event: the bot's turn, b's own turn, or a
    // time set by the rule book for its next step of its own.
    ASSERT_TRUE(tickUntil([&] {
      if (by == "bot") return host.rules->Turn() == botSeat;
      if (by == "timeout") return host.rules->Turn() == bSeat;
      return host.rules->NextAt() > 0;
    })) << what;
    // b must hold the latest view here; otherwise the refusal below would prove nothing about the
    // table moving on afterwards.
    ASSERT_EQ(mine.ViewRev, host.stateRev) << what;
    const int seen = mine.ViewRev;
    // The table moves on at the host before b's action, made on the view b holds, gets there.
    if (by == "bot") {
      // The ticks in this branch and the next are not followed by a flush. The host's new view
      // waits in the queue, and b still holds the old one when it acts.
      while (host.stateRev == seen && host.Status == 1) {
        now += 500;
        a().Tick(now);
      }
    } else {
      // The clock jumps straight to the due time, so a single tick is enough to make the table
      // move on.
      now = by == "timeout" ? host.rules->Deadline() : host.rules->NextAt();
      a().Tick(now);
    }
    ASSERT_GT(host.stateRev, seen) << what;
    // The revision is kept as a number because host is a reference: if the stale action were
    // judged, the revision would rise above this value.
    const int moved = host.stateRev;
    sent.clear();
    ui(1).notes.clear();
    b().Act(id, {{"k", k.act}}, now);
    flush();
    EXPECT_EQ(host.stateRev, moved) << what << ": the stale action was not judged";
    std::vector<wire::Object> no = to("pc-b", "no");
    ASSERT_EQ(no.size(), 1u) << what;
    EXPECT_EQ(why(no[0]), "stale") << what;
    EXPECT_THAT(ui(1).notes, ElementsAre("refused:stale")) << what;
    EXPECT_EQ(mine.ViewRev, host.stateRev) << what << ": b holds the view it was sent again";

    // On the view then held, the same action on b's own turn is judged and taken.
    ASSERT_TRUE(tickUntil([&] { return b().MyMove(mine); })) << what;
    const int before = host.stateRev;
    sent.clear();
    b().Act(id, {{"k", k.act}}, now);
    flush();
    EXPECT_TRUE(to("pc-b", "no").empty()) << what;
    // One accepted action raises the state revision by exactly one, and no tick is run in between
    // that could raise it too.
    EXPECT_EQ(host.stateRev, before + 1) << what;
    a().CloseTable(id, now);
    flush();
  }
}

// The requests only a table's host answers, sent to a hub that does not host the table named: b,
// which mirrors a's table, or a, for a table nobody has. Open or in play, nothing changes at any
// hub and nobody is answered.
TEST_F(Party, RequestsNamingATableHostedElsewhereOrNotKnownAreDroppedWithoutAnAnswer) {
  const std::string id = a().OpenTable("rummy", nullptr);
  flush();
  b().Sit(id, -1, now);
  flush();
  const wire::Object requests[] = {
      {{"k", "sit"}},
      {{"k", "sit"}, {"s", 2}},
      {{"k", "watch"}},
      {{"k", "unwatch"}},
      {{"k", "stand"}},
      {{"k", "a"}, {"a", wire::Object{{"k", "draw"}}}},
      {{"k", "a"}, {"rv", 0}, {"a", wire::Object{{"k", "discard"}, {"c", 0}}}},
  };
  // Everything a request could change at a hub's tables, as one text.
  const auto books = [this] {
    std::string all;
    for (Hub* h : {&a(), &b(), &c()}) {
      for (const Table* t : h->Tables()) {
        all += t->ID + " " + std::to_string(t->Status) + " " + std::to_string(t->Rev) + " " +
               std::to_string(t->stateRev) + " " + std::to_string(t->ViewRev) + " " +
               std::to_string(t->Watchers()) + " " + std::to_string(t->stood.size()) + ":";
        for (const std::string& s : t->Seats)
          all += s + ",";
        all += ";";
      }
      all += "|";
    }
    return all;
  };
  // The second pass uses the same table after its start, so the requests meet it both open and in
  // play.
  for (const bool inPlay : {false, true}) {
    if (inPlay) {
      ASSERT_TRUE(a().StartGame(id, now));
      flush();
    }
    for (const std::string& tb : {id, std::string("t-nobodys")}) {
      // The table's real id goes to b, which has only a mirror of it; the invented id goes to a,
      // which hosts a table, but another one.
      Hub& asked = tb == id ? b() : a();
      for (const wire::Object& r : requests) {
        wire::Object g = r;
        g["tb"] = tb;
        const std::string what =
            wire::Encode(g) + " to " + asked.MyID() + (inPlay ? " in play" : " open");
        const std::string before = books();
        // The text of the tables would not show a needless redraw, so the change counts of all
        // three screens are compared as well.
        const int changes[] = {ui(0).changes, ui(1).changes, ui(2).changes};
        sent.clear();
        asked.OnMessage("pc-c", g, now);
        flush();
        // Nothing at all may be sent: no refusal to the asker, and no passing on to the hub that
        // does host the table.
        EXPECT_TRUE(sent.empty()) << what;
        EXPECT_EQ(books(), before) << what;
        for (int i = 0; i < 3; ++i)
          EXPECT_EQ(ui(i).changes, changes[i]) << what << " at hub " << i;
      }
    }
  }
}

TEST_F(Party, AMirrorWhoseHostLeftIsDroppedAfter45Seconds) {
  const std::string id = a().OpenTable("chess", nullptr);
  flush();
  b().Sit(id, -1, now);
  flush();
  ASSERT_EQ(b().MyTable(), id);
  const int64_t gone = now;
  // Only b and c hear that a is gone. a's own hub keeps its table, so no closing message can be
  // what removes the mirrors.
  for (Device& d : devices)
    if (d.id != "pc-a") d.hub->OnRoster({"pc-b", "pc-c"}, {"Bob", "Cy"}, gone);
  b().Tick(gone + 44999);
  c().Tick(gone + 44999);
  EXPECT_NE(b().Table(id), nullptr);
  b().Tick(gone + 45000);
  c().Tick(gone + 45000);
  EXPECT_EQ(b().Table(id), nullptr);
  EXPECT_EQ(b().MyTable(), "");
  // b had a seat at the table and is told that it closed; c had just the mirror, which goes
  // without a note.
  EXPECT_THAT(ui(1).notes, ::testing::Contains("closed:Ann"));
  EXPECT_EQ(c().Table(id), nullptr);
  EXPECT_THAT(ui(2).notes, ::testing::Not(::testing::Contains("closed:Ann")));
}

// ---- mirrors: one hub hearing a host "pc-h" ----

class Mirror : public ::testing::Test {
 protected:
  struct Net1 : OneHubNet {
    std::vector<std::string> kinds() const {
      std::vector<std::string> k;
      for (const Sent& s : sent)
        k.push_back(s.k());
      return k;
    }
  };
  Mirror()
      : hub(NewHub("pc-me", "Me", std::make_unique<testing::ScriptedRand>(std::vector{3}), true)) {
    hub->Attach(&net, &ui);
    hub->Start(true);
    hub->OnRoster({"pc-me", "pc-h", "pc-g"}, {"Me", "Hal", "Gus"}, 0);
    // Whatever the start and the roster made the hub send is dropped, so that each test counts its
    // own messages from none.
    net.sent.clear();
  }
  // The host named in the table and the sender given to tb are separate arguments, so a test can
  // make them disagree. A null in the seat list stands for an empty seat.
  static wire::Object table(const std::string& id, const std::string& host = "pc-h", int rv = 0,
                            wire::List seats = {wire::Object{{"i", "pc-h"}, {"n", "Hal"}}, nullptr},
                            const std::string& game = "chess", int st = 0) {
    return {{"id", id}, {"gm", game},          {"h", host}, {"hn", "Hal"}, {"s", std::move(seats)},
            {"st", st}, {"o", wire::Object{}}, {"rv", rv},  {"w", 0}};
  }
  void tb(const std::string& from, const wire::Object& t, int64_t at = 0) {
    hub->OnMessage(from, {{"k", "tb"}, {"t", t}}, at);
  }
  // A chess view for this device's seat.
  void view(const std::string& id, int rv, int me, const std::string& fen, int64_t at = 0,
            int draw = -1, int64_t sk = 0) {
    // A draw of -1 means that no offer is open; otherwise it is the game seat of the player who
    // offered.
    wire::Object g{{"fen", fen}, {"draw", draw}};
    // The players are fixed as pc-h in game seat 0 and this device in seat 1, so me = 1 is this
    // device playing Black and me = -1 is a watcher.
    hub->OnMessage("pc-h",
                   {{"k", "v"},
                    {"tb", id},
                    {"rv", rv},
                    {"ts", 1},
                    {"me", me},
                    {"sk", sk},
                    {"p", wire::List{"pc-h", "pc-me"}},
                    {"pn", wire::List{"Hal", "Me"}},
                    {"g", g}},
                   at);
  }
  // What the tests need from the two positions is the side to move: White in kStart, and Black in
  // kBlack, after the pawn move e2e4.
  static constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
  static constexpr const char* kBlack =
      "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";

  // The hub is attached to net and ui, so it is declared after them: members are destroyed in
  // reverse order, and the hub goes first.
  Net1 net;
  RecordingUI ui;
  std::unique_ptr<Hub> hub;
};

TEST_F(Mirror, AnnouncementsAreBelievedOnlyFromTheTablesHostAtItsRevision) {
  tb("pc-g", table("t1"));  // "h" is not the sender
  EXPECT_EQ(hub->Table("t1"), nullptr);
  tb("pc-h", table("t1", "pc-h", 3));
  ASSERT_NE(hub->Table("t1"), nullptr);
  // The second seat differs from the one in the first announcement, so it shows whether an
  // announcement was taken.
  const wire::List two = {wire::Object{{"i", "pc-h"}, {"n", "Hal"}},
                          wire::Object{{"i", "pc-g"}, {"n", "Gus"}}};
  struct Case {
    wire::Object t;
    const char* from;
    bool taken;
  } cases[] = {
      {table("t1", "pc-h", 4, two, "rummy"), "pc-h", false},  // another game
      {table("t1", "pc-g", 4, two), "pc-g", false},           // another host
      {table("t1", "pc-h", 2, two), "pc-h", false},           // an older revision
      {table("t1", "pc-h", 3, two), "pc-h", true},            // the same one, taken again
  };
  for (const Case& c : cases) {
    // The seat is blanked by hand before each case. Without that, a refused announcement could not
    // be told from one taken in an earlier case.
    HubProbe::table(*hub, "t1")->Seats[1] = "";
    tb(c.from, c.t);
    EXPECT_EQ(hub->Table("t1")->Seats[1], c.taken ? "pc-g" : "") << wire::Encode(c.t);
  }
}

TEST_F(Mirror, ANewTableOfAHostEndsItsOldOneEvenWhenItIsRefused) {
  struct Case {
    const char* game;
    bool kept;
  } cases[] = {{"rummy", true}, {"darts", false}};
  for (const Case& c : cases) {
    tb("pc-h", table("old"));
    hub->Sit("old", -1, 0);
    // The seat is this device's once the host's announcement names it; the request to sit does not
    // settle that by itself.
    tb("pc-h", table("old", "pc-h", 1,
                     {wire::Object{{"i", "pc-h"}, {"n", "Hal"}},
                      wire::Object{{"i", "pc-me"}, {"n", "Me"}}}));
    ASSERT_EQ(hub->MyTable(), "old");
    ui.notes.clear();
    // The old table is ended before the new one is judged: with "darts" no new table is kept, yet
    // the old one is gone and this device has no table.
    tb("pc-h", table("new", "pc-h", 0, {wire::Object{{"i", "pc-h"}, {"n", "Hal"}}}, c.game));
    EXPECT_EQ(hub->Table("old"), nullptr) << c.game;
    EXPECT_EQ(hub->MyTable(), "") << c.game;
    EXPECT_THAT(ui.notes, ::testing::Contains("closed:Hal")) << c.game;
    EXPECT_EQ(hub->Table("new") != nullptr, c.kept) << c.game;
    // This clears the table kept in the first case, so that the next case starts with none from
    // this host.
    hub->OnMessage("pc-h", {{"k", "x"}, {"tb", "new"}, {"why", "host"}}, 0);
  }
}

TEST_F(Mirror, NoTwentyFifthTableUntilOneCloses) {
  // Each table has a host of its own, because a second table from the same host would end its
  // first and the count would never reach 24.
  for (int i = 0; i < 24; ++i)
    tb("ph-" + std::to_string(i), table("t" + std::to_string(i), "ph-" + std::to_string(i)));
  EXPECT_EQ(hub->Tables().size(), 24u);
  tb("ph-x", table("tx", "ph-x"));
  EXPECT_EQ(hub->Table("tx"), nullptr);
  hub->OnMessage("ph-3", {{"k", "x"}, {"tb", "t3"}, {"why", "host"}}, 0);
  // The same announcement that was refused is taken now, so the refusal left nothing behind that
  // blocks the table.
  tb("ph-x", table("tx", "ph-x"));
  EXPECT_NE(hub->Table("tx"), nullptr);
}

TEST_F(Mirror, ANewOpenTableIsNotedTwicePerHostInTwentySeconds) {
  // The notes at 0 and 1 use up the host's two, so n2 at 2 is mirrored without one. At 20001 the
  // note made at 0 is more than twenty seconds old and n3 is noted.
  const int64_t at[] = {0, 1, 2, 20001};
  for (int i = 0; i < 4; ++i)
    tb("pc-h", table("n" + std::to_string(i)), at[i]);
  EXPECT_THAT(ui.notes, ElementsAre("table:n0", "table:n1", "table:n3"));
}

TEST_F(Mirror, AfterLeavingViewsNamingThisSeatGetOneStandPerFifteenSeconds) {
  tb("pc-h",
     table("t1", "pc-h", 1,
           {wire::Object{{"i", "pc-h"}, {"n", "Hal"}}, wire::Object{{"i", "pc-me"}, {"n", "Me"}}},
           "chess", 1));
  view("t1", 1, 1, kStart, 100);
  ASSERT_EQ(hub->Table("t1")->MySeat, 1);
  hub->Leave("t1", 1000);
  EXPECT_THAT(net.kinds(), ElementsAre("stand"));
  // The stand sent by Leave at 1000 starts the wait. A view at 15999 is 14999 later and brings
  // nothing, 16000 brings the second stand, and the next is due at 31000, fifteen seconds after
  // that one and not after the view at 20000.
  struct Step {
    int64_t at;
    size_t stands;
  } steps[] = {{2000, 1}, {15999, 1}, {16000, 2}, {20000, 2}, {31000, 3}};
  int rv = 2;
  for (const Step& s : steps) {
    // The revision rises with each view, so none is passed over for being old. The view is still
    // not kept, since this device has left the seat.
    view("t1", rv++, 1, kStart, s.at);
    EXPECT_EQ(net.sent.size(), s.stands) << s.at;
    EXPECT_EQ(hub->Table("t1")->View, std::nullopt) << s.at;
  }
  EXPECT_EQ(hub->MyTable(), "");
}

TEST_F(Mirror, AViewOfATableNotKnownNamingThisSeatBringsOneHelloPerFifteenSeconds) {
  // The first view brings a hello at once, the one at 14999 is a millisecond too early for
  // another, and 15000 is just late enough.
  const int64_t at[] = {0, 14999, 15000};
  for (int64_t t : at)
    view("zz", 1, 0, kStart, t);
  // By 40000 the wait is long over, so it is the seat of -1 that keeps the hub silent.
  view("zz", 1, -1, kStart, 40000);  // a watcher's view asks nothing
  EXPECT_THAT(net.kinds(), ElementsAre("hi", "hi"));
}

TEST_F(Mirror, AHostsSkewIsBoundedBeforeTheShiftIsTakenFromIt) {
  tb("pc-h",
     table("t1", "pc-h", 1,
           {wire::Object{{"i", "pc-h"}, {"n", "Hal"}}, wire::Object{{"i", "pc-me"}, {"n", "Me"}}},
           "chess", 1));
  constexpr int64_t kBound = int64_t{1} << 53;
  struct Case {
    int64_t sk;
    int64_t kept;
  } cases[] = {{1234, 1234},
               {-kBound, -kBound},
               {std::numeric_limits<int64_t>::min(), -kBound},
               {std::numeric_limits<int64_t>::max(), kBound}};
  // This device's own skew is 1000, and the shift is the host's skew less that: 1234 gives 234.
  // Taken from the unbounded minimum, the subtraction would overflow a signed 64-bit integer.
  hub->ClockSkew(1000, 0);
  int rv = 1;
  for (const Case& c : cases) {
    view("t1", rv++, 1, kStart, 0, -1, c.sk);
    const Table& t = *hub->Table("t1");
    EXPECT_EQ(t.Sk, c.kept) << c.sk;
    EXPECT_EQ(hub->ShiftOf(t), c.kept - 1000) << c.sk;
  }
}

TEST_F(Mirror, TwoIdenticalViewsAreOneChange) {
  tb("pc-h",
     table("t1", "pc-h", 1,
           {wire::Object{{"i", "pc-h"}, {"n", "Hal"}}, wire::Object{{"i", "pc-me"}, {"n", "Me"}}},
           "chess", 1));
  // The announcement of the table counted as a change already, so the count starts again before
  // the views.
  ui.changes = 0;
  view("t1", 1, 1, kStart);
  view("t1", 1, 1, kStart);
  EXPECT_EQ(ui.changes, 1);
  // The position differs from the one held, so it is the lower revision and not sameness that
  // makes the hub ignore this view.
  view("t1", 0, 1, kBlack);  // an older revision
  EXPECT_EQ(hub->Table("t1")->ViewRev, 1);
}

TEST_F(Mirror, MyMoveAndTheSignalFollowTheTurnAndTheOpponentsDrawOffer) {
  tb("pc-h",
     table("t1", "pc-h", 1,
           {wire::Object{{"i", "pc-h"}, {"n", "Hal"}}, wire::Object{{"i", "pc-me"}, {"n", "Me"}}},
           "chess", 1));
  // The turn stays with the side the position names even when a draw is offered, so with White's
  // offer open the turn is 0 and yet this device must act. The signal is 2 when something is asked
  // of this device and 1 otherwise. A position that cannot be read gives turn -1.
  struct Case {
    const char* fen;
    int draw;
    int turn;
    bool mine;
    int signal;
  } cases[] = {
      {kStart, -1, 0, false, 1},  // White to move, this device Black
      {kBlack, -1, 1, true, 2},
      {kStart, 0, 0, true, 2},   // White offered a draw: Black must answer
      {kStart, 1, 0, false, 1},  // this device's own offer
      {"not a fen", -1, -1, false, 1},
  };
  // The revision goes up from case to case; otherwise a later view would not replace the one
  // before it.
  int rv = 1;
  for (const Case& c : cases) {
    view("t1", rv++, 1, c.fen, 0, c.draw);
    const Table& t = *hub->Table("t1");
    EXPECT_EQ(hub->TurnSeat(t), c.turn) << c.fen << " " << c.draw;
    EXPECT_EQ(hub->MyMove(t), c.mine) << c.fen << " " << c.draw;
    EXPECT_EQ(hub->Signal(), c.signal) << c.fen << " " << c.draw;
  }
}

}  // namespace tables_test
}  // namespace palimbrosa::games

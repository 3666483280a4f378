// The host's carriage of game lines: a member's "cmd_game" checked, metered and relayed to the
// members it names and to this PC's hub, the host's own "game" lines, the books and their notes,
// the bounded send and the drains.
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "../counting_new.h"
#include "host_peers.h"
#include "party/client.h"
#include "party/games.h"
#include "party/line.h"

namespace palimbrosa::party {
namespace host_games_test {

using namespace std::chrono_literals;
using hosttest::Eventually;
using hosttest::HostFixtureOf;
using hosttest::Peer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kHostId = "pc-00000000000000aa";
const std::string kAstral = "\U0001F600";  // two UTF-16 units

// Notes the host's words and what reaches this PC's hub.
class GamingListener : public hosttest::NotingListener, public GameListener {
 public:
  void OnGame(const std::string& from, const wire::Object& g) override {
    add(hub, from + " " + wire::Encode(g));
  }
  std::vector<std::string> hub;
};

// A host with three members that play games (A sends, B and C listen) and one that never heard
// of them (D).
class HostGames : public ::testing::Test {
 protected:
  void SetUp() override {
    a = f.Join("127.0.0.2", "ph-1", {{"gm", 1}, {"name", "Ann"}});
    b = f.Join("127.0.0.3", "ph-2", {{"gm", 1}});
    c = f.Join("127.0.0.4", "ph-3", {{"gm", 1}});
    d = f.Join("127.0.0.5", "ph-4");
    ASSERT_TRUE(a && b && c && d);
  }
  // Sends the line from A and waits until the host has handled it whole: the host answers A's
  // ping only after its line before.
  void FromA(const std::string& line) {
    a->Say(line);
    a->Say(wire::Object{{"type", "ping"}, {"t0", 1}});
    ASSERT_TRUE(a->NextOf("pong")) << line.substr(0, 80);
  }
  // The "g" texts that reached the peer since the last look, read up to a mark the host's hub
  // sends to every player now.
  std::vector<std::string> Reached(Peer& p) {
    std::vector<std::string> got;
    for (;;) {
      std::optional<std::string> line = p.Next();
      if (!line) {
        ADD_FAILURE() << "no mark came";
        return got;
      }
      if (line->find(R"("type":"game")") == std::string::npos) continue;
      if (*line == kMark) return got;
      got.push_back(*line);
    }
  }
  std::vector<std::string> ReachedBC() {
    EXPECT_EQ(f.host->SendGame({}, true, kMark), 0);
    std::vector<std::string> got;
    for (const std::string& s : Reached(*b))
      got.push_back("B " + s);
    for (const std::string& s : Reached(*c))
      got.push_back("C " + s);
    return got;
  }
  int TokensOfA() {
    std::shared_ptr<remote> m = f.host->lineFor("ph-1").second;
    std::lock_guard lock(m->gameBucket.mu);
    return m->gameBucket.tokens;
  }
  std::vector<std::string> Notes(std::string_view piece) {
    std::vector<std::string> got;
    for (const std::string& n : f.events.Copy(f.events.notes))
      if (n.find(piece) != std::string::npos) got.push_back(n);
    return got;
  }

  const std::string kMark =
      std::string(R"({"type":"game","from":")") + kHostId + R"(","g":{"k":"mark"}})";
  HostFixtureOf<GamingListener> f;
  std::unique_ptr<Peer> a, b, c, d;
};

std::string Cmd(const std::string& rest) {
  return R"({"type":"cmd_game",)" + rest + "}";
}

// {"k":"…"} of exactly that many UTF-16 units, an astral character among them.
std::string PayloadOfUnits(int units) {
  const int letters = units - static_cast<int>(std::string(R"({"k":""})").size()) - 2;
  return R"({"k":")" + std::string(static_cast<size_t>(letters), 'x') + kAstral + R"("})";
}

// {"k":"d","n":[[…]]} nested that deep, the outer object counting 1.
std::string PayloadOfDepth(int depth) {
  return R"({"k":"d","n":)" + std::string(static_cast<size_t>(depth - 1), '[') +
         std::string(static_cast<size_t>(depth - 1), ']') + "}";
}

std::string Ids(int from, int n) {
  std::string list;
  for (int i = from; i < from + n; ++i)
    list += (list.empty() ? "\"x" : ",\"x") + std::to_string(i) + "\"";
  return list;
}

TEST_F(HostGames, EachLineIsCheckedCostedAndCarriedToWhomItNames) {
  const std::string hiOf = R"({"type":"game","from":"ph-1","g":{"k":"hi"}})";
  const std::string deep64 = PayloadOfDepth(64);
  const std::string long12000 = PayloadOfUnits(12000);
  struct Case {
    std::string line;
    std::vector<std::string> reached;  // "B <line>", "C <line>"
    bool hub;
    int cost;            // 0: no token spent
    const char* reason;  // nullptr: carried
  } cases[] = {
      {Cmd(R"("g":{"k":"hi"})"), {"B " + hiOf, "C " + hiOf}, true, 3, nullptr},
      {Cmd(R"("to":[],"g":{"k":"hi"})"), {}, false, 0, kGameNobody},
      {Cmd(R"("to":[)" + Ids(0, 12) + R"(,"ph-2"],"g":{"k":"hi"})"), {}, false, 2, nullptr},
      {Cmd(R"("to":[1,2,3,4,5,6,7,8,9,10,11,12,"ph-2"],"g":{"k":"hi"})"),
       {},
       false,
       0,
       kGameNobody},
      {Cmd(R"("to":[")" + std::string(65, 'x') + R"(",7,""],"g":{"k":"hi"})"),
       {},
       false,
       0,
       kGameNobody},
      {Cmd(R"("to":"ph-2","g":{"k":"hi"})"), {}, false, 0, kGameNobody},
      {Cmd(R"("to":["ph-1"],"g":{"k":"hi"})"), {}, false, 1, nullptr},
      {Cmd(R"("to":[")" + std::string(kHostId) + R"(","ph-2","ph-2"],"g":{"k":"hi"})"),
       {"B " + hiOf},
       true,
       1,
       nullptr},
      {Cmd("\"g\":{ \"k\" :\t\"a \\\" b \" , \"n\" : [ 1 , 2 ] } "),
       {R"(B {"type":"game","from":"ph-1","g":{"k":"a \" b ","n":[1,2]}})",
        R"(C {"type":"game","from":"ph-1","g":{"k":"a \" b ","n":[1,2]}})"},
       true,
       3,
       nullptr},
      {Cmd(R"("to":["ph-3"],"g":)" + deep64),
       {"C {\"type\":\"game\",\"from\":\"ph-1\",\"g\":" + deep64 + "}"},
       false,
       1,
       nullptr},
      {Cmd(R"("to":["ph-3"],"g":)" + PayloadOfDepth(65)), {}, false, 0, kGameTooDeep},
      {Cmd(R"("to":["ph-3"],"g":)" + long12000),
       {"C {\"type\":\"game\",\"from\":\"ph-1\",\"g\":" + long12000 + "}"},
       false,
       1,
       nullptr},
      {Cmd(R"("to":["ph-3"],"g":)" + PayloadOfUnits(12001)), {}, false, 0, kGameTooLong},
      {Cmd(R"("g":[1])"), {}, false, 0, kGameNotObject},
      {Cmd(R"("g":"x")"), {}, false, 0, kGameNotObject},
      {Cmd(R"("g":5)"), {}, false, 0, kGameNotObject},
      {Cmd(R"("g":{"k":"a"},"g":1)"), {}, false, 0, kGameNotObject},
      {Cmd(R"("to":["ph-3"],"g":1,"g":{"k":"b"})"),
       {R"(C {"type":"game","from":"ph-1","g":{"k":"b"}})"},
       false,
       1,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 100));
    // A minute on: the ration is full again and the next refusal is noted at once.
    f.Advance(60000);
    const size_t hubBefore = f.events.Copy(f.events.hub).size();
    const size_t notesBefore = Notes("not carried").size();
    const int tokensBefore = TokensOfA();
    const auto [carriedBefore, droppedBefore] = f.host->GameCounts();
    FromA(c.line);
    EXPECT_EQ(ReachedBC(), c.reached);
    EXPECT_EQ(f.events.Copy(f.events.hub).size(), hubBefore + (c.hub ? 1 : 0));
    EXPECT_EQ(TokensOfA(), c.cost > 0 ? 60 - c.cost : tokensBefore);
    const auto [carried, dropped] = f.host->GameCounts();
    EXPECT_EQ(carried - carriedBefore, c.reason ? 0 : 1);
    EXPECT_EQ(dropped - droppedBefore, c.reason ? 1 : 0);
    const std::vector<std::string> notes = Notes("not carried");
    ASSERT_EQ(notes.size(), notesBefore + (c.reason ? 1 : 0));
    if (c.reason) {
      EXPECT_EQ(notes.back(), std::string("🎲 games: not carried — 1 ") + c.reason +
                                  " (the last from Ann); nothing is said to the sender");
    }
  }
  EXPECT_THAT(f.events.Copy(f.events.hub), ElementsAre(R"(ph-1 {"k":"hi"})", R"(ph-1 {"k":"hi"})",
                                                       R"(ph-1 {"k":"a \" b ","n":[1,2]})"));
  EXPECT_FALSE(d->NextOf("game", 50ms));
}

TEST_F(HostGames, TheFirstLineIsNotedOnceAndAMemberWithoutGamesGetsNoneYetIsCarried) {
  FromA(Cmd(R"("g":{"k":"hi"})"));
  FromA(Cmd(R"("g":{"k":"hi"})"));
  EXPECT_THAT(Notes("first game line"),
              ElementsAre("🎲 games: Ann sent this party's first game line — this host carries "
                          "them between the devices that play (it reached 2)"));
  d->Say(Cmd(R"("to":["ph-2"],"g":{"k":"from-d"})"));
  ASSERT_TRUE(Eventually([&] { return f.host->GameCounts().first == 3; }));
  EXPECT_THAT(ReachedBC(),
              ElementsAre(std::string("B ") + R"({"type":"game","from":"ph-1","g":{"k":"hi"}})",
                          std::string("B ") + R"({"type":"game","from":"ph-1","g":{"k":"hi"}})",
                          std::string("B ") + R"({"type":"game","from":"ph-4","g":{"k":"from-d"}})",
                          std::string("C ") + R"({"type":"game","from":"ph-1","g":{"k":"hi"}})",
                          std::string("C ") + R"({"type":"game","from":"ph-1","g":{"k":"hi"}})"));
  EXPECT_EQ(f.host->SendGame({"ph-4"}, false, kMark), 0);
  EXPECT_FALSE(d->NextOf("game", 200ms));
}

TEST_F(HostGames, TwentyLinesToAllPassAtOneInstantAndTheTwentyFirstIsOverTheRation) {
  for (int i = 0; i < 20; ++i)
    a->Say(Cmd(R"("g":{"k":"n"})"));
  FromA(Cmd(R"("g":{"k":"n"})"));
  EXPECT_EQ(f.host->GameCounts(), std::make_pair(int64_t{20}, int64_t{1}));
  EXPECT_THAT(Notes("not carried"), ElementsAre("🎲 games: not carried — 1 over its sender's "
                                                "ration (the last from Ann); nothing is said to "
                                                "the sender"));
}

TEST_F(HostGames, DropsWithinAMinuteAreNotedOnceAndCountedByKindInTheNext) {
  for (int i = 0; i < 5; ++i) {
    a->Say(Cmd(R"("to":[],"g":{"k":"n"})"));
    a->Say(Cmd(R"("g":[])"));
  }
  FromA(Cmd(R"("g":{"k":"fine"})"));
  f.Advance(60000);
  FromA(Cmd(R"("g":"x")"));
  EXPECT_THAT(Notes("not carried"),
              ElementsAre("🎲 games: not carried — 1 its \"to\" named nobody usable (the last "
                          "from Ann); nothing is said to the sender",
                          "🎲 games: not carried — 4 its \"to\" named nobody usable, 6 its \"g\" "
                          "was not an object (the last from Ann); nothing is said to the sender"));
}

TEST(GameBucket, SixtyTokensAtOnceThenOneEveryFiftyMilliseconds) {
  struct Step {
    int64_t now;
    int cost;
    int times;  // spends in a row
    int taken;  // of them
  } steps[] = {
      {0, 1, 61, 60},  // 60 targeted lines at one instant
      {49, 1, 1, 0},     {50, 1, 2, 1},
      {125, 1, 1, 1},     // 75 ms after the last credit: one token, 25 ms carried over
      {150, 1, 1, 1},     // … so the next is due at 150, not at 175
      {5000, 3, 21, 20},  // 20 lines to everyone
      {4000, 1, 1, 0},    // the clock went back: credit starts again from there
      {4050, 1, 1, 1},
  };
  gameBucket bucket;
  for (const Step& s : steps) {
    int taken = 0;
    for (int i = 0; i < s.times; ++i)
      taken += bucket.spend(s.now, s.cost) ? 1 : 0;
    EXPECT_EQ(taken, s.taken) << "at " << s.now;
  }
}

TEST(GameLeftOut, NotedAtOnceThenOnceAMinuteWithWhatWaited) {
  gameLeft left;
  EXPECT_EQ(left.add(1, 0), 1);
  EXPECT_EQ(left.add(2, 100), 0);
  EXPECT_EQ(left.add(1, 59999), 0);
  EXPECT_EQ(left.add(1, 60001), 4);
  EXPECT_EQ(left.add(1, 50), 1);  // the clock went back
}

// A line whose writer has not started keeps whatever it is given in its queue.
struct HeldLine {
  HeldLine() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    far = fds[1];
    line = LineConn::NewLineConn(fds[0], 0ms, nullptr, nullptr);
  }
  ~HeldLine() { ::close(far); }
  void Fill(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(line->Send("x"));
  }
  int far = -1;
  std::shared_ptr<LineConn> line;
};

TEST(GameSend, ALongLineWaitsBehindFortyAShortOneBehindTwoHundred) {
  const std::string shortLine(1000, 's');
  const std::string longLine(1001, 'l');
  EXPECT_EQ(gameRoomFor(shortLine), 200u);
  EXPECT_EQ(gameRoomFor(std::string(999, 's') + kAstral), 40u);  // 1001 units in 1003 bytes
  EXPECT_EQ(gameRoomFor(longLine), 40u);
  struct Case {
    int waiting;
    bool shortTaken, longTaken;
  } cases[] = {{39, true, true}, {40, true, false}, {199, true, false}, {200, false, false}};
  for (const Case& c : cases) {
    HeldLine held;
    held.Fill(c.waiting);
    EXPECT_EQ(held.line->SendIfRoom(shortLine, gameRoomFor(shortLine)), c.shortTaken) << c.waiting;
    HeldLine again;
    again.Fill(c.waiting);
    EXPECT_EQ(again.line->SendIfRoom(longLine, gameRoomFor(longLine)), c.longTaken) << c.waiting;
    // The relay's text, shared among the members' lines, meets the same limits (the long one
    // first: a short one taken would be one more waiting).
    HeldLine relayed;
    relayed.Fill(c.waiting);
    EXPECT_EQ(relayed.line->SendIfRoom(ShareLine(longLine), 40), c.longTaken) << c.waiting;
    HeldLine relayedShort;
    relayedShort.Fill(c.waiting);
    EXPECT_EQ(relayedShort.line->SendIfRoom(ShareLine(shortLine), 200), c.shortTaken) << c.waiting;
  }
  HeldLine closed;
  closed.line->Close();
  EXPECT_FALSE(closed.line->SendIfRoom(shortLine, 200));
  EXPECT_FALSE(closed.line->SendIfRoom("", 200));
  EXPECT_FALSE(closed.line->SendIfRoom(ShareLine(shortLine), 200));
  HeldLine open;
  EXPECT_FALSE(open.line->SendIfRoom(ShareLine(""), 200));
  EXPECT_EQ(open.line->Queued(), 0);
}

// The line is made once for the whole party and each member's line only queues a reference to
// it: relaying to six players allocates no more than relaying to two.
TEST_F(HostGames, ARelayAllocatesNoMoreForSixPlayersThanForTwo) {
  const std::string text = Cmd(R"("g":{"k":"v","d":")" + std::string(900, 'x') + R"("})");
  const wire::Object msg = wire::Decode(text).value();
  const std::shared_ptr<remote> sender = f.host->lineFor("ph-1").second;
  ASSERT_TRUE(sender);
  // The fewest of a few relays: a thread of the host or of the peers may allocate meanwhile.
  auto allocations = [&] {
    long fewest = std::numeric_limits<long>::max();
    for (int i = 0; i < 5; ++i) {
      f.Advance(1000);  // the ration is full again
      const long before = ::palimbrosa::testing::AllocationCount();
      f.host->relayGame(sender, msg, text);
      fewest = std::min(fewest, ::palimbrosa::testing::AllocationCount() - before);
    }
    return fewest;
  };
  f.host->relayGame(sender, msg, text);  // the first line is noted once
  const long withTwo = allocations();
  std::vector<std::unique_ptr<Peer>> more;
  for (int i = 0; i < 4; ++i) {
    more.push_back(
        f.Join("127.0.0." + std::to_string(20 + i), "ph-" + std::to_string(20 + i), {{"gm", 1}}));
    ASSERT_TRUE(more.back());
  }
  const long withSix = allocations();
  EXPECT_EQ(withSix, withTwo);
  EXPECT_EQ(f.host->GameCounts(), std::make_pair(int64_t{11}, int64_t{0}));
  const std::string relayed =
      R"({"type":"game","from":"ph-1","g":)" + std::string(rawValue(text, "g").first) + "}";
  EXPECT_EQ(f.host->SendGame({}, true, kMark), 0);
  for (Peer* p : {b.get(), more[0].get(), more[3].get()}) {
    std::vector<std::string> got = Reached(*p);
    EXPECT_EQ(got.size(), p == b.get() ? 11u : 5u);
    EXPECT_THAT(got, ::testing::Each(relayed));
  }
}

TEST(GameDrain, AClientWithoutALineHasNothingToWaitFor) {
  ClientOptions o;
  o.myId = "pc-0000000000000001";
  auto client = Client::NewClient(o);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->DrainLine(10s));
  EXPECT_TRUE(client->SendGame(R"({"type":"cmd_game","g":{}})"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  client->Close();
}

TEST(GameDrain, ThreeStalledMembersAreWaitedForWithinOneDeadline) {
  HostFixtureOf<GamingListener> f;
  std::vector<std::unique_ptr<Peer>> stalled;
  for (int i = 0; i < 3; ++i) {
    const std::string ip = "127.0.0." + std::to_string(10 + i);
    auto p = std::make_unique<Peer>(ip, f.port, 4096);
    p->Hello("ph-" + std::to_string(i), {{"gm", 1}});
    ASSERT_TRUE(p->NextOf("nets"));
    stalled.push_back(std::move(p));
  }
  // Long lines until each line's queue holds what its peer, reading nothing, will never take.
  const std::string line = std::string(R"({"type":"game","from":")") + kHostId + R"(","g":{"k":")" +
                           std::string(60000, 'x') + R"("}})";
  int sent = 0;
  while (sent < 1000 && f.host->SendGame({}, true, line) < 3)
    ++sent;
  ASSERT_LT(sent, 1000) << "the members' lines never fell behind";
  const auto start = std::chrono::steady_clock::now();
  f.host->DrainLines(1000ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);  // one deadline for all three, not one each
  EXPECT_THAT(f.events.Copy(f.events.notes), ::testing::Contains(::testing::HasSubstr(
                                                 "game line(s) were left out for a phone that "
                                                 "is behind (40 lines or more waited for it — "
                                                 "200 for a short line)")));
}

}  // namespace host_games_test
}  // namespace palimbrosa::party

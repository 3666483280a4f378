// The rules every member line type shares, tried with a table of test types: the command
// budget, the deck holder's types, lines before the hello and after the party's end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "host_peers.h"

namespace palimbrosa::party {
namespace host_dispatch_test {

using namespace hosttest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::mutex seenMu;
std::vector<std::string> seen;  // "type", or "type over" when the budget was spent

void record(Host&, const LineCall& call) {
  std::lock_guard lock(seenMu);
  seen.push_back(wire::OptString(&call.msg, "type", "") + (call.overBudget ? " over" : ""));
}

std::vector<std::string> Seen() {
  std::lock_guard lock(seenMu);
  return seen;
}

const LineTypes& TestTypes() {
  static const LineTypes types = [] {
    LineTypes t = lineTypes();  // hello and ping as the host has them
    t["t_cost"] = LineType{Sender::kMember, /*costed=*/true, /*runsOverBudget=*/false, record};
    t["t_keep"] = LineType{Sender::kMember, /*costed=*/true, /*runsOverBudget=*/true, record};
    t["t_deck"] = LineType{Sender::kDeckHolder, /*costed=*/false, /*runsOverBudget=*/false, record};
    t["t_any"] = LineType{Sender::kAnyLine, /*costed=*/false, /*runsOverBudget=*/false, record};
    return t;
  }();
  return types;
}

class HostDispatchTest : public ::testing::Test {
 protected:
  HostDispatchTest() : f(&TestTypes()) {
    std::lock_guard lock(seenMu);
    seen.clear();
  }
  // Sends the lines and a ping after them: once the pong is back, the host has handled them all.
  bool SayAll(Peer& peer, const std::vector<std::string>& types) {
    for (const std::string& type : types)
      peer.Say(wire::Object{{"type", type}});
    peer.Say(R"({"type":"ping"})");
    return peer.NextOf("pong").has_value();
  }

  HostFixture f;
};

TEST_F(HostDispatchTest, TwelveCostedLinesAreHandledThenOneEvery300Ms) {
  auto peer = f.Join("127.0.0.110", "phone-1");
  ASSERT_TRUE(peer);
  std::vector<std::string> burst(13, "t_cost");
  burst.push_back("t_keep");  // runs with its budget spent, and knows it
  burst.push_back("t_any");   // costs nothing
  ASSERT_TRUE(SayAll(*peer, burst));
  std::vector<std::string> want(12, "t_cost");
  want.push_back("t_keep over");
  want.push_back("t_any");
  EXPECT_EQ(Seen(), want);

  f.Advance(299);
  ASSERT_TRUE(SayAll(*peer, {"t_cost"}));
  EXPECT_EQ(Seen().size(), want.size());
  f.Advance(1);
  ASSERT_TRUE(SayAll(*peer, {"t_cost", "t_cost"}));
  want.push_back("t_cost");
  EXPECT_EQ(Seen(), want);
}

TEST_F(HostDispatchTest, DeckHolderTypesComeOnlyFromTheDeckHoldersLine) {
  auto a = f.Join("127.0.0.111", "phone-a");
  auto b = f.Join("127.0.0.112", "phone-b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(SayAll(*a, {"t_deck"}));  // the host holds the deck
  EXPECT_THAT(Seen(), IsEmpty());

  f.host->setDj("phone-a");
  ASSERT_TRUE(SayAll(*b, {"t_deck"}));
  ASSERT_TRUE(SayAll(*a, {"t_deck"}));
  EXPECT_THAT(Seen(), ElementsAre("t_deck"));

  f.host->setDj(f.host->HostId());
  ASSERT_TRUE(SayAll(*a, {"t_deck"}));
  EXPECT_THAT(Seen(), ElementsAre("t_deck"));
}

TEST_F(HostDispatchTest, BeforeItsHelloALineIsHeardOnlyForHelloAndPing) {
  Peer peer("127.0.0.113", f.port);
  ASSERT_TRUE(SayAll(peer, {"t_any", "t_cost", "t_deck"}));
  peer.Say("not json");
  ASSERT_TRUE(SayAll(peer, {}));
  EXPECT_THAT(Seen(), IsEmpty());
}

TEST_F(HostDispatchTest, AfterTheEndOnlyANewLinesHelloIsAnsweredWithTheGoodbye) {
  auto member = f.Join("127.0.0.114", "phone-1");
  ASSERT_TRUE(member);
  const std::string ended = R"({"by":"Host PC","byId":"pc-00000000000000aa","type":"ended"})";
  HostProbe::SetEndedLine(*f.host, ended);
  HostProbe::SetPartyOver(*f.host);

  member->Say(R"({"type":"t_any"})");
  member->Say(R"({"type":"ping"})");
  member->Hello("phone-1", {{"en", 1}});
  EXPECT_TRUE(member->Quiet(200ms));
  EXPECT_THAT(Seen(), IsEmpty());

  Peer understands("127.0.0.115", f.port);
  understands.Hello("phone-2", {{"en", 1}});
  EXPECT_EQ(understands.Next(), ended);
  Peer older("127.0.0.116", f.port);
  older.Hello("phone-3");
  EXPECT_EQ(older.Next(), R"({"type":"kicked"})");
  EXPECT_EQ(f.host->buildMembers().size(), 2u);  // nobody new was let in
}

TEST(MemberLineCatalogue, EveryTypeHasItsSenderAndCost) {
  constexpr Sender kAny = Sender::kAnyLine;
  constexpr Sender kMem = Sender::kMember;
  constexpr Sender kDeck = Sender::kDeckHolder;
  struct Row {
    const char* type;
    Sender sender;
    bool costed;
    bool runsOverBudget = false;
    // The deck holder's type whose handler answers the other members why not, so the dispatch
    // lets every member's through.
    bool deckInHandler = false;
  };
  const Row want[] = {
      {"hello", kAny, false},
      {"ping", kAny, false},
      {"step", kMem, true, /*runsOverBudget=*/true},
      {"tune", kMem, true, /*runsOverBudget=*/true},
      {"rename", kMem, true},
      {"req_dj", kMem, true},
      {"profile", kMem, true},
      {"heard", kMem, false},
      {"env", kMem, false},
      {"net", kMem, false},
      {"pos", kMem, false},
      {"cmd_cal", kDeck, false},
      {"cmd_end", kDeck, false},
      {"cmd_wcal", kMem, true},
      {"cmd_wvis", kMem, true},
      {"cmd_seek", kDeck, false},
      {"cmd_tune", kDeck, true},
      {"cmd_mdim", kMem, true},
      {"cmd_play", kDeck, false},
      {"cmd_pause", kDeck, false},
      {"cmd_rest", kMem, true},
      {"cmd_beep", kMem, true},
      {"cmd_djfx", kMem, false},
      {"song_end", kMem, false},
      {"cmd_game", kMem, false},
      {"cmd_kick", kDeck, false},
      {"cmd_live", kDeck, false},
      {"cmd_load", kDeck, false},
      {"cmd_wprep", kMem, true},
      {"songstart", kMem, true},
      {"cmd_react", kMem, false},
      {"cmd_ident", kMem, true},
      {"cmd_label", kMem, true},
      {"cmd_merge", kMem, true},
      {"cmd_guides", kMem, true},
      {"cmd_volume", kDeck, false},
      {"set_master", kMem, false, false, /*deckInHandler=*/true},
      {"cmd_cal_adj", Sender::kMeasurer, false},  // the running round's measurer
      {"cmd_karaoke", kMem, true, false, /*deckInHandler=*/true},
      {"cmd_autorest", kMem, true},
      {"sing_request", kMem, true},
      {"cmd_queue_add", kMem, true},
      {"cmd_stage_all", kDeck, false},
      {"cmd_load_file", kDeck, false},
      {"cmd_merge_ask", kMem, true},
      {"cmd_fullscreen", kDeck, false},
      {"cmd_unplayable", kMem, false},
      {"cmd_queue_jump", kDeck, false},
      {"cmd_queue_next", kDeck, false},
      {"cmd_queue_vote", kMem, true},
      {"cmd_queue_title", kMem, true},
      {"cmd_queue_remove", kDeck, true},
  };
  // The catalogue's own counts: 25 costed types and 19 of the deck holder, one of which (a
  // round's result) the running round's measurer sends instead.
  EXPECT_EQ(std::count_if(std::begin(want), std::end(want), [](const Row& r) { return r.costed; }),
            25);
  EXPECT_EQ(std::count_if(std::begin(want), std::end(want),
                          [](const Row& r) { return r.sender == kDeck || r.deckInHandler; }),
            18);

  const LineTypes& have = lineTypes();
  EXPECT_EQ(have.size(), std::size(want)) << "a type the catalogue does not have";
  for (const Row& row : want) {
    SCOPED_TRACE(row.type);
    auto it = have.find(row.type);
    ASSERT_NE(it, have.end());
    EXPECT_EQ(it->second.sender, row.sender);
    EXPECT_EQ(it->second.costed, row.costed);
    EXPECT_EQ(it->second.runsOverBudget, row.runsOverBudget);
    EXPECT_NE(it->second.handle, nullptr);
  }
}

}  // namespace host_dispatch_test
}  // namespace palimbrosa::party

// When the host is gone for good: who keeps the deck, the song carried onto this PC's clock, the
// successor's tries, the take-over and its failures, and a take-over that must stand down.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <future>
#include <thread>

#include "app/timing/timing.h"
#include "takeover_fixture.h"

namespace palimbrosa::app {
namespace takeover_test {

using namespace lostparty;

wire::Member member(const std::string& id, bool host, bool deck, const std::string& ip) {
  wire::Member m;
  m.Id = id;
  m.Name = id == "pc-b" ? "Bea" : id;
  m.IsHost = host;
  m.IsDj = deck;
  m.Ip = ip;
  return m;
}

TEST(DeckSeed, Table) {
  const std::string me = "pc-me";
  struct Case {
    const char* what;
    std::vector<wire::Member> list;
    std::string deck;
    deckChoice want;
  };
  const Case cases[] = {
      {"the deck stays with a member that has an address",
       {member("pc-a", true, false, "10.0.0.1"), member("pc-b", false, true, "10.0.0.2")},
       "pc-b",
       {"pc-b", "10.0.0.2",
        "the deck stays with Bea — its line is bound when it says hello from 10.0.0.2 (a minute "
        "at most)"}},
      {"a holder without an address: the deck is this PC's",
       {member("pc-a", true, false, "10.0.0.1"), member("pc-b", false, true, "")},
       "pc-b",
       {me, "", "the master Bea has no address in the members list — the deck is this PC's; they "
                "can ask for it"}},
      {"the old host held it: silently this PC's",
       {member("pc-a", true, true, "10.0.0.1")}, "pc-a", {me, "", ""}},
      {"this PC held it", {member(me, false, true, "10.0.0.3")}, me, {me, "", ""}},
      {"nobody held it", {member("pc-a", true, false, "10.0.0.1")}, "", {me, "", ""}},
  };
  for (const Case& c : cases) {
    deckChoice got = deckSeed(me, c.deck, c.list);
    EXPECT_EQ(got.id, c.want.id) << c.what;
    EXPECT_EQ(got.ip, c.want.ip) << c.what;
    EXPECT_EQ(got.note, c.want.note) << c.what;
  }
}

// With the offset kept from the old host the song plays on where it is; without one it is put
// back paused where the last state anchored it. The offset is used once.
TEST(TakeoverState, TheKeptOffsetCarriesTheSongElseItIsPaused) {
  Lost f;
  ASSERT_TRUE(f.welcomed({listed(kHostId, "Bob", "", true), listed(kMe, "Alice", "10.42.0.3")}));
  f.app->staying().noteGoodOffset(f.app->timing().liveSync(), 250);
  ASSERT_EQ(f.app->staying().keptOffset(), (std::pair<int64_t, bool>{250, true}));
  const int64_t now = f.clock.NowMs();
  wire::PlaybackState s;
  s.VideoId = "abcdefghijk";
  s.Playing = true;
  s.PosMs = 30000;
  s.AnchorMs = now + 250 - 4000;  // on the old host's clock: 4 s ago
  s.Seq = 5;
  const wire::PlaybackState carried = f.app->staying().takeoverState(now, s);
  EXPECT_TRUE(carried.Playing);
  EXPECT_EQ(carried.PosMs, 34000);
  EXPECT_EQ(carried.AnchorMs, now);
  EXPECT_EQ(carried.Seq, 1005);
  EXPECT_EQ(f.linesWith("no settled clock"), 0);

  const wire::PlaybackState paused = f.app->staying().takeoverState(now, s);
  EXPECT_FALSE(paused.Playing);
  EXPECT_EQ(paused.PosMs, 30000);
  EXPECT_EQ(paused.AnchorMs, now);
  EXPECT_EQ(paused.Seq, 1005);
  EXPECT_EQ(f.linesWith("🔁 took the party over with no settled clock from the old host — the song "
                        "is kept at 30 s, paused"),
            1);
}

TEST(Takeover, OfTwoTheOtherTakesThePartyOverInOrder) {
  Successor f;
  ASSERT_TRUE(f.inParty());
  ASSERT_TRUE(f.lost());
  f.clock.Advance(1200);
  ASSERT_TRUE(f.logs("took over \"Fun\" on "));
  EXPECT_TRUE(f.notesStarting("PARTY", "took over").back().ends_with(
      ":" + std::to_string(f.partyPort) + " (hello true, mDNS false)"));
  EXPECT_EQ(f.linesWith("host gone — this PC takes the party over"), 1);
  EXPECT_EQ(f.linesWith("the song is kept at 1 s, paused"), 1) << "no offset was settled";
  ASSERT_TRUE(eventually([&] {
    return !f.toasts().empty() && f.toasts().back() == "Host left — this PC now runs the party 🎪";
  }));
  const std::vector<std::string> want{
      "karTeardown", "myPartyName",     "djFileStart",  "Seed",          "SeedDjLine",
      "brainBox",    "inheritNet",      "SeedWall",     "Start",         "liveHostStarted",
      "netTookOver", "Stage3dResume",   "applyIncoming", "flushPendingQueue", "gamesOn"};
  ASSERT_TRUE(eventually([&] { return f.steps().size() == want.size(); }));
  EXPECT_EQ(f.steps(), want);
  const wire::Object view = f.lastParty();
  EXPECT_EQ(wire::OptInt(&view, "role", -1), 1);
  EXPECT_TRUE(f.listening());
  const wire::Object state = f.page->named("state").back();
  EXPECT_EQ(wire::OptInt(wire::OptObject(&state, "state"), "seq", -1), 1009);
}

// Three in the party and the successor never answers: tries 2 to 6, the last call, then home.
TEST(Takeover, ASilentSuccessorIsTriedSixTimesThenThePartyEnds) {
  Lost f;
  Restore<int> port{seamPartyPort, testing::deadPort()};
  ASSERT_TRUE(f.welcomed({listed(kHostId, "Bob", "", true), listed(kMe, "Alice", "10.42.0.3"),
                          listed("pc-00000000000000a0", "Bea", "127.0.0.1")}));
  f.verdicts = {1, 1, 0, 0};
  ASSERT_TRUE(f.lost());
  ASSERT_TRUE(f.stepUntil([&] { return f.linesWith("left: ") > 0; }));
  for (int i = 2; i <= 6; i++)
    EXPECT_EQ(f.linesWith("host gone — dialling the successor Bea at 127.0.0.1 (try " +
                          std::to_string(i) + " of 6)"),
              1)
        << i;
  EXPECT_EQ(f.linesWith("(try 7 of 6)"), 0);
  EXPECT_EQ(f.linesWith("dialling the host this PC lost, a last time at 127.0.0.1"), 1);
  EXPECT_EQ(f.linesWith("left: the party ended (no answer from Bea)"), 1);
  EXPECT_EQ(f.toasts().back(), "The party ended.");
}

TEST(Takeover, APortTakenOnThisPcFailsTheTakeOver) {
  Successor f;
  // Something else holds the party port on every address.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(f.partyPort));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_TRUE(f.inParty());
  ASSERT_TRUE(f.lost());
  f.clock.Advance(1200);
  ASSERT_TRUE(f.logs("left: could not take over the party"));
  close(fd);
  EXPECT_EQ(f.linesWith("takeover failed: port " + std::to_string(f.partyPort) +
                        " is busy on this PC"),
            1);
  const std::vector<std::string> toasts = f.toasts();
  ASSERT_GE(toasts.size(), 2u);
  EXPECT_TRUE(toasts[toasts.size() - 2].starts_with("Could not open port " +
                                                    std::to_string(f.partyPort)));
  EXPECT_EQ(toasts.back(), "Could not take over the party.");
}

// The person leaves while the take-over waits for the karaoke side, or just after it switched
// to host: no host, port or announcement stays behind.
TEST(Takeover, LeavingDuringTheTakeOverStandsItDown) {
  for (const char* at : {"karTeardown", "liveHostStarted"}) {
    Successor f;
    ASSERT_TRUE(f.lostAndHeld(at)) << at;
    f.app->leaveParty("the person left");
    f.release();
    ASSERT_TRUE(f.logs("host gone — the take-over stands down")) << at;
    EXPECT_FALSE(f.listening()) << at;
    // A stopped advertiser lets its port go once its reader has woken to the close.
    EXPECT_TRUE(eventually([&] { return !f.announcing(); })) << at;
    EXPECT_EQ(f.linesWith("took over \""), 0) << at;
    EXPECT_EQ(f.role(), 0) << at;
  }
}

// Two ends of the ladder at once build one host, which stays.
TEST(Takeover, TwoLadderEndsAtOnceMakeOneHost) {
  Successor f;
  ASSERT_TRUE(f.lostAndHeld());
  std::thread second([&] { f.app->staying().electOrDial(); });
  second.join();
  f.release();
  ASSERT_TRUE(f.logs("took over \"Fun\""));
  Lost::settle();
  EXPECT_EQ(f.linesWith("host gone — this PC takes the party over"), 1);
  EXPECT_EQ(f.linesWith("Could not open port"), 0) << f.dump();
  EXPECT_TRUE(f.listening());
  EXPECT_EQ(f.role(), 1);
}

// A redial welcomed while the take-over waits: it stands down, and once that line is lost in
// turn the party is taken over after all.
TEST(Takeover, ALineWelcomedMeanwhileStandsTheTakeOverDownUntilItIsLost) {
  Successor f;
  ASSERT_TRUE(f.lostAndHeld());
  volumetest::ScriptedHost den;
  f.app->staying().redialLater(0, "127.0.0.1", den.port(), "the party again");
  ASSERT_TRUE(den.accept());
  den.write(denWelcome());
  ASSERT_TRUE(f.logs("welcome to \"Den\""));
  f.release();
  ASSERT_TRUE(f.logs("host gone — the take-over stands down"));
  EXPECT_FALSE(f.listening());
  EXPECT_TRUE(f.denLost(den)) << f.dump();
  EXPECT_TRUE(f.listening());
}

}  // namespace takeover_test
}  // namespace palimbrosa::app

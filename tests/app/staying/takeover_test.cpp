// When the host is gone for good: who keeps the deck, the song carried onto this PC's clock, the
// successor's tries, the take-over and its failures, and a take-over that must stand down.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "app/timing/timing.h"
#include "phone.h"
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

  // A start still ahead on a clock this PC cannot read is no lead on its own: paused from now.
  s.AnchorMs = now + 5000;
  const wire::PlaybackState due = f.app->staying().takeoverState(now, s);
  EXPECT_FALSE(due.Playing);
  EXPECT_EQ(due.PosMs, 30000);
  EXPECT_EQ(due.AnchorMs, now);
}

// The old host's last state and pongs may hold any 64-bit number. What would run past the range
// is refused on NET and the song kept paused where it stood, or, when even that cannot be given
// a new sequence number, the new host starts with no song; a far clock that adds up still
// carries the song playing.
TEST(TakeoverState, TheOldHostsNumbersThatRunPastTheRangeAreRefused) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kFar = int64_t{1} << 62;
  Lost f;
  ASSERT_TRUE(f.welcomed({listed(kHostId, "Bob", "", true), listed(kMe, "Alice", "10.42.0.3")}));
  const int64_t now = f.clock.NowMs();
  const std::string songRefused = "🔁 refused to carry the song onto this PC's clock: ";
  const std::string tooFar = " runs past the numbers the phones count exactly (9007199254740991)";
  const std::string noSong = " — the new host starts with no song";
  enum class Then { Plays, Paused, NoSong };
  struct Case {
    const char* what;
    std::optional<int64_t> offset;  // none: no settled clock
    int64_t pos, anchor, seq;
    Then then;
    std::string net;  // the refusal line; empty: none
    bool unsettled;   // the no-settled-clock line
  };
  const Case cases[] = {
      {"a pong 2^62 ahead, an anchor at the bottom of the range", kFar, 30000, kMin, 5,
       Then::Paused,
       songRefused + "the anchor -9223372036854775808 less the old clock's time " +
           std::to_string(now + kFar) +
           " runs past the 64-bit range — the song is kept at 30 s, paused",
       false},
      {"a pong 2^62 behind, an anchor at the top", -kFar, 30000, kMax, 5, Then::Paused,
       songRefused + "the anchor 9223372036854775807 less the old clock's time " +
           std::to_string(now - kFar) +
           " runs past the 64-bit range — the song is kept at 30 s, paused",
       false},
      {"a pong 2^62 ahead, a position at the top played on", kFar, kMax, now + kFar - 4000, 5,
       Then::Paused,
       songRefused + "the position 9223372036854775807 plus the 4000 ms played since its anchor "
                     "runs past the 64-bit range — the song is kept at 9223372036854775 s, paused",
       false},
      {"a pong 2^62 ahead and a song 4 s in on that clock", kFar, 30000, now + kFar - 4000, 5,
       Then::Plays, "", false},
      {"an offset that does not fit on this PC's clock", kMax, 30000, 1, 5, Then::Paused,
       "🔁 refused the old host's clock offset of 9223372036854775807 ms: on this PC's clock (" +
           std::to_string(now) +
           " ms) it runs past the 64-bit range — taken over as with no settled clock",
       true},
      {"a pong 2^62 ahead, no room for the sequence number", kFar, 30000, now + kFar - 4000, kMax,
       Then::NoSong,
       "🔁 refused to carry the song over: the sequence number 9223372036854775807 plus 1000" +
           tooFar + noSong,
       false},
      {"no settled clock, a position at the top and an anchor at the bottom", std::nullopt, kMax,
       kMin, 5, Then::Paused, "", true},
      {"no settled clock, no room for the sequence number", std::nullopt, 30000, 1, kMax,
       Then::NoSong,
       "🔁 refused to carry the song over: the sequence number 9223372036854775807 plus 1000" +
           tooFar + noSong,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.offset) f.app->staying().noteGoodOffset(f.app->timing().liveSync(), *c.offset);
    ASSERT_EQ(f.app->staying().keptOffset().second, c.offset.has_value());
    const size_t netWas = f.notesStarting("NET", "🔁 refused").size();
    const int unsettledWas = f.linesWith("with no settled clock from the old host");
    wire::PlaybackState s;
    s.VideoId = "abcdefghijk";
    s.Playing = true;
    s.PosMs = c.pos;
    s.AnchorMs = c.anchor;
    s.Seq = c.seq;
    const wire::PlaybackState got = f.app->staying().takeoverState(now, s);
    switch (c.then) {
      case Then::Plays:
        EXPECT_TRUE(got.Playing);
        EXPECT_EQ(got.PosMs, 34000);
        EXPECT_EQ(got.AnchorMs, now);
        EXPECT_EQ(got.Seq, c.seq + 1000);
        break;
      case Then::Paused:
        EXPECT_FALSE(got.Playing);
        EXPECT_EQ(got.VideoId, "abcdefghijk");
        EXPECT_EQ(got.PosMs, c.pos);
        EXPECT_EQ(got.AnchorMs, now);
        EXPECT_EQ(got.Seq, c.seq + 1000);
        break;
      case Then::NoSong:
        EXPECT_EQ(got, wire::EmptyState());
        break;
    }
    const std::vector<std::string> net = f.notesStarting("NET", "🔁 refused");
    const std::vector<std::string> added(net.begin() + static_cast<std::ptrdiff_t>(netWas),
                                         net.end());
    EXPECT_EQ(added, c.net.empty() ? std::vector<std::string>{} : std::vector{c.net});
    EXPECT_EQ(f.linesWith("with no settled clock from the old host") - unsettledWas,
              c.unsettled ? 1 : 0);
  }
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

// A newcomer refused a wall under the lock is shown the standing one: this PC, ph-b and ph-c
// in a row, by ph-b.
void newcomerIsShownTheWall(Successor& f, party::Host& h) {
  h.SetMasterLocked(true);
  testing::Phone newcomer(f.partyPort, "ph-new", "Nia");
  ASSERT_TRUE(newcomer.next("welcome"));
  newcomer.say({{"type", "cmd_merge"}, {"on", true}, {"ids", wire::List{"ph-new", kMe}}});
  ASSERT_TRUE(newcomer.next("deny"));
  const std::optional<wire::Object> standing = newcomer.next("merge");
  ASSERT_TRUE(standing);
  EXPECT_EQ(wire::Encode(*standing), R"({"by":"ph-b","gx":[0,1,2],"gy":[0,0,0],"ids":[")" +
                                         std::string(kMe) +
                                         R"(","ph-b","ph-c"],"on":true,"seam":24,"type":"merge"})");
}

// This PC stood in a wall of three raised by another panel: the new host adopts it before it
// listens, so a newcomer refused under the lock is shown that wall, as a row, by its raiser.
TEST(Takeover, TheWallThisPcStoodInIsHandedToTheNewHost) {
  Successor f;
  Restore<std::function<wallNow(App&)>> wall{
      seamWallOfThisPc, [](App&) {
        return wallNow{true, {kMe, "ph-b", "ph-c"}, "ph-b", 0, true};
      }};
  ASSERT_TRUE(f.inParty());
  ASSERT_TRUE(f.lost());
  f.clock.Advance(1200);
  ASSERT_TRUE(f.logs("took over \"Fun\" on ")) << f.dump();
  const std::vector<std::string> want{
      "karTeardown",     "myPartyName",   "djFileStart",       "Seed",
      "SeedDjLine",      "brainBox",      "inheritNet",        "SeedWall",
      "SeedWallVisuals", "Start",         "liveHostStarted",   "netTookOver",
      "Stage3dResume",   "applyIncoming", "flushPendingQueue", "gamesOn"};
  ASSERT_TRUE(eventually([&] { return f.steps().size() == want.size(); }));
  EXPECT_EQ(f.steps(), want) << "the wall still stands: nothing to forget";

  const std::shared_ptr<party::Host> h = f.app->netOutNow().host;
  ASSERT_TRUE(h);
  newcomerIsShownTheWall(f, *h);
}

// The same with this PC's own wall record: the other panels come back to the new host one at a
// time, and the wall stands on this PC and on the new host through every member list.
TEST(Takeover, TheHandedOverWallOutlastsThePanelsComingBack) {
  Successor f;
  ASSERT_TRUE(f.inParty());
  f.app->OnMergeSet(true, {kMe, "ph-b", "ph-c"}, {}, {}, 24, "ph-b", false, 50);
  ASSERT_TRUE(f.lost());
  f.clock.Advance(1200);
  ASSERT_TRUE(f.logs("took over \"Fun\" on ")) << f.dump();
  const std::shared_ptr<party::Host> h = f.app->netOutNow().host;
  ASSERT_TRUE(h);
  auto wallOn = [&] {
    const std::vector<wire::Object> walls = f.page->named("wall");
    return !walls.empty() && wire::OptBool(&walls.back(), "on", false);
  };
  std::vector<std::unique_ptr<testing::Phone>> back;
  for (const char* id : {"ph-b", "ph-c"}) {
    back.push_back(std::make_unique<testing::Phone>(f.partyPort, id, id, wire::Object{{"wl", 1}}));
    ASSERT_TRUE(back.back()->next("welcome")) << id;
    ASSERT_TRUE(eventually([&] { return f.app->memberName(id) == id; })) << id;
    EXPECT_TRUE(wallOn()) << id;
  }
  f.clock.Advance(60000);
  Lost::settle();
  EXPECT_TRUE(wallOn());
  EXPECT_EQ(f.linesWith("left the party — a wall needs all its panels"), 0) << f.dump();

  newcomerIsShownTheWall(f, *h);
}

// The lost host stood in the wall: the wall cannot stand, on this PC nor on the new host, and
// comes down as the take-over ends rather than at the first line back.
TEST(Takeover, AWallTheLostHostStoodInComesDownAtOnce) {
  Successor f;
  ASSERT_TRUE(f.inParty());
  f.app->OnMergeSet(true, {kMe, kHostId, "ph-c"}, {}, {}, 24, kHostId, false, 50);
  ASSERT_TRUE(f.lost());
  f.clock.Advance(1200);
  ASSERT_TRUE(f.logs("took over \"Fun\" on ")) << f.dump();
  EXPECT_TRUE(f.logs("🧲 pc-00000 left the party — a wall needs all its panels")) << f.dump();
  const std::shared_ptr<party::Host> h = f.app->netOutNow().host;
  ASSERT_TRUE(h);
  // A host that still kept the wall would take this PC's own trim.
  h->HostWallCal(kMe, 5, 5, 100);
  EXPECT_EQ(f.linesWith("🎯"), 0);
}

// The last state of a host that is gone held numbers at the ends of the range: the take-over
// still happens, and what the new host sends every device is a state it could number.
TEST(Takeover, AStateAtTheEndsOfTheRangeIsTakenOverWithoutIt) {
  Successor f;
  ASSERT_TRUE(
      f.welcomed({listed(kHostId, "Bob", "10.42.0.1", true), listed(kMe, "Alice", "10.42.0.3")},
                 wire::Object{{"videoId", "abcdefghijk"},
                              {"title", "Song"},
                              {"playing", true},
                              {"posMs", std::numeric_limits<int64_t>::max()},
                              {"anchorMs", std::numeric_limits<int64_t>::min()},
                              {"seq", std::numeric_limits<int64_t>::max()}}));
  ASSERT_TRUE(f.lost());
  f.clock.Advance(1200);
  ASSERT_TRUE(f.logs("took over \"Fun\" on ")) << f.dump();
  EXPECT_EQ(f.notesStarting("NET", "🔁 refused"),
            std::vector<std::string>{"🔁 refused to carry the song over: the sequence number "
                                     "9223372036854775807 plus 1000 runs past the numbers the "
                                     "phones count exactly (9007199254740991) — "
                                     "the new host starts with no song"});
  const std::shared_ptr<party::Host> h = f.app->netOutNow().host;
  ASSERT_TRUE(h);
  EXPECT_EQ(h->State(), wire::EmptyState());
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

/*
 * Drives a hub without a network or a screen: messages go in through OnMessage and rosters through
 * OnRoster, and what the hub sends or reports is read back from two recording outlets. The fixture
 * builds the hub and attaches both outlets but does not start it. A test therefore calls
 * started(), which wipes what the start produced, or calls Start itself when that output is what
 * it checks. HubProbe places tables directly and reads inner state. Times are plain millisecond
 * numbers passed with each call, so limits can be hit exactly. The first tests exercise Time and
 * tooSoon without any hub.
 */
#include "games/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "games/roster.h"
#include "hub_probe.h"
#include "scripted_rand.h"
#include "wire/codec.h"

namespace palimbrosa::games {

namespace hub_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Targets = std::optional<std::vector<std::string>>;

// An absent `to` means everyone, which is not the same as a list that is present but empty.
struct Sent {
  Targets to;
  wire::Object g;
};

class RecordingNet : public Net {
 public:
  int64_t Now() override { return 0; }
  void Send(const Targets& to, const wire::Object& g) override {
    // Throwing comes before the push, so a failed send leaves no trace in `sent`.
    if (!failure.empty()) throw std::runtime_error(failure);
    sent.push_back({to, g});
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> k;
    for (const Sent& s : sent)
      k.push_back(wire::OptString(&s.g, "k", ""));
    return k;
  }
  std::vector<Sent> sent;
  std::string failure;  // Send throws it when set
};

constexpr const char* kMe = "pc-me";

class HubTest : public ::testing::Test {
 protected:
  // The last argument makes this a hub for every game; the poker test builds a second one with
  // false to see poker drop out of the offer.
  HubTest()
      : hub(NewHub(kMe, "Me", std::make_unique<testing::ScriptedRand>(std::vector{7}), true)) {
    hub->Attach(&net, &ui);
  }
  // Active, the log and the outlets' books emptied.
  void started() {
    // A first start alone produces one hello, one record and one change, so without the clearing
    // below the counts in every test using this would be off by one.
    hub->Start(true);
    net.sent.clear();
    ui.records.clear();
    ui.changes = 0;
  }
  void hello(const std::string& from, int64_t now, wire::Object extra = {}) {
    wire::Object g{{"k", "hi"}, {"gv", 1}, {"nm", from + "-name"}, {"sb", 1}};
    // Extras are written over the defaults, so {{"sb", 0}} replaces the 1 set above instead of
    // adding a second key.
    for (auto& [k, v] : extra)
      g[k] = v;
    hub->OnMessage(from, g, now);
  }
  std::vector<std::string> playerIds() const { return hub->Players().first; }
  // Only builds the table; the hub knows nothing of it until HubProbe::put hands it over.
  Table hosted(const std::string& id) {
    Table t = newTable(id, "chess");
    t.Host = kMe;
    t.HostName = "Me";
    return t;
  }

  RecordingNet net;
  RecordingUI ui;
  // Declared last so that it is destroyed first, while the outlets it was given pointers to still
  // exist.
  std::unique_ptr<Hub> hub;
};

TEST(GameTime, AbsorbsPartyClockJumpsOfOneAndAHalfSecondsOrMore) {
  struct Case {
    int64_t second;  // the offset read after 0
    // With the offset going from 0 to 1500, a skew of -1500 cancels it: 1000 + 1500 - 1500 = 1000,
    // and 1500 is owed. At 1499 there is no skew, and game time simply moves to 2499.
    int64_t skew, owed;
  } cases[] = {{1499, 0, 0}, {-1499, 0, 0}, {1500, -1500, 1500}, {-1500, 1500, -1500}};
  for (const Case& c : cases) {
    Time t;
    EXPECT_EQ(t.Now(1000, 0, true), 1000);
    const int64_t after = t.Now(1000, c.second, true);
    EXPECT_EQ(t.Skew(), c.skew) << c.second;
    EXPECT_EQ(t.Owed(), c.owed) << c.second;
    // Game time stays where it was across an absorbed jump, and follows a small one.
    EXPECT_EQ(after, c.skew == 0 ? 1000 + c.second : 1000) << c.second;
  }
}

TEST(GameTime, AFirstReadingIsNeverAJump) {
  Time t;
  EXPECT_EQ(t.Now(10, 90000, true), 90010);
  EXPECT_EQ(t.Skew(), 0);
  EXPECT_EQ(t.TakeOwed(), 0);
  // The offset grows from 90000 to 92000, a jump of 2000 that is absorbed and owed. TakeOwed hands
  // the amount over once and leaves zero behind.
  t.Now(10, 92000, true);
  EXPECT_EQ(t.TakeOwed(), 2000);
  EXPECT_EQ(t.Owed(), 0);
  t.Reset();
  EXPECT_EQ(t.Now(10, 0, true), 10);  // read afresh after a reset: no jump from 92000
}

TEST(RateMemo, FourInTenSecondsThenQuiet) {
  memo m;
  struct Step {
    int64_t now;
    bool tooSoon;
  } steps[] = {{0, false}, {1, false}, {2, false}, {3, false}, {4, true}, {10000, false}};
  // The fifth call, at 4, is refused. At 10000 the call made at 0 is exactly ten seconds old and
  // no longer counts. That call passes only because the refused one was not recorded: 1, 2 and 3
  // leave one place of four.
  for (const Step& s : steps)
    EXPECT_EQ(tooSoon(m, "pc-a", s.now, 10000, 4), s.tooSoon) << s.now;
}

TEST(RateMemo, AClockGoneBackIsNeverTooSoonAndIsRecorded) {
  memo m;
  for (int64_t t : {100, 101, 102, 103})
    tooSoon(m, "pc-a", t, 10000, 4);
  // 50 lies before every recorded time, so no age can be worked out from it. The call passes, and
  // the oldest entry, 100, makes way to keep the list at four.
  EXPECT_FALSE(tooSoon(m, "pc-a", 50, 10000, 4));
  EXPECT_THAT(m["pc-a"], ElementsAre(101, 102, 103, 50));
}

TEST(RateMemo, ASixtyFifthKeyEmptiesTheMemo) {
  memo m;
  for (int i = 0; i < 64; ++i)
    tooSoon(m, "pc-" + std::to_string(i), 0, 10000, 4);
  ASSERT_EQ(m.size(), 64u);
  tooSoon(m, "pc-0", 1, 10000, 4);  // a known key keeps them all
  EXPECT_EQ(m.size(), 64u);
  // The limit is on keys, not calls: a new key arriving at a full memo of 64 clears it and is then
  // stored alone, so the earlier senders start counting afresh.
  tooSoon(m, "pc-new", 2, 10000, 4);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains("pc-new"));
}

TEST_F(HubTest, StartingTwiceSaysHelloTwiceAndTellsOfTheNewLine) {
  hub->Start(true);
  hub->Start(true);
  ASSERT_THAT(net.kinds(), ElementsAre("hi", "hi"));
  EXPECT_FALSE(net.sent[0].to.has_value());  // to everyone
  EXPECT_EQ(wire::Encode(net.sent[0].g), R"({"gv":1,"k":"hi","lv":1,"nm":"Me","sb":1})");
  EXPECT_THAT(ui.records, ElementsAre("🎲 games on (0 table(s) known)",
                                      "🎲 games back on a new line (0 table(s) known)"));
  EXPECT_EQ(ui.changes, 2);
}

TEST_F(HubTest, StartingWithoutGameLinesSaysWhyAndChangesNothing) {
  hub->Start(false);
  EXPECT_THAT(ui.records, ElementsAre("🎲 games off in this party: its host does not carry game "
                                      "messages (the host needs Palimbrosa 7)"));
  EXPECT_EQ(ui.changes, 0);
  EXPECT_FALSE(hub->Active());
  // The hub is not active, so even a well-formed hello gets no reply.
  hello("pc-a", 0);
  EXPECT_THAT(net.sent, IsEmpty());
}

// Only t1, hosted here, is announced as closed; the mirror t2 is dropped without a message because
// its host is another device. The id made before the stop ends in 1 and the one after it in 2, so
// a restart does not hand out the same number again.
TEST_F(HubTest, StopClosesHostedTablesAndTheTableCounterRunsOn) {
  started();
  const std::string first = HubProbe::newID(*hub);
  HubProbe::put(*hub, hosted("t1"));
  Table mirror = newTable("t2", "chess");
  mirror.Host = "pc-h";
  HubProbe::put(*hub, std::move(mirror));
  hub->Stop();
  ASSERT_EQ(net.sent.size(), 1u);
  EXPECT_EQ(wire::Encode(net.sent[0].g), R"({"k":"x","tb":"t1","why":"left"})");
  EXPECT_FALSE(hub->HasTables());
  EXPECT_THAT(playerIds(), IsEmpty());
  EXPECT_EQ(first.back(), '1');
  EXPECT_EQ(HubProbe::newID(*hub).back(), '2');
}

TEST_F(HubTest, APlayerLeftOutOfTheRosterIsForgottenUntilItSaysHelloAgain) {
  started();
  hello("pc-a", 0, {{"lv", 7}});
  ASSERT_THAT(playerIds(), ElementsAre(kMe, "pc-a"));
  ASSERT_EQ(hub->LevelOf("pc-a"), 7);

  hub->OnRoster({kMe}, {"Me"}, 1);
  EXPECT_THAT(playerIds(), ElementsAre(kMe));
  EXPECT_EQ(hub->LevelOf("pc-a"), 0);

  // Being back in the roster does not restore the player. knowPlayer does, because the id is in
  // the roster, and the name then comes from the roster: "Ann", not "pc-a-name". An id in no
  // roster is refused.
  hub->OnRoster({kMe, "pc-a"}, {"Me", "Ann"}, 2);
  EXPECT_THAT(playerIds(), ElementsAre(kMe));  // in the party, not yet a player
  EXPECT_TRUE(hub->knowPlayer("pc-a"));
  EXPECT_THAT(playerIds(), ElementsAre(kMe, "pc-a"));
  EXPECT_EQ(hub->Players().second["pc-a"], "Ann");
  EXPECT_THAT(ui.records, ElementsAre("🎲 pc-a asked for a table before its hello reached this "
                                      "phone: taken as a player"));
  EXPECT_FALSE(hub->knowPlayer("pc-stranger"));
}

TEST_F(HubTest, ARepeatedRosterIdKeepsItsFirstPlaceAndItsLaterName) {
  started();
  hello("pc-a", 0);
  hello("pc-b", 0);
  // pc-a stands at positions 0 and 2: the order keeps the first, the name comes from the second.
  hub->OnRoster({"pc-a", "pc-b", "pc-a", kMe}, {"First", "Bee", "Later", "Me"}, 1);
  EXPECT_THAT(HubProbe::roster(*hub).snapshot(), ElementsAre("pc-a", "pc-b", kMe));
  EXPECT_EQ(HubProbe::roster(*hub).get("pc-a"), "Later");
  EXPECT_EQ(hub->Players().second["pc-a"], "Later");
}

TEST_F(HubTest, AMirrorsMissingHostKeepsTheTimeItWasFirstMissed) {
  started();
  Table mirror = newTable("t2", "chess");
  mirror.Host = "pc-h";
  HubProbe::put(*hub, std::move(mirror));
  hub->OnRoster({kMe}, {"Me"}, 100);
  // The second roster without pc-h must not move the time from 100 to 200, or repeated rosters
  // would keep putting off whatever is measured from it. Zero stands for a host that is present.
  hub->OnRoster({kMe}, {"Me"}, 200);
  EXPECT_EQ(HubProbe::table(*hub, "t2")->hostGoneSince, 100);
  EXPECT_TRUE(hub->WantsTick());
  hub->OnRoster({kMe, "pc-h"}, {"Me", "Host"}, 300);
  EXPECT_EQ(HubProbe::table(*hub, "t2")->hostGoneSince, 0);
  EXPECT_FALSE(hub->WantsTick());
}

TEST_F(HubTest, LevelsOfTheEmptyIdThisDeviceBotsAndStrangers) {
  started();
  EXPECT_EQ(hub->LevelOf(""), 0);
  EXPECT_EQ(hub->LevelOf(kMe), 1);
  // The id has the form of a bot's, but no bot bears it, so it has no level.
  EXPECT_EQ(hub->LevelOf("~nobody"), 0);
  EXPECT_EQ(hub->LevelOf(ZeboBot().ID), 11);
}

TEST_F(HubTest, PokerIsOfferedOnlyToAHubForEveryGame) {
  EXPECT_THAT(hub->Offered(), ElementsAre("chess", "poker", "dominoes", "rummy"));
  auto some = NewHub(kMe, "Me", std::make_unique<testing::ScriptedRand>(std::vector{1}), false);
  EXPECT_THAT(some->Offered(), ElementsAre("chess", "dominoes", "rummy"));
  EXPECT_FALSE(some->Offers("go"));
}

// ---- the game messages ----

TEST_F(HubTest, OnlyAPlausibleSenderIsHeard) {
  const std::string astral = "\U0001F600";  // two units, four bytes
  std::string astral32;
  for (int i = 0; i < 32; ++i)
    astral32 += astral;
  std::string euro64;
  for (int i = 0; i < 64; ++i)
    euro64 += "€";  // three bytes, one unit
  // The length limit is 64 UTF-16 units, not bytes: 64 euro signs take 192 bytes and 32 astral
  // characters 128, and both are heard.
  struct Case {
    std::string from;
    wire::Object g;
    bool answered;
  } cases[] = {
      {std::string(64, 'a'), {{"k", "hi"}}, true},
      {euro64, {{"k", "hi"}}, true},
      {astral32, {{"k", "hi"}}, true},
      {astral32 + "a", {{"k", "hi"}}, false},  // 65 units in 129 bytes
      {std::string(65, 'a'), {{"k", "hi"}}, false},
      {std::string(257, 'a'), {{"k", "hi"}}, false},
      {"~x", {{"k", "hi"}}, false},
      {"~", {{"k", "hi"}}, true},  // one character is no bot's id
      {kMe, {{"k", "hi"}}, false},
      {"pc-a", {{"k", 1}}, false},
      {"pc-a", {{"k", "HI"}}, false},
      {"", {{"k", "hi"}}, false},
  };
  for (const Case& c : cases) {
    // Runs again for each case to empty the log. Each sender that should be answered appears only
    // once, so the limit on repeated hellos does not interfere.
    started();
    hub->OnMessage(c.from, c.g, 0);
    EXPECT_EQ(!net.sent.empty(), c.answered) << c.from.substr(0, 20) << " " << wire::Encode(c.g);
  }
}

// The reply goes to the sender alone, greeting first and then the hosted table. The "r" in the
// greeting marks it as an answer, which keeps two hubs from greeting each other endlessly.
TEST_F(HubTest, AHelloIsAnsweredWithThisDevicesOwnAndTheTablesHostedHere) {
  started();
  HubProbe::put(*hub, hosted("t1"));
  hello("pc-a", 0);
  ASSERT_THAT(net.kinds(), ElementsAre("hi", "tb"));
  EXPECT_EQ(net.sent[0].to, Targets(std::vector<std::string>{"pc-a"}));
  EXPECT_EQ(wire::Encode(net.sent[0].g), R"({"gv":1,"k":"hi","lv":1,"nm":"Me","r":1,"sb":1})");
  EXPECT_EQ(wire::Encode(net.sent[1].g),
            R"({"k":"tb","t":{"gm":"chess","h":"pc-me","hn":"Me","id":"t1","o":{},"rv":0,)"
            R"("s":[null,null],"st":0,"w":0}})");
  EXPECT_EQ(ui.changes, 1);  // a new player
}

TEST_F(HubTest, AFifthHelloInTenSecondsGetsNothing) {
  started();
  HubProbe::put(*hub, hosted("t1"));
  for (int64_t t = 0; t < 4; ++t)
    hello("pc-a", t);
  // Four hellos, each answered with a greeting and one table, make eight messages.
  EXPECT_EQ(net.sent.size(), 8u);
  net.sent.clear();
  hello("pc-a", 4);
  EXPECT_THAT(net.sent, IsEmpty());
  hello("pc-a", 10000);
  EXPECT_THAT(net.kinds(), ElementsAre("hi", "tb"));
}

TEST_F(HubTest, AnAnswerIsNeverAnsweredAndTheBoardIsAskedOfTheFirstThatShares) {
  started();
  hello("pc-a", 0, {{"r", 1}, {"sb", 0}});
  EXPECT_THAT(net.sent, IsEmpty());
  hello("pc-b", 1, {{"r", 1}, {"sb", 1}});
  // pc-a does not share its board and is passed over, pc-b is asked, and pc-c, which shares too,
  // comes after the question has been put.
  hello("pc-c", 2, {{"r", 1}, {"sb", 1}});
  ASSERT_THAT(net.kinds(), ElementsAre("sbq"));
  EXPECT_EQ(net.sent[0].to, Targets(std::vector<std::string>{"pc-b"}));
  EXPECT_EQ(wire::Encode(net.sent[0].g), R"({"k":"sbq"})");
}

TEST_F(HubTest, ALevelIsTakenFromPlayersAndRosterMembersOnly) {
  // Levels are held to the range 0 to 12, so 40 becomes 12 and -3 becomes 0, and a number written
  // as text is read as well. A sender that is neither player nor roster member stays at 0.
  struct Case {
    bool player, inRoster;
    wire::Value lv;
    int want;
  } cases[] = {
      {false, false, 5, 0},  {true, false, 5, 5},  {false, true, 5, 5},
      {true, false, 40, 12}, {true, false, -3, 0}, {true, false, "9", 9},
  };
  for (const Case& c : cases) {
    // Forgets the players, so that pc-a does not carry over from the case before.
    hub->Stop();
    started();
    if (c.player) hello("pc-a", 0);
    if (c.inRoster) hub->OnRoster({kMe, "pc-a"}, {"Me", "Ann"}, 0);
    hub->OnMessage("pc-a", {{"k", "lv"}, {"lv", c.lv}}, 1);
    EXPECT_EQ(hub->LevelOf("pc-a"), c.want)
        << c.player << c.inRoster << wire::Encode({{"v", c.lv}});
  }
}

TEST_F(HubTest, AFailingMessageIsWrittenDownOnceInTenSecondsAndTheHubGoesOn) {
  started();
  net.failure = "the line broke";
  // The failure arises while the hello is being answered, and the hub catches it inside OnMessage.
  // The one at 25000 falls within ten seconds of the first record and is left out; the one at
  // 30000 is exactly ten seconds later and is written.
  hello("pc-a", 20000);
  hello("pc-a", 25000);
  hello("pc-a", 30000);
  EXPECT_THAT(ui.records,
              ElementsAre("🎲 a game message from pc-a was not understood: the line broke",
                          "🎲 a game message from pc-a was not understood: the line broke"));
  net.failure.clear();
  hello("pc-b", 30001);
  EXPECT_THAT(net.kinds(), ElementsAre("hi"));
}

}  // namespace hub_test
}  // namespace palimbrosa::games

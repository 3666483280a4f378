// Invitations and ladder challenges: what the invited person is shown and when, how long an
// invitation stands, who can be invited, which challenges open and what a challenge table is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "games/hub.h"
#include "games/ladder.h"
#include "games/roster.h"
#include "hub_probe.h"
#include "party_hubs.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace invites_test {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// a(), b() and c() are the hubs of pc-a, pc-b and pc-c, and ui(1) is what b's user sees. Messages
// wait until flush(), so a test must flush before it looks at another hub's state.
class Invites : public Party {
 protected:
  // The host invites b to its table at the game time given.
  void inviteB(Hub& host, const std::string& table, int64_t at) {
    // The clock stays at this time after the call, and a smaller value sets it back.
    now = at;
    host.Invite(table, "pc-b");
    flush();
  }
  std::string shown(const std::string& table, const std::string& by) const {
    // The game is fixed, so this matches only invitations to rummy tables.
    return table + ":" + by + ":rummy";
  }
};

TEST_F(Invites, ASecondTableWaitsWhileTheFirstStandsAndTheSameTableIsShownOncePer20Seconds) {
  const std::string t1 = a().OpenTable("rummy", nullptr);
  const std::string t2 = c().OpenTable("rummy", nullptr);
  flush();
  inviteB(a(), t1, 1000);
  // The invitation to t1 is three seconds old and still stands, so the one to t2 is neither shown
  // nor put in its place.
  inviteB(c(), t2, 4000);
  EXPECT_THAT(ui(1).invites, ElementsAre(shown(t1, "Ann")));
  EXPECT_EQ(b().Invitation(), t1);
  EXPECT_EQ(b().InvitedBy(), "Ann");
  EXPECT_EQ(b().InvitedGame(), "rummy");

  // The same table after 10 s is not shown again, but its invitation's age starts over.
  inviteB(a(), t1, 11000);
  EXPECT_EQ(ui(1).invites.size(), 1u);
  // This is 120001 ms after the first invitation but only 110001 ms after the repeat at 11000, so
  // it still stands.
  now = 1000 + 120001;
  EXPECT_EQ(b().Invitation(), t1);
  inviteB(a(), t1, 20999);
  EXPECT_EQ(ui(1).invites.size(), 1u);
  // The 20 seconds run from the last time the invitation was shown, at 1000, and not from the
  // silent repeats. At 20999 one millisecond is missing; at 21000 it is shown again.
  inviteB(a(), t1, 21000);
  EXPECT_THAT(ui(1).invites, ElementsAre(shown(t1, "Ann"), shown(t1, "Ann")));

  // Valid 120 000 ms after it arrived, gone a millisecond later.
  now = 21000 + 120000;
  EXPECT_EQ(b().Invitation(), t1);
  EXPECT_EQ(b().Signal(), 3);
  // No message arrives in between: moving the clock is enough, and the getters and the signal all
  // stop reporting the invitation.
  now += 1;
  EXPECT_EQ(b().Invitation(), "");
  EXPECT_EQ(b().InvitedBy(), "");
  EXPECT_EQ(b().Signal(), 0);
}

TEST_F(Invites, AnInvitationThatArrivedAtGameTimeZeroLapsesAsAnyOther) {
  const std::string t1 = a().OpenTable("rummy", nullptr);
  flush();
  // An arrival time of 0 must count as a real time and not as "no invitation", or this one would
  // be missing from the start or would not run out.
  inviteB(a(), t1, 0);
  EXPECT_THAT(ui(1).invites, ElementsAre(shown(t1, "Ann")));
  now = 120000;
  EXPECT_EQ(b().Invitation(), t1);
  now = 120001;
  EXPECT_EQ(b().Invitation(), "");
  EXPECT_EQ(b().Signal(), 0);
}

TEST_F(Invites, AnInvitationStandsOnlyWhileTheTableCanTakeThisDeviceAndItIsAtNoOtherTable) {
  // `then` runs once b holds the invitation; it is given the table b was invited to and the one
  // that c opened.
  struct Case {
    const char* what;
    const char* game;
    std::function<void(Invites&, const std::string& invited, const std::string& other)> then;
    bool stands;
  } cases[] = {
      {"people take every seat", "chess",
       [](Invites& p, const std::string& t, const std::string& o) {
         // c gives up its own table first and then takes the second chess seat, which leaves none
         // for b.
         p.c().CloseTable(o, p.now);
         p.c().Sit(t, -1, p.now);
       },
       false},
      {"bots take every free seat", "dominoes",
       [](Invites& p, const std::string& t, const std::string&) {
         // Bots fill the seats beside the host, yet the invitation stands: a seat held by a bot
         // still counts as room for a person.
         for (int i = 0; i < 3; ++i)
           p.a().AddBot(t);
       },
       true},
      {"it opens a table", "rummy",
       [](Invites& p, const std::string&, const std::string&) {
         p.b().OpenTable("chess", nullptr);
       },
       false},
      {"it sits at another table", "rummy",
       [](Invites& p, const std::string&, const std::string& o) { p.b().Sit(o, -1, p.now); },
       false},
      {"it watches another table", "rummy",
       [](Invites& p, const std::string&, const std::string& o) { p.b().Watch(o); }, false},
      {"it sits at the invited table", "rummy",
       [](Invites& p, const std::string& t, const std::string&) { p.b().Sit(t, -1, p.now); },
       false},
  };
  for (const Case& k : cases) {
    now += 30000;
    const std::string invited = a().OpenTable(k.game, nullptr);
    const std::string other = c().OpenTable("rummy", nullptr);
    flush();
    inviteB(a(), invited, now);
    ASSERT_EQ(b().Invitation(), invited) << k.what;
    k.then(*this, invited, other);
    flush();
    EXPECT_EQ(b().Invitation(), k.stands ? invited : "") << k.what;
    // Each case starts from no tables and no seats.
    b().Leave(b().MyTable(), now);
    a().CloseTable(invited, now);
    // In the first case c has closed this table already, so closing it a second time must do no
    // harm there.
    c().CloseTable(other, now);
    flush();
  }
}

TEST_F(Invites, PuttingAnInvitationAsideForgetsItAndSaysSo) {
  const std::string t1 = a().OpenTable("rummy", nullptr);
  flush();
  inviteB(a(), t1, 1000);
  const int changes = ui(1).changes;
  b().DeclineInvite();
  EXPECT_THAT(ui(1).records, Contains("🎲 the invitation to " + t1 + " was put aside"));
  EXPECT_EQ(b().Invitation(), "");
  EXPECT_EQ(ui(1).changes, changes + 1);
  // With nothing left to put aside, a second call must not report another change.
  b().DeclineInvite();
  EXPECT_EQ(ui(1).changes, changes + 1);
}

TEST_F(Invites, OnlyAPlayerOtherThanThisDeviceIsInvitedToAnOpenTableHostedHere) {
  const std::string t1 = a().OpenTable("chess", nullptr);
  const std::string t2 = c().OpenTable("chess", nullptr);
  flush();
  b().Sit(t2, -1, now);
  flush();
  // Starting the game makes t2 a table that is no longer open, which the third case needs. The log
  // is then emptied, so that only what Invite sends is counted.
  ASSERT_TRUE(c().StartGame(t2, now));
  flush();
  sent.clear();
  struct Case {
    Hub& host;
    // In order: an id that is no player, the inviting device itself, a table already playing, and
    // a table hosted by another device.
    std::string table, member;
  } cases[] = {{a(), t1, "pc-x"}, {a(), t1, "pc-a"}, {c(), t2, "pc-a"}, {a(), t2, "pc-b"}};
  for (const Case& k : cases)
    k.host.Invite(k.table, k.member);
  std::vector<std::string> kinds;
  for (const Sent& s : sent)
    kinds.push_back(s.k());
  EXPECT_THAT(kinds, IsEmpty());
  // The same hub and table as in the first two cases, now with a proper player. It shows that
  // those were refused because of the person and not the table.
  a().Invite(t1, "pc-c");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(wire::Encode(sent[0].g), R"({"k":"inv","tb":")" + t1 + R"("})");
  EXPECT_THAT(*sent[0].to, ElementsAre("pc-c"));
}

// ---- challenges ----

TEST_F(Party, AChallengeOpensOnlyAtAnUnlockedLevelThatHasABot) {
  // Two conditions must hold: the challenge is no higher than the ladder, and a bot exists at that
  // level. Level 12 can be reached but has no bot, so {12, 12} fails, while {11, 12} shows that
  // lower levels stay open.
  struct Case {
    int challenge, ladder;
    bool opens;
  } cases[] = {{11, 11, true}, {11, 12, true}, {11, 10, false}, {10, 10, true}, {10, 12, true},
               {10, 9, false}, {1, 1, true},   {0, 12, false},  {12, 12, false}};
  for (const Case& k : cases) {
    a().SetLadder(std::make_shared<Ladder>("", k.ladder));
    const std::string id = a().Challenge("chess", nullptr, k.challenge, now);
    EXPECT_EQ(!id.empty(), k.opens) << k.challenge << " at " << k.ladder;
    // Frees a for the next challenge; where none opened, the id is empty and there is no table to
    // close.
    a().CloseTable(id, now);
  }
}

TEST_F(Party, AChessChallengeSeatsTheBotOfItsLevelAndStartsAtOnce) {
  a().SetLadder(std::make_shared<Ladder>("", 3));
  const Bot& bot = *BotAtLevel(3);
  const std::string id = a().Challenge("chess", nullptr, 3, now);
  flush();
  const Table& t = *a().Table(id);
  EXPECT_THAT(t.Seats, ElementsAre("pc-a", std::string(bot.ID)));
  EXPECT_EQ(t.Status, 1);
  // Compared without regard to order, because the colours are drawn, whereas the seats above are
  // fixed with the opener first.
  EXPECT_THAT(t.order, ::testing::UnorderedElementsAre("pc-a", std::string(bot.ID)));
  const std::vector<wire::Object> tb = to("pc-b", "tb");
  ASSERT_FALSE(tb.empty());
  // The challenge level travels in the table message, which is how b's mirror comes to hold the
  // same 3.
  EXPECT_EQ(wire::OptInt(wire::OptObject(&tb.back(), "t"), "ch", 0), 3);
  EXPECT_EQ(b().Table(id)->Challenge, 3);
  EXPECT_THAT(ui(0).records, Contains("🪜 " + id + ": a challenge — chess against " +
                                      std::string(bot.Name) + " (level 3)"));
  EXPECT_THAT(ui(0).notes, IsEmpty());

  a().CloseTable(id, now);
  a().SetLadder(std::make_shared<Ladder>("", 11));
  const std::string zebo = a().Challenge("chess", nullptr, 11, now);
  // The notes are not cleared between the two challenges, so this also shows that the one at level
  // 3 left none.
  EXPECT_THAT(ui(0).notes, ElementsAre("zebo:" + zebo));
  EXPECT_EQ(a().Table(zebo)->Seats[1], std::string(ZeboBot().ID));
}

TEST_F(Party, ColoursOfAChallengeAreDrawn) {
  // Over a few challenges the opener plays both colours: the coin decides, not the seat.
  std::set<std::string> whites;
  // With a fair coin and separate tosses, sixteen draws would all fall the same way about once in
  // 32,768 runs.
  for (int i = 0; i < 16; ++i) {
    const std::string id = a().Challenge("chess", nullptr, 1, now);
    whites.insert(a().Table(id)->order[0]);
    a().CloseTable(id, now);
  }
  EXPECT_EQ(whites.size(), 2u);
}

}  // namespace invites_test
}  // namespace palimbrosa::games

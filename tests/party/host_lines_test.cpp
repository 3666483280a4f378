// Member lines through the host's catalogue: the budget on real types, tunes and steps over the
// budget, the asks and denies, and the beep that stops by itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_play_fixture.h"

namespace palimbrosa::party {
namespace host_lines_test {

using namespace hosttest;
using ::testing::ElementsAre;

// Each case drives one member, "phone-1", against a running host whose clock moves only when the
// test advances it. Say does not wait, so a case uses Handled or NextOf before it reads the host's
// state. The join happens in the constructor, where gtest's ASSERT macros cannot be used, so each
// case begins by asserting peer.
class HostLinesTest : public ::testing::Test {
 protected:
  HostLinesTest() { peer = f.Join("127.0.0.130", "phone-1", {{"name", "Ann"}}); }
  // The record is shared: the line may drop its own reference while the test still reads it.
  std::shared_ptr<remote> Member() { return f.host->lineFor("phone-1").second; }
  std::vector<std::string> Calls() { return f.events.Copy(f.events.calls); }

  PlayFixture f;
  std::unique_ptr<Peer> peer;
};

TEST_F(HostLinesTest, TwelveCostedLinesPassThenOneEvery300Ms) {
  ASSERT_TRUE(peer);
  // All thirteen arrive at the same clock reading, so nothing is earned back between them: n1 to
  // n12 use up the budget and n13 is dropped, which is why the name stays n12.
  for (int i = 1; i <= 13; ++i)
    peer->Say(wire::Object{{"type", "rename"}, {"name", "n" + std::to_string(i)}});
  ASSERT_TRUE(PlayFixture::Handled(*peer, wire::Object{{"type", "heard"}}));
  EXPECT_EQ(Member()->Name(), "n12");

  // 300 ms earn back exactly one line: n14 takes it, and n15, at the same instant, finds nothing
  // left.
  f.Advance(300);
  peer->Say(wire::Object{{"type", "rename"}, {"name", "n14"}});
  ASSERT_TRUE(PlayFixture::Handled(*peer, wire::Object{{"type", "rename"}, {"name", "n15"}}));
  EXPECT_EQ(Member()->Name(), "n14");
}

TEST_F(HostLinesTest, TunesOverTheBudgetAreStoredAndToldOnceASecondLater) {
  ASSERT_TRUE(peer);
  // These twelve lines only use up the budget, so that the three tunes after them are over it.
  for (int i = 0; i < 12; ++i)
    peer->Say(wire::Object{{"type", "profile"}});
  for (int nu : {10, 20, 30})
    peer->Say(wire::Object{{"type", "tune"}, {"nu", nu}, {"lk", true}});
  ASSERT_TRUE(PlayFixture::Handled(*peer, wire::Object{{"type", "heard"}}));
  // The value is stored at once although the line was over the budget, and the last of 10, 20 and
  // 30 wins. Only the telling waits, until the clock has moved 1000 ms.
  EXPECT_EQ(Member()->nudgeMs.load(), 30);
  EXPECT_TRUE(peer->Quiet(100ms)) << "no tunes line yet";

  f.Advance(1000);
  std::optional<wire::Object> tunes = peer->NextOf("tunes");
  ASSERT_TRUE(tunes);
  EXPECT_THAT(wire::Encode(*tunes), ::testing::HasSubstr(R"({"id":"phone-1","lk":true,"nu":30})"));
  EXPECT_TRUE(peer->Quiet(100ms)) << "one broadcast for the three";
}

TEST_F(HostLinesTest, TunesAreBoundedAndFineTunesRounded) {
  ASSERT_TRUE(peer);
  struct Case {
    int64_t nu;
    int64_t fn;
    int64_t wantNu;
    int64_t wantFine;
  };
  // The order of the rows matters, because a line whose nu is outside -800 to 800 is ignored whole
  // and the values of the row before stay: 801 leaves 100 and 20, -801 leaves 0 and -20. A fine
  // tune goes to the nearest 5 (17 to 15, 18 to 20, -3 to -5) and is then held within 20 either
  // way, so -400 becomes -20.
  const Case cases[] = {{100, 19, 100, 20}, {801, 5, 100, 20}, {-800, -2, -800, 0},
                        {0, 17, 0, 15},     {0, 18, 0, 20},    {0, -3, 0, -5},
                        {0, -400, 0, -20},  {-801, 0, 0, -20}};
  for (const Case& c : cases) {
    ASSERT_TRUE(
        PlayFixture::Handled(*peer, wire::Object{{"type", "tune"}, {"nu", c.nu}, {"fn", c.fn}}));
    EXPECT_EQ(Member()->nudgeMs.load(), c.wantNu) << c.nu;
    EXPECT_EQ(Member()->fineMs.load(), c.wantFine) << c.fn;
    f.Advance(300);  // keep within the budget
  }
}

TEST_F(HostLinesTest, StepOutIsToldOnlyWhenItChanges) {
  ASSERT_TRUE(peer);
  peer->Say(wire::Object{{"type", "step"}, {"out", 1}});
  ASSERT_TRUE(peer->NextOf("members"));
  EXPECT_TRUE(f.host->IsOut("phone-1"));
  ASSERT_TRUE(PlayFixture::Handled(*peer, wire::Object{{"type", "step"}, {"out", 1}}));
  EXPECT_TRUE(peer->Quiet(100ms));
}

TEST_F(HostLinesTest, AskingForTheDeckIsHeardOnceEvery5s) {
  ASSERT_TRUE(peer);
  peer->Say(wire::Object{{"type", "req_dj"}});
  std::optional<wire::Object> deny = peer->NextOf("deny");
  ASSERT_TRUE(deny);
  EXPECT_EQ(wire::OptString(&*deny, "reason", ""),
            "Asked — every phone is told, and the host decides.");
  // At 4999 ms the ask is still too soon, and it does not restart the wait: 1 ms later, 5000 ms
  // after the first, an ask is heard again. Three asks therefore make two calls.
  f.Advance(4999);
  ASSERT_TRUE(PlayFixture::Handled(*peer, wire::Object{{"type", "req_dj"}}));
  f.Advance(1);
  ASSERT_TRUE(PlayFixture::Handled(*peer, wire::Object{{"type", "req_dj"}}));
  EXPECT_THAT(Calls(), ElementsAre("OnDjAsked Ann phone-1", "OnDjAsked Ann phone-1"));
}

TEST_F(HostLinesTest, DeckHolderCommandsFromOthersAreDeniedWhereTheyAreTold) {
  auto dj = f.Join("127.0.0.131", "phone-dj");
  ASSERT_TRUE(peer && dj);
  f.host->setDj("phone-dj");
  struct Case {
    const char* type;
    const char* reason;
  };
  const Case cases[] = {
      {"set_master", "Only the master or the host can assign the master."},
      {"cmd_karaoke", "Only the party master controls karaoke."},
  };
  for (const Case& c : cases) {
    peer->Say(wire::Object{{"type", c.type}, {"id", "phone-1"}});
    std::optional<wire::Object> deny = peer->NextOf("deny");
    ASSERT_TRUE(deny) << c.type;
    EXPECT_EQ(wire::OptString(&*deny, "reason", ""), c.reason);
  }
  EXPECT_EQ(f.host->DjId(), "phone-dj");

  // The master may hand the deck on.
  ASSERT_TRUE(PlayFixture::Handled(*dj, wire::Object{{"type", "set_master"}, {"id", "phone-1"}}));
  EXPECT_EQ(f.host->DjId(), "phone-1");
}

TEST_F(HostLinesTest, EndingFromAPhoneNeedsTheMasterLock) {
  auto dj = f.Join("127.0.0.132", "phone-dj");
  ASSERT_TRUE(peer && dj);
  f.host->setDj("phone-dj");
  // Holding the deck is not enough by itself: with the lock off even the holder is denied, and
  // with it on another member's "cmd_end" still ends nothing.
  f.host->Seed(std::nullopt, std::nullopt, "", false);  // the lock off
  dj->Say(wire::Object{{"type", "cmd_end"}});
  std::optional<wire::Object> deny = dj->NextOf("deny");
  ASSERT_TRUE(deny);
  EXPECT_EQ(wire::OptString(&*deny, "reason", ""),
            "Only a master the host chose can end the party for everyone.");
  EXPECT_FALSE(f.host->IsPartyOver());

  f.host->Seed(std::nullopt, std::nullopt, "", true);
  ASSERT_TRUE(PlayFixture::Handled(*peer, wire::Object{{"type", "cmd_end"}}));
  EXPECT_FALSE(f.host->IsPartyOver()) << "only from the deck holder";
  dj->Say(wire::Object{{"type", "cmd_end"}});
  ASSERT_TRUE(peer->NextOf("kicked"));
  EXPECT_TRUE(f.host->IsPartyOver());
}

TEST_F(HostLinesTest, TheBeepStops8sAfterTheLastAsk) {
  ASSERT_TRUE(peer);
  const int64_t t0 = f.clock.NowMs();
  peer->Say(wire::Object{{"type", "cmd_beep"}, {"on", true}});
  std::optional<wire::Object> line = peer->NextOf("beep");
  ASSERT_TRUE(line);
  EXPECT_EQ(wire::OptInt64(&*line, "t0", 0), t0 + 600);
  f.Advance(5000);
  ASSERT_TRUE(PlayFixture::Handled(*peer, wire::Object{{"type", "cmd_beep"}, {"on", true}}));
  // The second ask, at t0 + 5000, moves the stop from t0 + 8000 to t0 + 13000. Going to 7999 first
  // and then 1 ms further makes an early stop show, since the call would carry an earlier time.
  // Each recorded time is 600 ms after the clock.
  f.Advance(7999);
  f.Advance(1);
  auto beep = [](bool on, int64_t at) {
    return "OnBeep " + std::to_string(on) + " " + std::to_string(at + 600);
  };
  EXPECT_THAT(Calls(), ElementsAre(beep(true, t0), beep(true, t0 + 5000), beep(false, t0 + 13000)));
}

}  // namespace host_lines_test
}  // namespace palimbrosa::party

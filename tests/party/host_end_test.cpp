// Ending the party for everyone, removing one member, and the party volume.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_play_fixture.h"

namespace palimbrosa::party {
namespace host_end_test {

using namespace hosttest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HostEnd, EachMemberGetsTheGoodbyeItUnderstandsThenItsLineCloses) {
  PlayFixture f;
  // Only phone-1 says "en" in its hello, and that alone decides the goodbye: it gets "ended" with
  // the name and id of whoever ended the party, while phone-2 gets a bare "kicked".
  auto knows = f.Join("127.0.0.140", "phone-1", {{"en", 1}});
  auto older = f.Join("127.0.0.141", "phone-2");
  ASSERT_TRUE(knows && older);
  // Joining brings news lines of its own; they are read off here, so that the first Next() after
  // the end is the goodbye itself.
  for (Peer* p : {knows.get(), older.get()})
    ASSERT_TRUE(PlayFixture::Handled(*p, wire::Object{{"type", "heard"}}));  // past the news

  f.host->EndParty("pc-00000000000000aa", "Host PC");
  f.host->EndParty("phone-1", "Someone else");  // ended already: nothing
  EXPECT_EQ(knows->Next(), R"({"by":"Host PC","byId":"pc-00000000000000aa","type":"ended"})");
  EXPECT_EQ(older->Next(), R"({"type":"kicked"})");
  EXPECT_TRUE(knows->Quiet(100ms) && older->Quiet(0ms)) << "one goodbye each";

  // The lines close 400 ms after the goodbye on the test's clock: at 399 ms the line is still
  // open, and one more millisecond closes both.
  f.Advance(399);
  EXPECT_TRUE(knows->Quiet(50ms));
  f.Advance(1);
  EXPECT_TRUE(knows->ClosedByHost());
  EXPECT_TRUE(older->ClosedByHost());
  EXPECT_THAT(f.events.Copy(f.events.calls),
              ElementsAre("OnPartyEnded pc-00000000000000aa Host PC"));

  // A latecomer gets the goodbye and is not let in.
  Peer late("127.0.0.142", f.port);
  late.Hello("phone-3", {{"en", 1}});
  EXPECT_EQ(late.Next(), R"({"by":"Host PC","byId":"pc-00000000000000aa","type":"ended"})");
  EXPECT_THAT(f.host->buildMembers(), ::testing::SizeIs(1));  // the host alone
}

TEST(HostEnd, KickingOneselfTheHostOrNobodyChangesNothing) {
  PlayFixture f;
  auto dj = f.Join("127.0.0.143", "phone-dj");
  ASSERT_TRUE(dj);
  f.host->setDj("phone-dj");
  // In turn: the sender's own id, the host's, an id no member has, and an empty one.
  for (const char* id : {"phone-dj", "pc-00000000000000aa", "nobody", ""})
    ASSERT_TRUE(PlayFixture::Handled(*dj, wire::Object{{"type", "cmd_kick"}, {"id", id}}));
  // Well past the 400 ms a removed member's line stays open, so a kick wrongly begun would have
  // closed the line and shortened the member list by now.
  f.Advance(1000);
  EXPECT_TRUE(dj->Quiet(100ms));
  EXPECT_EQ(f.host->buildMembers().size(), 2u);
}

TEST(HostEnd, AKickedDeckHolderLeavesAndTheDeckComesHome) {
  PlayFixture f;
  auto dj = f.Join("127.0.0.144", "phone-dj");
  auto other = f.Join("127.0.0.145", "phone-2");
  ASSERT_TRUE(dj && other);
  f.host->setDj("phone-dj");

  f.host->KickMember("phone-dj", f.host->HostId());
  EXPECT_TRUE(dj->NextOf("kicked"));
  EXPECT_TRUE(dj->Quiet(100ms));
  f.Advance(400);
  EXPECT_TRUE(dj->ClosedByHost());
  // The host and phone-2 remain. The count is polled because the member goes only once the host
  // has dealt with the closed line.
  ASSERT_TRUE(Eventually([&] { return f.host->buildMembers().size() == 2; }));
  EXPECT_EQ(f.host->DjId(), f.host->HostId());
  EXPECT_EQ(f.events.Count(f.events.notes, "removed by the master"), 1);
}

TEST(HostVolume, TheMastersVolumeAndPresses) {
  PlayFixture f;
  auto dj = f.Join("127.0.0.146", "phone-dj", {{"name", "Bo"}});
  ASSERT_TRUE(dj);
  f.host->setDj("phone-dj");
  ASSERT_TRUE(PlayFixture::Handled(*dj, wire::Object{{"type", "heard"}}));  // past the deck news
  EXPECT_EQ(f.host->PartyVolume(), -1);
  // Out of range, so the volume stays unknown (-1) and the next seed, 40, is still taken.
  f.host->SeedVolume(101);
  f.host->SeedVolume(40);
  f.host->SeedVolume(70);  // known already
  EXPECT_EQ(f.host->PartyVolume(), 40);

  struct Case {
    wire::Object line;
    const char* sent;  // "" when nothing goes out
    const char* note;
    int32_t after;
  };
  // The rows run in order on one host, so each starts from the volume the row before left: 40, 40,
  // 40, 55, 55. A press of 40 goes out as 16 and leaves the volume at 55; a press of -1 counts as
  // none, and the line sets 30.
  const Case cases[] = {
      {{{"pct", 101}}, "", "", 40},
      {{}, "", "", 40},  // no "pct" at all
      {{{"pct", 55}},
       R"({"pct":55,"type":"volume"})",
       "🔊 CMD_VOLUME from the master (Bo): the party's volume 40 → 55 %",
       55},
      {{{"pct", 55}, {"press", 40}},
       R"({"pct":55,"press":16,"type":"volume"})",
       "🔊 CMD_VOLUME from the master (Bo): the party's volume stays 55 % and every phone steps "
       "+16 from where it is (a press)",
       55},
      {{{"pct", 30}, {"press", -1}},
       R"({"pct":30,"type":"volume"})",
       "🔊 CMD_VOLUME from the master (Bo): the party's volume 55 → 30 %",
       30},
  };
  for (const Case& c : cases) {
    wire::Object line = c.line;
    line["type"] = "cmd_volume";
    dj->Say(line);
    // The ping gives a refused command something to be seen by: if the pong is the first line
    // back, nothing was sent for the command.
    dj->Say(R"({"type":"ping"})");
    std::optional<std::string> first = dj->Next();
    ASSERT_TRUE(first);
    if (*c.sent != '\0') {
      EXPECT_EQ(*first, c.sent);
      ASSERT_TRUE(dj->NextOf("pong"));
      EXPECT_EQ(f.events.Copy(f.events.notes).back(), c.note);
    } else {
      EXPECT_THAT(*first, ::testing::HasSubstr("pong"));
    }
    EXPECT_EQ(f.host->PartyVolume(), c.after);
  }
  // The two are 40 to 55 and 55 to 30; the accepted seed of 40 is not reported either.
  EXPECT_EQ(f.events.Count(f.events.calls, "OnVolume"), 2) << "a press sets nothing";

  // A newcomer's welcome carries it.
  Peer late("127.0.0.147", f.port);
  late.Hello("phone-3");
  std::optional<wire::Object> welcome = late.NextOf("welcome");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(wire::OptInt(&*welcome, "vol", -1), 30);
}

}  // namespace host_end_test
}  // namespace palimbrosa::party

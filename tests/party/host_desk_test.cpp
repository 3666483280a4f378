// The desk's settings and an auto-tune round's result on a started host with scripted peers:
// "cmd_tune" is taken only from the deck holder's line, "cmd_cal_adj" only from the running
// round's measurer (who need not hold the deck) and never while no round runs.
#include <gtest/gtest.h>

#include "host_play_fixture.h"

namespace palimbrosa::party::hosttest {
namespace host_desk_test {

using namespace std::chrono_literals;

class DeskListener : public PlayListener {
 public:
  void OnCalAdj(const MsById& adj) override {
    std::string text = "OnCalAdj";
    for (const auto& [id, ms] : adj)
      text += " " + id + "=" + std::to_string(ms);
    add(calls, text);
  }
  void OnSetOwnTune(int64_t ms, bool locked) override {
    add(calls, "OnSetOwnTune " + std::to_string(ms) + " " + std::to_string(locked));
  }
};

class DeskFixture : public PlayFixtureOf<DeskListener> {
 public:
  DeskFixture() {
    ann = Join("127.0.0.150", "phone-1", wire::Object{{"name", "Ann"}});
    bo = Join("127.0.0.151", "phone-2", wire::Object{{"name", "Bo"}});
    if (!ann || !bo || !host->HostHandDeck("phone-1")) ADD_FAILURE() << "the party did not form";
  }
  std::unique_ptr<Peer> ann, bo;  // Ann holds the deck
};

wire::Object line(const std::string& json) {
  return wire::Decode(json).value();
}

TEST(HostDesk, ACmdTuneCountsOnlyFromTheDeckHolder) {
  DeskFixture f;
  ASSERT_TRUE(PlayFixture::Handled(*f.bo, line(R"({"type":"cmd_tune","id":"phone-1","nu":100})")));
  ASSERT_TRUE(PlayFixture::Handled(
      *f.bo, line(R"({"type":"cmd_tune","id":"pc-00000000000000aa","nu":100})")));
  EXPECT_TRUE(f.host->Tunes().empty());

  ASSERT_TRUE(PlayFixture::Handled(
      *f.ann, line(R"({"type":"cmd_tune","id":"phone-2","nu":900,"lk":true})")));
  std::optional<wire::Object> set = f.bo->NextOf("set_tune");
  ASSERT_TRUE(set);
  EXPECT_EQ(wire::Encode(*set), R"({"lk":true,"nu":800,"type":"set_tune"})");
  EXPECT_EQ(f.host->Tunes(), (TunesById{{"phone-2", {800, 1}}}));
  EXPECT_FALSE(f.ann->NextOf("set_tune", 300ms)) << "Bo's command moved Ann";

  ASSERT_TRUE(PlayFixture::Handled(
      *f.ann, line(R"({"type":"cmd_tune","id":"pc-00000000000000aa","nu":-40})")));
  EXPECT_EQ(f.events.Count(f.events.calls, "OnSetOwnTune -40 0"), 1);
  EXPECT_EQ(f.events.Count(f.events.calls, "OnSetOwnTune"), 1);
}

TEST(HostDesk, AProposalIsKeptFromTheTuneLineUntilADeskSetting) {
  DeskFixture f;
  ASSERT_TRUE(PlayFixture::Handled(*f.bo, line(R"({"type":"tune","nu":10,"pp":120.9})")));
  EXPECT_EQ(f.host->Proposals(), (MsById{{"phone-2", 120}}));
  ASSERT_TRUE(PlayFixture::Handled(*f.bo, line(R"({"type":"tune","nu":10,"pp":"120"})")));
  EXPECT_TRUE(f.host->Proposals().empty());
  // Locked at 10: a tap that only unlocks keeps the proposal, any other setting drops it.
  ASSERT_TRUE(PlayFixture::Handled(*f.bo, line(R"({"type":"tune","nu":10,"lk":true,"pp":60})")));
  f.host->djTune("phone-2", 10, false);
  EXPECT_EQ(f.host->Proposals(), (MsById{{"phone-2", 60}}));
  f.host->djTune("phone-2", 30, false);
  EXPECT_TRUE(f.host->Proposals().empty());
}

TEST(HostCalRound, AResultCountsOnlyFromTheRunningRoundsMeasurer) {
  DeskFixture f;
  const auto result =
      line(R"({"type":"cmd_cal_adj","adj":{"phone-1":30,"pc-00000000000000aa":-20}})");
  // No round: even the deck holder's result moves nobody.
  ASSERT_TRUE(PlayFixture::Handled(*f.ann, result));
  // A round that Bo measures: Ann's word is not Bo's.
  f.host->armCalWatch("phone-2", 7900);
  ASSERT_TRUE(PlayFixture::Handled(*f.ann, result));
  // The host PC's own result is no more the measurer's than Ann's, and leaves the round running.
  f.host->HostCalAdj({{"phone-1", 30}});
  EXPECT_FALSE(f.ann->NextOf("cal_adj", 300ms));
  EXPECT_TRUE(f.host->isMeasurer("phone-2"));

  ASSERT_TRUE(PlayFixture::Handled(*f.bo, result));
  std::optional<wire::Object> adj = f.ann->NextOf("cal_adj");
  ASSERT_TRUE(adj);
  EXPECT_EQ(wire::Encode(*adj),
            R"({"adj":{"pc-00000000000000aa":-20,"phone-1":30},"type":"cal_adj"})");
  // Once: a second result finds no round.
  ASSERT_TRUE(PlayFixture::Handled(*f.bo, result));
  EXPECT_FALSE(f.ann->NextOf("cal_adj", 300ms));
  EXPECT_EQ(f.events.Count(f.events.calls, "OnCalAdj"), 1);
  EXPECT_EQ(f.events.Count(f.events.calls, "OnCalAdj pc-00000000000000aa=-20 phone-1=30"), 1);
  EXPECT_TRUE(f.events.Copy(f.events.errors).empty());
}

TEST(HostCalRound, TheHostsOwnRoundAndTheWatch) {
  DeskFixture f;
  f.host->armCalWatch(f.host->HostId(), 7900);
  f.clock.Advance(7900);
  f.host->HostCalAdj({{"phone-2", 15}});  // on the due time: in time
  ASSERT_TRUE(f.bo->NextOf("cal_adj"));

  f.host->armCalWatch(f.host->HostId(), 7900);
  f.clock.Advance(7901);
  f.host->HostCalAdj({{"phone-2", 15}});
  f.host->HostCalAdj({{"phone-2", 15}});
  f.host->armCalWatch("phone-2", 7900);
  f.Advance(7900);
  EXPECT_EQ(f.events.Copy(f.events.errors),
            (std::vector<std::string>{
                "🎤 a listening result arrived too late to use — nothing was changed.",
                "🎤 a listening result arrived too late to use — nothing was changed.",
                "🎤 Bo never reported back — nothing was changed. Try again, or let another "
                "device listen."}));
  EXPECT_FALSE(f.bo->NextOf("cal_adj", 300ms));
}

}  // namespace host_desk_test
}  // namespace palimbrosa::party::hosttest

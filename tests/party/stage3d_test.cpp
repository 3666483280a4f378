// 3D sound: the band roles as pure functions of the member ids, and the host's room record on a
// started host with scripted peers (the deck holder's switch, re-assignment when the playing set
// changes, the resume after a take-over).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host_play_fixture.h"
#include "party/stage_roles.h"

namespace palimbrosa::party::hosttest {
namespace stage3d_test {

// FNV-1a keys of the ids below: phone-1 159976117, phone-2 109643260, phone-3 126420879,
// phone-4 76088022, phone-5 92865641, phone-6 42532784; phone-1 has the largest.
TEST(StageRoles, TieKeyHashesUtf16Units) {
  EXPECT_EQ(StageTieKey("a"), 3826002220u);  // 0xE40C292C, the published vector
  EXPECT_EQ(StageTieKey(""), 2166136261u);
  EXPECT_EQ(StageTieKey("phone-1"), 159976117u);
  EXPECT_EQ(StageTieKey("é"), 1812687940u);  // one unit, not its two UTF-8 bytes
  EXPECT_EQ(StageTieKey("😀"), 3409036472u);  // the two surrogates, each XORed in whole
}

std::string rolesOf(const std::vector<StagePart>& parts) {
  std::string out;
  for (const StagePart& p : parts)
    out += (out.empty() ? "" : " ") + p.Id + "=" + std::string(StageRoleName(p.Role));
  return out;
}

TEST(StageRoles, AssignPicksTheLowOneAndSpreadsTheOthers) {
  const std::vector<double> none;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<std::string> ids;
    std::vector<double> room;
    std::string want;
  } cases[] = {
      {{}, none, ""},
      {{"phone-2"}, none, "phone-2=full"},
      {{"phone-2", "phone-1"}, none, "phone-2=air phone-1=low"},
      {{"phone-1", "phone-2"}, none, "phone-1=low phone-2=air"},
      // the low one in the middle: the one after it is mid, the first air
      {{"phone-2", "phone-1", "phone-3"}, none, "phone-2=air phone-1=low phone-3=mid"},
      {{"phone-1", "phone-2", "phone-3"}, none, "phone-1=low phone-2=mid phone-3=air"},
      {{"phone-2", "phone-3", "phone-4", "phone-1", "phone-5", "phone-6"},
       none,
       "phone-2=mid phone-3=air phone-4=wide phone-1=low phone-5=air phone-6=wide"},
      // equal keys: the first wins
      {{"phone-1", "phone-1"}, none, "phone-1=low phone-1=air"},
      // room weights beat the key; a short list counts 0.5 for the rest; NaN never wins
      {{"phone-1", "phone-2"}, {0.1, 0.9}, "phone-1=air phone-2=low"},
      {{"phone-1", "phone-2", "phone-3"}, {0.2}, "phone-1=mid phone-2=air phone-3=low"},
      {{"phone-2", "phone-1"}, {0.5, nan}, "phone-2=low phone-1=air"},
  };
  for (const Case& c : cases) {
    const std::vector<StagePart> parts = StageAssign(c.ids, c.room);
    EXPECT_EQ(rolesOf(parts), c.want) << c.want;
    for (const StagePart& p : parts)
      EXPECT_FALSE(p.Lifted);
  }
}

TEST(StageRoles, LiftedPartsCarryTheRoomTilts) {
  struct Case {
    int32_t role;
    std::array<int32_t, 5> tilt;
    int32_t lvl;
  } cases[] = {
      {kStageFull, {0, -20, 30, 20, 10}, 25}, {kStageLow, {0, 10, 20, -20, -40}, 40},
      {kStageMid, {0, -10, 60, 20, -10}, 25}, {kStageAir, {0, -50, 20, 60, 60}, 15},
      {kStageWide, {0, -20, 50, 30, 0}, 25},
  };
  const std::vector<StagePart> six =
      StageAssign({"phone-2", "phone-3", "phone-4", "phone-1", "phone-5", "phone-6"});
  std::vector<StagePart> each = {StageAssign({"x"})[0], six[3], six[0], six[1], six[2]};
  for (const Case& c : cases) {
    StagePart p = each[c.role];
    ASSERT_EQ(p.Role, c.role);
    StageLift(p);
    EXPECT_EQ(p.TiltDb10, c.tilt) << StageRoleName(c.role);
    EXPECT_EQ(p.LevelDb10, c.lvl) << StageRoleName(c.role);
    EXPECT_TRUE(p.Lifted);
  }
  EXPECT_EQ(StageDescribe({}), "no stage");
  EXPECT_EQ(StageDescribe(StageAssign({"phone-2", "phone-1", "phone-3"})), "air · low · mid");
}

class StageListener : public PlayListener {
 public:
  void OnStageAll(bool on, const std::string& by) override {
    add(calls, std::string("OnStageAll ") + (on ? "on " : "off ") + by);
  }
};

using StageFixture = PlayFixtureOf<StageListener>;

std::string partsOf(const wire::Object& line) {
  std::string out;
  for (const wire::Value& v : line.at("parts").list()) {
    const wire::Object& p = v.object();
    out += (out.empty() ? "" : " ") + wire::OptString(&p, "id", "") + "=" +
           std::string(StageRoleName(wire::OptInt(&p, "role", -1)));
  }
  return out;
}

TEST(HostStage3d, TheDeckHoldersSwitchAssignsRolesAndANewSetReassigns) {
  StageFixture f;
  auto one = f.Join("127.0.0.170", "phone-1", wire::Object{{"name", "Ann"}});
  auto two = f.Join("127.0.0.171", "phone-2", wire::Object{{"name", "Bo"}});
  ASSERT_TRUE(one && two);

  // Not the deck holder's: nothing switches.
  ASSERT_TRUE(PlayFixture::Handled(*two, wire::Object{{"type", "cmd_stage_all"}, {"on", true}}));
  EXPECT_EQ(f.events.Count(f.events.calls, "OnStageAll"), 0);

  ASSERT_TRUE(f.host->setDj("phone-1"));
  ASSERT_TRUE(PlayFixture::Handled(*one, wire::Object{{"type", "cmd_stage_all"}, {"on", true}}));
  std::optional<wire::Object> all = two->NextOf("stage_all");
  ASSERT_TRUE(all);
  EXPECT_EQ(wire::Encode(*all), R"({"by":"Ann","on":true,"type":"stage_all"})");
  std::optional<wire::Object> stage = two->NextOf("stage");
  ASSERT_TRUE(stage);
  EXPECT_EQ(partsOf(*stage), "phone-1=low phone-2=air");
  const wire::Object& low = stage->at("parts").list()[0].object();
  EXPECT_EQ(wire::Encode(low),
            R"({"id":"phone-1","lift":true,"lvl":40,"role":1,"tilt":[0,10,20,-20,-40]})");
  EXPECT_EQ(f.events.Count(f.events.calls, "OnStageAll on Ann"), 1);
  EXPECT_TRUE(f.events.WaitFor(
      f.events.notes,
      "🎛 stage: low · air (no room map — width is a guess; this PC plays as it is)"));

  // The same members again: no new roles.
  f.host->broadcastMembers();
  ASSERT_TRUE(two->NextOf("members"));
  auto three = f.Join("127.0.0.172", "phone-3");
  ASSERT_TRUE(three);
  stage = two->NextOf("stage");
  ASSERT_TRUE(stage);
  EXPECT_EQ(partsOf(*stage), "phone-1=low phone-2=mid phone-3=air");

  // A member resting, and one stepping out, leave the set.
  f.host->lineFor("phone-1").second->rest.store(true);
  f.host->broadcastMembers();
  stage = two->NextOf("stage");
  ASSERT_TRUE(stage);
  EXPECT_EQ(partsOf(*stage), "phone-2=air phone-3=low");
  ASSERT_TRUE(PlayFixture::Handled(*three, wire::Object{{"type", "step"}, {"out", 1}}));
  stage = two->NextOf("stage");
  ASSERT_TRUE(stage);
  EXPECT_EQ(partsOf(*stage), "phone-2=full");

  // Off: the switch line only, and a changed set sends no roles.
  f.host->BroadcastStageAll(false, "");
  all = two->NextOf("stage_all");
  ASSERT_TRUE(all);
  EXPECT_EQ(wire::Encode(*all), R"({"by":"DJ","on":false,"type":"stage_all"})");
  f.host->lineFor("phone-1").second->rest.store(false);
  f.host->broadcastMembers();
  ASSERT_TRUE(two->NextOf("members"));
  EXPECT_FALSE(two->NextOf("stage", 300ms));
}

TEST(HostStage3d, ATakeOverResumesTheSwitchUnlessACommandCameFirst) {
  StageFixture f;
  auto one = f.Join("127.0.0.173", "phone-1");
  ASSERT_TRUE(one);
  f.host->Stage3dResume(false);
  f.host->broadcastMembers();
  ASSERT_TRUE(one->NextOf("members"));
  EXPECT_FALSE(one->NextOf("stage", 200ms)) << "off stays off";

  f.host->Stage3dResume(true);
  std::optional<wire::Object> stage = one->NextOf("stage");
  ASSERT_TRUE(stage);
  EXPECT_EQ(partsOf(*stage), "phone-1=full");

  StageFixture g;
  auto two = g.Join("127.0.0.174", "phone-2");
  ASSERT_TRUE(two);
  g.host->BroadcastStageAll(false, "Kim");
  ASSERT_TRUE(two->NextOf("stage_all"));
  g.host->Stage3dResume(true);
  EXPECT_FALSE(two->NextOf("stage", 200ms)) << "the command wins over the resumed switch";
}

TEST(HostStage3d, NobodyEligibleSendsNothingUntilSomeoneComes) {
  StageFixture f;
  f.host->BroadcastStageAll(true, "Kim");
  // The roles go out with the newcomer's member list, ahead of the rest of its admission.
  auto one = std::make_unique<Peer>("127.0.0.175", f.port);
  one->Hello("phone-1");
  ASSERT_TRUE(one->NextOf("welcome"));
  std::optional<wire::Object> stage = one->NextOf("stage");
  ASSERT_TRUE(stage);
  EXPECT_EQ(partsOf(*stage), "phone-1=full");
}

}  // namespace stage3d_test
}  // namespace palimbrosa::party::hosttest

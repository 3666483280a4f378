// 3D sound on the hosting PC: the page's switch reaches the phones with their roles, this PC
// shows who switched it and takes no role itself, and a take-over resumes the last switch seen.
#include <gtest/gtest.h>

#include "app/songs/songs.h"
#include "phone.h"
#include "play_fixture.h"

namespace palimbrosa::app::playtest {
namespace stage3d_test {

using testing::Phone;

TEST(Stage3d, ThePagesSwitchGoesToEveryPhoneWithRoles) {
  Hosting f;
  f.app->HandleMessage(R"({"m":"stageAllCmd","on":true})");
  EXPECT_EQ(f.page->count("stageAll"), 0u) << "alone in the party: nothing to switch";

  Phone phone(f.port, "phone-1", "Ann");
  ASSERT_TRUE(f.viewBecomes([](const wire::Object& v) {
    return wire::OptArray(&v, "members") && wire::OptArray(&v, "members")->size() == 2;
  }));
  f.app->HandleMessage(R"({"m":"stageAllCmd","on":true})");
  std::optional<wire::Object> all = phone.next("stage_all");
  ASSERT_TRUE(all);
  EXPECT_EQ(wire::Encode(*all), R"({"by":"Alice","on":true,"type":"stage_all"})");
  std::optional<wire::Object> stage = phone.next("stage");
  ASSERT_TRUE(stage);
  const wire::List& parts = stage->at("parts").list();
  ASSERT_EQ(parts.size(), 1u) << "this PC plays as it is";
  EXPECT_EQ(wire::Encode(parts[0].object()),
            R"({"id":"phone-1","lift":true,"lvl":25,"role":0,"tilt":[0,-20,30,20,10]})");
  EXPECT_TRUE(f.logged("PARTY",
                       "🎛 Alice switched 3D sound ON for every phone (this PC plays as it is)"));
  ASSERT_EQ(f.page->count("stageAll"), 1u);
  EXPECT_EQ(wire::Encode(f.page->named("stageAll")[0]),
            R"({"by":"Alice","m":"stageAll","on":true})");
}

TEST(Stage3d, ATakeOverResumesTheLastSwitchThisPCSaw) {
  Hosting f;
  Phone phone(f.port, "phone-1", "Ann");
  ASSERT_TRUE(phone.next("members"));
  // As a member it last heard the switch on.
  f.app->OnStageAll(true, "DJ");
  EXPECT_TRUE(
      f.logged("PARTY", "🎛 DJ switched 3D sound ON for every phone (this PC plays as it is)"));
  f.app->songs().stageResumeOnTakeOver(f.partyHost());
  std::optional<wire::Object> stage = phone.next("stage");
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->at("parts").list().size(), 1u);
}

TEST(Stage3d, TheSwitchSeenGoesWithTheParty) {
  Hosting f;
  f.app->OnStageAll(true, "DJ");
  f.app->leaveParty("a new party");
  f.port = f.host(false);
  Phone phone(f.port, "phone-1", "Ann");
  ASSERT_TRUE(phone.next("members"));
  f.app->songs().stageResumeOnTakeOver(f.partyHost());
  f.load("dQw4w9WgXcQ", "Song");  // a marker: the lines before it are all there is
  for (;;) {
    std::optional<std::string> l = phone.anyLine();
    ASSERT_TRUE(l) << "no state line";
    base::Result<wire::Object> m = wire::Decode(*l);
    ASSERT_TRUE(m.ok());
    const std::string type = wire::OptString(&*m, "type", "");
    ASSERT_NE(type, "stage") << "the old party's 3D room was resumed: " << *l;
    if (type == "state") break;
  }
}

}  // namespace stage3d_test
}  // namespace palimbrosa::app::playtest

// This PC's screen wall: the announced size of its stage, the slice it renders, the host's wall
// lines applied (as a member of a scripted host and as the host of a phone) and the person's
// wall commands.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/wall/wall.h"
#include "app/wall/wallstate.h"
#include "peer.h"
#include "phone.h"
#include "play_fixture.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace wall_test {

using playtest::Hosting;
using playtest::Joined;
using playtest::kAlice;
using testing::eventually;
using testing::Phone;
using wire::Object;

constexpr const char* kPhoneA = "ph-aaaaaaaaaaaa";
constexpr const char* kBob = "pc-00000000000000bb";

std::vector<int64_t> ints(const Object& o, const std::string& key) {
  std::vector<int64_t> out;
  if (const wire::List* l = wire::OptArray(&o, key))
    for (size_t i = 0; i < l->size(); ++i)
      out.push_back(wire::ArrInt64(*l, i, -99));
  return out;
}
std::vector<std::string> texts(const Object& o, const std::string& key) {
  std::vector<std::string> out;
  if (const wire::List* l = wire::OptArray(&o, key))
    for (size_t i = 0; i < l->size(); ++i)
      out.push_back(wire::ArrString(*l, i, ""));
  return out;
}
int64_t num(const Object& o, const std::string& key) {
  return wire::OptInt64(&o, key, -999);
}
double fnum(const Object& o, const std::string& key, double def) {
  return wire::OptFloat(&o, key, def);
}
bool flagOf(const Object& o, const std::string& key, bool def) {
  return wire::OptBool(&o, key, def);
}
// The size this PC last announced, as the page's wall shows it.
int64_t annW(const Object& wall) {
  return wire::OptInt64(wire::OptObject(&wall, "vp"), "annW", 0);
}

// ---- the announced size ----

TEST(WallRecord, AStageIsAnnouncedWithinTheWireAtItsDensity) {
  struct Case {
    int vpW, vpH, scrW, scrH;
    double inches;
    bool ok;
    int w, h, um;
    double scale;
  };
  const std::vector<Case> cases = {
      {1366, 768, 0, 0, 0, true, 1366, 768, 170, 1},
      {3840, 2160, 0, 0, 0, true, 1600, 900, 408, 2.4},
      {2000, 1500, 0, 0, 0, true, 1600, 1200, 213, 1.25},
      {1600, 1601, 0, 0, 0, true, 1599, 1600, 170, 1600.0 / 1599},
      {5000, 300, 0, 0, 0, false, 0, 0, 0, 0},
      {1536, 864, 1920, 1080, 15.6, true, 1536, 864, 180, 1},
      {1280, 720, 1280, 720, 120, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} at {}\"", c.vpW, c.vpH, c.inches));
    wallState s;
    s.defaults();
    s.vpW = c.vpW;
    s.vpH = c.vpH;
    s.scrW = c.scrW;
    s.scrH = c.scrH;
    s.screenIn = c.inches;
    const wireSize d = s.wireDims();
    ASSERT_EQ(d.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.w, c.w);
    EXPECT_EQ(d.h, c.h);
    EXPECT_EQ(d.um, c.um);
    EXPECT_NEAR(d.scale, c.scale, 1e-9);
  }
  wallState s;
  s.scrW = 1920;
  s.scrH = 1080;
  s.screenIn = 15.6;
  EXPECT_NEAR(s.baseUm(), 179.87, 0.005);
}

// ---- a hosting PC with one phone ----

// This PC hosts; a phone of the party is ready to be a panel. The page has measured the stage.
struct HostWall {
  explicit HostWall(int w = 1366, int h = 768) {
    EXPECT_TRUE(phone.next("welcome"));
    EXPECT_TRUE(eventually([&] { return pc.app->memberName(kPhoneA) == "Pat"; }));
    if (w > 0) stage(w, h);
  }
  void stage(int w, int h) { pc.say(fmt::format(R"({{"m":"vp","w":{},"h":{}}})", w, h)); }
  // The wall of this PC and the phone, as a row; the phone sees it.
  void raise() {
    pc.say(fmt::format(R"({{"m":"wallStart","ids":["{}","{}"]}})", pc.me, kPhoneA));
    EXPECT_TRUE(phone.next("merge"));
  }
  void phoneSize(int w, int h, int um) {
    phone.say({{"type", "cmd_mdim"}, {"w", w}, {"h", h}, {"um", um}});
    EXPECT_TRUE(eventually(
        [&] { return pc.linesWith(fmt::format("🧲 ph-aaaaa announces {}x{}", w, h)) > 0; }));
  }
  // A raised wall past its forming hold, with both sizes known.
  void standing() {
    raise();
    phoneSize(400, 800, 300);
    pc.after(1600);
  }
  size_t views() const { return pc.page->count("wallView"); }
  Object lastView() const { return pc.page->named("wallView").back(); }
  Object lastWall() const { return pc.page->named("wall").back(); }

  Hosting pc;
  Phone phone{pc.port, kPhoneA, "Pat", {{"wl", 1}}};
};

TEST(WallScreen, TheFirstAnnouncementIsNotedAndReachesThePhones) {
  HostWall f;
  f.raise();
  auto mdim = f.phone.next(
      "mdim", [&](const Object& l) { return wire::OptString(&l, "id", "") == f.pc.me; });
  ASSERT_TRUE(mdim);
  EXPECT_EQ(num(*mdim, "w"), 1366);
  EXPECT_EQ(num(*mdim, "h"), 768);
  EXPECT_EQ(num(*mdim, "um"), 170);
  EXPECT_EQ(f.pc.notesStarting("PARTY", "📏 this stage"),
            std::vector<std::string>{
                "📏 this stage is 1366x768 css px → announcing 1366x768 at 170 µm/px — assuming a "
                "css pixel here is 170 µm (nobody has said how big this screen is)"});
}

TEST(WallScreen, OnlyAChangeOfMoreThan50PxEndsTheFormingHold) {
  for (int delta : {50, 51}) {
    SCOPED_TRACE(delta);
    HostWall f;
    f.raise();
    f.phoneSize(400, 800, 300);
    f.stage(1366 + delta, 768 + delta);
    EXPECT_EQ(f.views(), delta > 50 ? 1u : 0u);
    f.pc.after(700);
    EXPECT_EQ(f.views(), delta > 50 ? 2u : 0u) << "the re-check renders only after a big change";
  }
}

TEST(WallScreen, ADriftOfMoreThan2PxIsAnnouncedAgain) {
  HostWall f;
  f.standing();
  f.stage(1368, 768);
  EXPECT_EQ(annW(f.lastWall()), 1366);
  f.stage(1369, 768);
  EXPECT_EQ(annW(f.lastWall()), 1369);
}

TEST(WallScreen, AStageOffTheWireIsWarnedOnceUntilAGoodAnnouncement) {
  HostWall f;
  f.standing();
  const std::string warn = "🧲 this stage (";
  f.stage(5000, 300);
  f.stage(5000, 310);
  EXPECT_EQ(f.pc.notesStarting("WARN", warn).size(), 1u);
  f.stage(1366, 768);
  f.pc.after(700);  // the re-check after a big change announces the good size
  f.stage(5000, 300);
  EXPECT_EQ(
      f.pc.notesStarting("WARN", warn),
      (std::vector<std::string>{
          "🧲 this stage (5000x300) does not fit the merge wire — the wall cannot include "
          "this PC",
          "🧲 this stage (5000x300) does not fit the merge wire — the wall cannot include "
          "this PC"}));
}

TEST(WallScreen, TheSameDiagonalTwiceIsNotedOnce) {
  HostWall f(0);
  f.pc.say(R"({"m":"vp","w":1536,"h":864,"sw":1920,"sh":1080,"dpr":1.25})");
  f.pc.say(R"({"m":"wallScreen","inches":15.6})");
  f.pc.say(R"({"m":"wallScreen","inches":15.6})");
  EXPECT_EQ(f.pc.notesStarting("HUMAN", "📏"),
            std::vector<std::string>{"📏 this screen is 15.6\" across — one css pixel here is 180 "
                                     "µm; the wall can plan in millimetres"});
  f.raise();
  auto mdim = f.phone.next(
      "mdim", [&](const Object& l) { return wire::OptString(&l, "id", "") == f.pc.me; });
  ASSERT_TRUE(mdim);
  EXPECT_EQ(num(*mdim, "um"), 180);
}

TEST(WallScreen, ASizeForThisPcsOwnIdNeverOverwritesItsOwn) {
  HostWall f;
  f.standing();
  f.pc.app->OnMergeDim(f.pc.me, 500, 500, -1, -1, -1, 100);
  f.pc.app->wall().pushWall();
  const Object wall = f.lastWall();
  const Object* dims = wire::OptObject(&wall, "dims");
  ASSERT_TRUE(dims);
  EXPECT_EQ(ints(*dims, f.pc.me), (std::vector<int64_t>{1366, 768}));
}

// ---- the render ----

TEST(WallRender, APanelThatNeverAnnouncedIsDrawnOnAnAssumedSizeTwoSecondsLater) {
  struct Case {
    int stageW;  // 0: this PC's stage was never measured either
    std::vector<std::string> waiting;
    int64_t wallW;  // this PC's own size twice (fitted to its height), or 360 x 780 twice
  };
  for (const Case& c : {Case{1366, {kPhoneA}, 1365}, Case{0, {kAlice, kPhoneA}, 744}}) {
    SCOPED_TRACE(c.stageW);
    HostWall f(c.stageW, 768);
    f.raise();
    f.pc.after(1600);
    EXPECT_EQ(f.views(), 0u);
    EXPECT_EQ(texts(f.lastWall(), "waiting"), c.waiting);
    f.pc.after(2000);
    ASSERT_EQ(f.views(), 1u);
    EXPECT_EQ(f.pc.notesStarting("WARN", "🧲 wall drawn"),
              std::vector<std::string>{
                  "🧲 wall drawn on assumed sizes — a panel never announced its screen"});
    EXPECT_EQ(num(f.lastView(), "idx"), 0);
    EXPECT_EQ(num(f.lastView(), "wallW"), c.wallW);
    EXPECT_TRUE(flagOf(f.lastWall(), "on", false));
  }
}

TEST(WallRender, TheSameSliceAgainIsSentButNotNoted) {
  HostWall f;
  f.standing();
  const size_t notes = f.pc.notesStarting("PARTY", "🧲 panel ").size();
  const size_t views = f.views();
  ASSERT_EQ(notes, 1u);
  f.pc.app->wall().applyWallRender(false);
  EXPECT_EQ(f.pc.notesStarting("PARTY", "🧲 panel ").size(), notes);
  EXPECT_EQ(f.views(), views + 1);
  EXPECT_EQ(f.pc.notesStarting("PARTY", "📏 wall planned").size(), 1u);
}

TEST(WallRender, ARearrangementKeepsTheSoundPanelAndTheSizeTrimOnly) {
  HostWall f;
  f.standing();
  const bool soundHere = flagOf(f.lastView(), "sound", false);
  f.pc.app->OnWallCal(f.pc.me, 12.5, -3, 110);
  f.pc.say(R"({"m":"wallArrange","gx":[0,0],"gy":[0,1]})");
  ASSERT_TRUE(f.phone.next("merge", [](const Object& l) {
    return ints(l, "gy") == std::vector<int64_t>{0, 1};
  }));
  EXPECT_EQ(flagOf(f.lastView(), "sound", !soundHere), soundHere);
  EXPECT_EQ(fnum(f.lastView(), "voff", -1), 0);
  EXPECT_EQ(fnum(f.lastView(), "hoff", -1), 0);
  EXPECT_EQ(fnum(f.lastView(), "scale", -1), 110);
}

TEST(WallRender, LeavingThePartyTakesThisPcOutOfTheWall) {
  HostWall f;
  f.standing();
  ASSERT_EQ(num(f.lastView(), "idx"), 0);
  f.pc.app->leaveParty("the test leaves");
  EXPECT_EQ(f.pc.linesWith("🧲 out of the wall — this PC is a whole screen again"), 1);
  EXPECT_EQ(num(f.lastView(), "idx"), -1);
  EXPECT_EQ(num(f.lastView(), "wallW"), 0);
  EXPECT_FALSE(flagOf(f.lastWall(), "on", true));
}

}  // namespace wall_test
}  // namespace palimbrosa::app

// This PC's screen wall: the announced size of its stage, the slice it renders, the host's wall
// lines applied (as a member of a scripted host and as the host of a phone) and the person's
// wall commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/timing/clock.h"
#include "app/timing/posround.h"
#include "app/timing/timing.h"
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
// The slices and whole screens the stage was told to draw; a held panel's word on its sound
// (a panel index with no panels) draws nothing.
size_t drawn(const std::vector<Object>& views) {
  return std::count_if(views.begin(), views.end(),
                       [](const Object& v) { return num(v, "idx") < 0 || num(v, "n") > 0; });
}
// Whether the stage sounds, as it reads its last "wallView": only a panel told so keeps quiet.
bool sounds(const std::vector<Object>& views) {
  return views.empty() || num(views.back(), "idx") < 0 || flagOf(views.back(), "sound", false);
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
  // The phone's size, handled by the host once this returns: the note comes before the wall
  // is drawn with it, and the host answers the line's ping only once that is done.
  void phoneSize(int w, int h, int um) {
    phone.say({{"type", "cmd_mdim"}, {"w", w}, {"h", h}, {"um", um}});
    phone.say({{"type", "ping"}, {"t0", 1}});
    EXPECT_TRUE(phone.next("pong"));
    EXPECT_GT(pc.linesWith(fmt::format("🧲 ph-aaaaa announces {}x{}", w, h)), 0);
  }
  // A raised wall past its forming hold, with both sizes known.
  void standing() {
    raise();
    phoneSize(400, 800, 300);
    pc.after(1600);
  }
  size_t views() const { return drawn(pc.page->named("wallView")); }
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

// ---- the host's wall lines on a member ----

// This PC is a member of Bob's party with its stage measured; the tests hand it the host's wall
// lines as its client does.
struct MemberWall {
  MemberWall() {
    EXPECT_TRUE(eventually([&] { return j.alice.app->memberName(kBob) == "Bob"; }));
    stage(1366, 768);
  }
  void stage(int w, int h) {
    j.alice.app->HandleMessage(fmt::format(R"({{"m":"vp","w":{},"h":{}}})", w, h));
  }
  void merge(bool on, const std::vector<std::string>& ids, const std::string& by,
             std::vector<int32_t> gx = {}, std::vector<int32_t> gy = {}) {
    app().OnMergeSet(on, ids, gx, gy, 24, by, false, 50);
  }
  // Bob's three-panel wall with this PC in it, every size known and the hold over.
  void standing(const std::string& by = kBob) {
    merge(true, {kAlice, kBob, "ph-c"}, by);
    app().OnMergeDim(kBob, 800, 600, -1, -1, -1, 200);
    app().OnMergeDim("ph-c", 400, 800, -1, -1, -1, 300);
    j.alice.after(1600);
  }
  App& app() { return *j.alice.app; }
  size_t views() const { return drawn(j.alice.page->named("wallView")); }
  Object lastWall() const { return j.alice.page->named("wall").back(); }
  std::vector<std::string> notes(const std::string& prefix) const {
    return j.alice.notesStarting("PARTY", prefix);
  }

  Joined j;
};

TEST(WallLines, AMergeThatAddsThisPcQuietsTheRoundsAndHoldsTheSlice) {
  MemberWall f;
  f.merge(true, {kAlice, kBob, "ph-c"}, kBob);
  EXPECT_EQ(f.notes("🧲 wall on"),
            std::vector<std::string>{"🧲 wall on: 3 panels, seam 24, by pc-00000"});
  int64_t quietUntil = 0;
  f.app().timing().withPos([&](posRun& p) { quietUntil = p.posQuietUntil; });
  EXPECT_EQ(quietUntil, f.app().now() + 2600);
  std::string why;
  f.app().timing().withTiming([&](clockRun& c) {
    why = c.relockWhy;
    c.relockWhy.clear();
  });
  EXPECT_EQ(why, "wall up");
  auto mdim = f.j.bob.next("cmd_mdim");
  ASSERT_TRUE(mdim);
  EXPECT_EQ(num(*mdim, "w"), 1366);
  EXPECT_EQ(num(*mdim, "um"), 170);

  f.app().OnMergeDim(kBob, 800, 600, -1, -1, -1, 200);
  f.app().OnMergeDim("ph-c", 400, 800, -1, -1, -1, 300);
  f.j.alice.after(1599);
  EXPECT_EQ(f.views(), 0u) << "the forming hold stands";
  f.j.alice.after(1);
  ASSERT_EQ(f.views(), 1u);
  EXPECT_EQ(num(f.j.alice.page->named("wallView").back(), "idx"), 0);

  // The same wall again opens no second relock.
  f.merge(true, {kAlice, kBob, "ph-c"}, kBob);
  f.app().timing().withTiming([&](clockRun& c) { why = c.relockWhy; });
  EXPECT_EQ(why, "");
}

// A member of an unlocked party raises and splits a wall every 600 ms: only the first rise
// relocks and quiets the rounds; a rise 10 s after it does again.
TEST(WallLines, AWallRaisedAndSplitOverAndOverStirsTheSyncOnce) {
  MemberWall f;
  auto relocked = [&] {
    std::string why;
    f.app().timing().withTiming([&](clockRun& c) { why = std::exchange(c.relockWhy, ""); });
    return why == "wall up";
  };
  auto quietUntil = [&] {
    int64_t until = 0;
    f.app().timing().withPos([&](posRun& p) { until = p.posQuietUntil; });
    return until;
  };
  std::vector<bool> stirs;
  for (int i = 0; i < 5; ++i) {
    f.merge(true, {kAlice, kBob}, kBob);
    stirs.push_back(relocked() && quietUntil() == f.app().now() + 2600);
    f.j.alice.after(300);
    f.merge(false, {}, kBob);
    f.j.alice.after(300);
  }
  EXPECT_EQ(stirs, (std::vector<bool>{true, false, false, false, false}));
  f.j.alice.after(10000 - 3000);
  f.merge(true, {kAlice, kBob}, kBob);
  EXPECT_TRUE(relocked());
}

TEST(WallLines, AStageGrowingDuringTheHoldIsSlicedAtOnce) {
  MemberWall f;
  f.merge(true, {kAlice, kBob}, kBob);
  f.app().OnMergeDim(kBob, 800, 600, -1, -1, -1, 200);
  f.stage(1426, 768);
  EXPECT_EQ(f.views(), 1u);
}

TEST(WallLines, ACellsOnlyChangeKeepsTheInitiatorAndHoldsNothing) {
  MemberWall f;
  f.standing();
  const size_t views = f.views();
  f.merge(true, {kAlice, kBob, "ph-c"}, "ph-c", {0, 0, 1}, {0, 1, 0});
  EXPECT_EQ(f.views(), views + 1);
  const Object wall = f.lastWall();
  EXPECT_EQ(wire::OptString(&wall, "initiator", ""), kBob);
  EXPECT_EQ(ints(f.lastWall(), "gy"), (std::vector<int64_t>{0, 1, 0}));
}

TEST(WallLines, AWallOffClearsTheRecord) {
  MemberWall f;
  f.standing();
  f.merge(false, {}, kBob);
  EXPECT_EQ(f.notes("🧲 wall off"), std::vector<std::string>{"🧲 wall off"});
  EXPECT_EQ(f.notes("🧲 out of the wall").size(), 1u);
  const Object wall = f.lastWall();
  EXPECT_FALSE(flagOf(wall, "on", true));
  EXPECT_TRUE(texts(wall, "ids").empty());
  EXPECT_EQ(wire::OptString(&wall, "initiator", "?"), "");
  const Object* dims = wire::OptObject(&wall, "dims");
  ASSERT_TRUE(dims);
  EXPECT_TRUE(dims->empty());
}

TEST(WallLines, AMemberListWithoutAPanelTakesTheWallDown) {
  MemberWall f;
  f.standing();
  f.app().OnMembersChanged({wire::Member{kBob, "Bob"}, wire::Member{kAlice, "Alice"}});
  EXPECT_EQ(
      f.notes("🧲 ph-c left"),
      std::vector<std::string>{
          "🧲 ph-c left the party — a wall needs all its panels, so it comes down here too"});
  EXPECT_FALSE(flagOf(f.lastWall(), "on", true));
}

// The party changed hands: Bob took it over from a host that was no panel, or from Bob's own
// old host when the lost one was Bob. Panels not back yet in the new host's lists wait out the
// take-over; one that came back and went again, or the lost host, takes the wall down at once.
TEST(WallLines, AWallHandedOverAtATakeOverWaitsForItsPanelsLines) {
  struct Step {
    std::vector<std::string> members;  // empty: the clock moves on by ms instead
    int64_t ms;
    bool stands;
  };
  struct Case {
    std::string name, lost;
    std::vector<Step> steps;
    std::string gone;  // the note's id once the wall came down
  };
  const std::string c = "ph-c";
  const std::vector<Case> cases = {
      {"back one by one",
       "pc-lost",
       {{{kBob, kAlice}, 0, true}, {{kBob, kAlice, c}, 0, true}, {{}, 60000, true}},
       ""},
      {"one never back",
       "pc-lost",
       {{{kBob, kAlice}, 0, true}, {{}, 59999, true}, {{}, 1, false}},
       "ph-c"},
      {"back, then gone again",
       "pc-lost",
       {{{kBob, kAlice, c}, 0, true}, {{kBob, kAlice}, 0, false}},
       "ph-c"},
      {"the lost host was a panel", kBob, {{{c, kAlice}, 0, false}}, "pc-00000"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MemberWall f;
    f.standing();
    f.app().wall().awaitTakeover(k.lost, 60000);
    for (const Step& st : k.steps) {
      if (st.members.empty()) {
        f.j.alice.after(st.ms);
      } else {
        std::vector<wire::Member> list;
        for (const std::string& id : st.members)
          list.push_back(wire::Member{id, id});
        f.app().OnMembersChanged(list);
      }
      EXPECT_EQ(flagOf(f.lastWall(), "on", !st.stands), st.stands);
    }
    const std::vector<std::string> notes = f.notes("🧲 " + k.gone + " left");
    EXPECT_EQ(notes.size(), k.gone.empty() ? 0u : 1u);
  }
}

TEST(WallLines, AHostForgetsTheWallOfAPhoneThatLeft) {
  Hosting pc;
  auto phone = std::make_unique<Phone>(pc.port, kPhoneA, "Pat", Object{{"wl", 1}});
  ASSERT_TRUE(phone->next("welcome"));
  ASSERT_TRUE(eventually([&] { return pc.app->memberName(kPhoneA) == "Pat"; }));
  pc.say(fmt::format(R"({{"m":"wallStart","ids":["{}","{}"]}})", pc.me, kPhoneA));
  ASSERT_TRUE(phone->next("merge"));
  phone.reset();
  ASSERT_TRUE(eventually([&] {
    return pc.linesWith("🧲 ph-aaaaa left the party — a wall needs all its panels") == 1;
  }));
  // A host that still kept the wall would take this PC's own trim.
  pc.partyHost()->HostWallCal(pc.me, 5, 5, 100);
  EXPECT_EQ(pc.linesWith("🎯"), 0);
}

TEST(WallLines, AJoinAskReachesOnlyTheInitiatorOfAWallWithRoom) {
  struct Case {
    std::string by;
    std::vector<std::string> panels;
    bool sheet;
  };
  const std::vector<Case> cases = {
      {kAlice, {kAlice, kBob}, true},
      {kBob, {kAlice, kBob}, false},
      {kAlice, {kAlice, kBob, "ph-c", "ph-d"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.by + " raised " + std::to_string(c.panels.size()));
    MemberWall f;
    f.merge(true, c.panels, c.by);
    f.app().OnMergeAsk("ph-e", "");
    const auto asks = f.j.alice.page->named("wallAsk");
    ASSERT_EQ(asks.size(), c.sheet ? 1u : 0u);
    if (c.sheet) {
      EXPECT_EQ(wire::OptString(&asks[0], "name", ""), "A device");
    }
  }
}

TEST(WallLines, TheSameColoursTwiceAreNotedOnce) {
  MemberWall f;
  f.standing();
  f.app().OnWallVisuals(true, "ph-c");
  f.app().OnWallVisuals(true, "ph-c");
  EXPECT_EQ(f.notes("🌈"), std::vector<std::string>{
                              "🌈 the wall's colours are on (ph-c) — the phones draw them; this "
                              "PC shows its part of the video without them"});
}

TEST(WallLines, APrepareTellsThePageTheCountdownAndThisPcsCell) {
  struct Case {
    std::vector<std::string> ids;
    int64_t myGx, myGy;
  };
  for (const Case& c : {Case{{kBob, kAlice}, 1, 0}, Case{{kBob, "ph-c"}, -1, -1}}) {
    SCOPED_TRACE(c.ids.back());
    MemberWall f;
    f.app().OnWallPrep(c.ids, {0, 1}, {0, 0}, {}, f.app().timing().hostNowMs() + 3000);
    const Object prep = f.j.alice.page->named("wallPrep").back();
    EXPECT_EQ(num(prep, "ms"), 3000);
    EXPECT_EQ(num(prep, "myGx"), c.myGx);
    EXPECT_EQ(num(prep, "myGy"), c.myGy);
    EXPECT_EQ(num(prep, "cols"), 2);
    EXPECT_EQ(num(prep, "rows"), 1);
  }
}

TEST(WallLines, OnlyThisPanelsTrimIsApplied) {
  MemberWall f;
  f.standing();
  const size_t views = f.views();
  f.app().OnWallCal(kBob, 1, 1, 90);
  EXPECT_EQ(f.views(), views);
  f.app().OnWallCal(kAlice, 12.5, -3, 100);
  EXPECT_EQ(
      f.j.alice.notesStarting("HUMAN", "🎯"),
      std::vector<std::string>{"🎯 the wall's initiator trimmed this slice to 12.5 / -3 / 100%"});
  ASSERT_EQ(f.views(), views + 1);
  EXPECT_EQ(fnum(f.j.alice.page->named("wallView").back(), "voff", 0), 12.5);
}

TEST(WallRender, ARearrangementKeepsTheSoundPanelAndAReplacedPanelRechoosesIt) {
  // Bob sounds in the middle of the row. In the stack Alice sits nearest the middle, yet the
  // same panels keep Bob; once ph-c is replaced the new list chooses afresh: Alice.
  MemberWall f;
  f.standing();
  ASSERT_EQ(num(f.lastWall(), "soundIdx"), 1);
  struct Step {
    std::vector<std::string> ids;
    int64_t soundIdx;
  };
  const std::vector<Step> steps = {
      {{kAlice, kBob, "ph-c"}, 1},
      {{kAlice, kBob, "ph-d"}, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.ids.back());
    f.merge(true, s.ids, kBob, {0, 0, 0}, {1, 0, 2});
    f.app().OnMergeDim("ph-d", 400, 800, -1, -1, -1, 300);
    f.j.alice.after(1600);
    EXPECT_EQ(num(f.lastWall(), "soundIdx"), s.soundIdx);
    EXPECT_EQ(flagOf(f.j.alice.page->named("wallView").back(), "sound", s.soundIdx != 0),
              s.soundIdx == 0);
  }
}

// ph-c takes Bob's place and its stage jumps from 400 to 900 px during its hold, so it draws
// at once from 400 beside 900 and sounds. This standing panel hears the 400 first; it chooses
// with ph-c's settled size, as ph-c did, and keeps the choice when the size moves later.
TEST(WallRender, ThePanelsChooseTheSoundFromTheSizesTheyAllHaveAfterTheHold) {
  MemberWall f;
  f.stage(400, 800);
  f.merge(true, {kAlice, kBob}, kBob);
  f.app().OnMergeDim(kBob, 400, 800, -1, -1, -1, 0);
  f.j.alice.after(1600);
  ASSERT_EQ(num(f.lastWall(), "soundIdx"), 0) << "two of 400 px: the first sounds";

  f.merge(true, {kAlice, "ph-c"}, kBob);
  f.app().OnMergeDim("ph-c", 400, 800, -1, -1, -1, 0);
  f.j.alice.after(300);
  f.app().OnMergeDim("ph-c", 900, 800, -1, -1, -1, 0);
  f.j.alice.after(1300);
  EXPECT_EQ(num(f.lastWall(), "soundIdx"), 1);
  EXPECT_FALSE(flagOf(f.j.alice.page->named("wallView").back(), "sound", true));
  f.app().OnMergeDim("ph-c", 400, 800, -1, -1, -1, 0);
  EXPECT_EQ(num(f.lastWall(), "soundIdx"), 1);
}

// Two panels form a wall of two 400 px screens; the second's stage jumps to 900 px during its
// hold. Seen from each panel on one clock, exactly one of them sounds from the merge on: the
// first while the sizes travel, the second once both chose from its settled size.
TEST(WallRender, ExactlyOnePanelSoundsFromTheMergeOn) {
  MemberWall first, second;  // Alice is panel 0 of the first wall and panel 1 of the second
  first.stage(400, 800);
  second.stage(400, 800);
  auto soundsHere = [&] {
    return std::vector<bool>{sounds(first.j.alice.page->named("wallView")),
                             sounds(second.j.alice.page->named("wallView"))};
  };
  first.merge(true, {kAlice, kBob}, kBob);
  second.merge(true, {kBob, kAlice}, kBob);
  first.app().OnMergeDim(kBob, 400, 800, -1, -1, -1, 0);
  second.app().OnMergeDim(kBob, 400, 800, -1, -1, -1, 0);
  EXPECT_EQ(soundsHere(), (std::vector<bool>{true, false})) << "both held";

  first.j.alice.after(300);
  second.j.alice.after(300);
  second.stage(900, 800);
  EXPECT_EQ(second.views(), 1u) << "the jump ends the second's hold";
  EXPECT_EQ(soundsHere(), (std::vector<bool>{true, false})) << "the first has not heard 900";
  first.app().OnMergeDim(kBob, 900, 800, -1, -1, -1, 0);
  EXPECT_EQ(soundsHere(), (std::vector<bool>{true, false})) << "nothing chosen yet";

  first.j.alice.after(1300);
  second.j.alice.after(1300);
  EXPECT_EQ(soundsHere(), (std::vector<bool>{false, true})) << "chosen from 400 beside 900";
  EXPECT_EQ(num(first.lastWall(), "soundIdx"), 1);
  EXPECT_EQ(num(second.lastWall(), "soundIdx"), 1);
}

TEST(WallRender, TheUnitIsNotedOncePerChange) {
  MemberWall f;
  f.standing();
  f.app().OnMergeDim("ph-c", 400, 800, -1, -1, -1, 0);
  f.app().OnMergeDim("ph-c", 401, 800, -1, -1, -1, 0);
  f.app().OnMergeDim("ph-c", 401, 800, -1, -1, -1, 300);
  f.app().wall().applyWallRender(false);
  EXPECT_EQ(f.notes("📏 wall planned"),
            (std::vector<std::string>{
                "📏 wall planned in millimetres — every panel announced its density",
                "📏 wall planned in css px — a panel's density is unknown",
                "📏 wall planned in millimetres — every panel announced its density"}));
}

// ---- the person's commands ----

TEST(WallCommands, EachPageMessageSendsItsLineOrSaysWhyNot) {
  const std::vector<wire::Member> five = {
      {kBob, "Bob"}, {kAlice, "Alice"}, {"ph-c", "C"}, {"ph-d", "D"}, {"ph-e", "E"}};
  struct Case {
    std::string page;
    bool panel;         // this PC is a panel of a wall of three it raised
    std::string toast;  // the toast's key, or none
    std::string line;   // the line Bob hears, or none within a moment
    std::function<void(const Object&)> check;
  };
  const std::vector<Case> cases = {
      {fmt::format(
           R"({{"m":"wallStart","ids":["{0}","{1}","{1}","ph-x"],"gx":[0,0,1,1],"gy":[0,1,0,1]}})",
           kAlice, kBob),
       false, "", "cmd_merge",
       [](const Object& l) {
         EXPECT_EQ(texts(l, "ids"), (std::vector<std::string>{kAlice, kBob}));
         EXPECT_EQ(ints(l, "gx"), (std::vector<int64_t>{0, 1}));
         EXPECT_EQ(ints(l, "gy"), (std::vector<int64_t>{0, 0}));
       }},
      {fmt::format(R"({{"m":"wallStart","ids":["{}","ph-c"],"gx":[0,0],"gy":[0,1]}})", kBob), false,
       "", "cmd_merge",
       [](const Object& l) {
         EXPECT_EQ(texts(l, "ids"), (std::vector<std::string>{kAlice, kBob, "ph-c"}));
         EXPECT_EQ(ints(l, "gy"), (std::vector<int64_t>{0, 0, 0}));
       }},
      {fmt::format(R"({{"m":"wallStart","ids":["{}","{}","ph-c","ph-d","ph-e"]}})", kAlice, kBob),
       false, "WALL_MAX", "", nullptr},
      {fmt::format(R"({{"m":"wallStart","ids":["{}"]}})", kAlice), false, "WALL_PICK_ONE", "",
       nullptr},
      {R"({"m":"wallArrange","gx":[0,0,0],"gy":[0,1,2]})", true, "", "cmd_merge",
       [](const Object& l) {
         EXPECT_EQ(ints(l, "gy"), (std::vector<int64_t>{0, 1, 2}));
       }},
      {R"({"m":"wallArrange","gx":[0,1],"gy":[0,0]})", true, "WALL_LAYOUT", "", nullptr},
      {R"({"m":"wallFill","on":true,"pct":130})", true, "", "cmd_merge",
       [](const Object& l) {
         EXPECT_TRUE(flagOf(l, "fill", false));
         EXPECT_EQ(num(l, "fillp"), 100);
       }},
      {R"({"m":"wallJoin"})", false, "", "", nullptr},
      {R"({"m":"wallAccept","id":"ph-d"})", true, "", "cmd_merge",
       [](const Object& l) {
         EXPECT_EQ(texts(l, "ids"), (std::vector<std::string>{kAlice, kBob, "ph-c", "ph-d"}));
         EXPECT_EQ(ints(l, "gx"), (std::vector<int64_t>{0, 1, 2, 3}));
       }},
      {R"({"m":"wallCal","id":"ph-c","voff":12.35,"hoff":-12.35,"scale":79})", true, "", "cmd_wcal",
       [](const Object& l) {
         EXPECT_EQ(fnum(l, "vo", 0), 12.4);
         EXPECT_EQ(fnum(l, "ho", 0), -12.3);
         EXPECT_EQ(fnum(l, "sc", 0), 80);
       }},
      {R"({"m":"wallCal","id":"ph-c","voff":12.34,"hoff":-500,"scale":150})", true, "", "cmd_wcal",
       [](const Object& l) {
         EXPECT_EQ(fnum(l, "vo", 0), 12.3);
         EXPECT_EQ(fnum(l, "ho", 0), -400);
         EXPECT_EQ(fnum(l, "sc", 0), 140);
       }},
      {R"({"m":"wallCal","id":"ph-c","voff":1})", false, "", "", nullptr},
      {R"({"m":"wallSplit"})", false, "", "cmd_merge",
       [](const Object& l) { EXPECT_FALSE(flagOf(l, "on", true)); }},
      {R"({"m":"wallGuides","on":true})", true, "", "cmd_guides",
       [](const Object& l) { EXPECT_TRUE(flagOf(l, "on", false)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    MemberWall f;
    f.app().OnMembersChanged(five);
    if (c.panel) {
      f.merge(true, {kAlice, kBob, "ph-c"}, kAlice);
    } else if (c.page.find("wallSplit") != std::string::npos ||
               c.page.find("wallCal") != std::string::npos) {
      f.merge(true, {kBob, "ph-c", "ph-d"}, kBob);
    }
    f.app().HandleMessage(c.page);
    auto toasts = f.j.alice.page->named("toast");
    std::erase_if(toasts, [](const Object& t) {
      return wire::OptString(&t, "key", "").rfind("WALL_", 0) != 0;
    });
    if (c.toast.empty()) {
      EXPECT_TRUE(toasts.empty());
    } else {
      ASSERT_EQ(toasts.size(), 1u);
      EXPECT_EQ(wire::OptString(&toasts[0], "key", ""), c.toast);
    }
    const std::string type = c.line.empty() ? "cmd_merge" : c.line;
    auto got = f.j.bob.next(type, c.line.empty() ? 300 : 10000);
    ASSERT_EQ(got.has_value(), !c.line.empty());
    if (got && c.check) c.check(*got);
  }
}

TEST(WallCommands, AFillSwitchKeepsTheRowsAndTheSeam) {
  MemberWall f;
  f.app().OnMergeSet(true, {kAlice, kBob}, {0, 0}, {0, 1}, 40, kAlice, false, 50);
  f.app().HandleMessage(R"({"m":"wallFill","on":true})");
  auto l = f.j.bob.next("cmd_merge");
  ASSERT_TRUE(l);
  EXPECT_EQ(ints(*l, "gx"), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(ints(*l, "gy"), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(num(*l, "seam"), 40);
  EXPECT_EQ(num(*l, "fillp"), 50);
}

TEST(WallCommands, OneRearrangementAtATime) {
  MemberWall f;
  f.merge(true, {kAlice, kBob}, kAlice);
  const std::string stack = R"({"m":"wallArrange","gx":[0,0],"gy":[0,1]})";
  f.app().HandleMessage(stack);
  ASSERT_TRUE(f.j.bob.next("cmd_merge"));
  f.j.alice.clock.Advance(300);
  f.app().HandleMessage(stack);
  EXPECT_EQ(f.notes("🗺 move dropped"),
            std::vector<std::string>{"🗺 move dropped — one rearrangement at a time"});
  f.j.alice.clock.Advance(400);
  f.app().HandleMessage(stack);
  EXPECT_TRUE(f.j.bob.next("cmd_merge"));
  EXPECT_EQ(f.notes("🗺 move dropped").size(), 1u);
}

TEST(WallCommands, OutsideAPartyAWallCannotStart) {
  testing::Peer alone(kAlice, "Alice");
  alone.app->HandleMessage(R"({"m":"wallStart","ids":["ph-c"]})");
  const auto toasts = alone.page->named("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(wire::OptString(&toasts[0], "key", ""), "WALL_PARTY_FIRST");
}

TEST(WallCommands, AHostsFullScreenReachesEveryPhone) {
  HostWall f;
  f.pc.say(R"({"m":"fullscreen","on":true})");
  auto l = f.phone.next("fullscreen");
  ASSERT_TRUE(l);
  EXPECT_TRUE(flagOf(*l, "on", false));
}

TEST(WallRender, AScaledStageSlicesInItsOwnCssPixels) {
  // 3840 px announced as 1600 at 2.4; under it a 1600 x 212 panel: the picture's top is 118
  // announced px above this panel's.
  MemberWall f;
  f.stage(3840, 2160);
  f.app().OnMergeSet(true, {kAlice, kBob}, {0, 0}, {0, 1}, 24, kBob, false, 50);
  f.app().OnMergeDim(kBob, 1600, 212, -1, -1, -1, 0);
  f.j.alice.after(1600);
  ASSERT_EQ(f.views(), 1u);
  const Object view = f.j.alice.page->named("wallView").back();
  EXPECT_EQ(num(view, "dy"), -283);
  EXPECT_EQ(num(view, "wallW"), 3840);
}

TEST(WallCommands, ARearrangementIsNamedByItsShape) {
  struct Case {
    std::string page, shape;
  };
  const std::vector<Case> cases = {
      {R"({"m":"wallArrange","gx":[0,1,2],"gy":[0,0,0]})", "a row"},
      {R"({"m":"wallArrange","gx":[0,0,0],"gy":[0,1,2]})", "a stack"},
      {R"({"m":"wallArrange","gx":[0,1,0],"gy":[0,0,1]})", "a grid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    MemberWall f;
    f.merge(true, {kAlice, kBob, "ph-c"}, kBob);
    f.app().HandleMessage(c.page);
    EXPECT_EQ(f.j.alice.notesStarting("HUMAN", "🗺"),
              std::vector<std::string>{"🗺 the wall is re-arranged: " + c.shape});
    EXPECT_TRUE(f.j.bob.next("cmd_merge"));
  }
}

TEST(WallCommands, AnAcceptedJoinTakesTheFirstFreeCellInRowOrder) {
  struct Case {
    std::vector<int32_t> gx, gy;
    int64_t x, y;
  };
  const std::vector<Case> cases = {
      {{0, 1}, {0, 0}, 2, 0},
      {{0, 1, 2}, {0, 0, 0}, 3, 0},
      {{0, 1, 0}, {0, 0, 1}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gx.size());
    MemberWall f;
    std::vector<std::string> ids = {kAlice, kBob, "ph-c"};
    ids.resize(c.gx.size());
    f.app().OnMergeSet(true, ids, c.gx, c.gy, 24, kAlice, false, 50);
    f.app().HandleMessage(R"({"m":"wallAccept","id":"ph-z"})");
    auto l = f.j.bob.next("cmd_merge");
    ASSERT_TRUE(l);
    EXPECT_EQ(ints(*l, "gx").back(), c.x);
    EXPECT_EQ(ints(*l, "gy").back(), c.y);
  }
}

}  // namespace wall_test
}  // namespace palimbrosa::app

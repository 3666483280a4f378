// This PC's wall under load: the page's wall messages on the pump while the phones' sizes, the
// host's merges and new member lists arrive and the forming hold's timers fire.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../race_wait.h"
#include "app/app.h"
#include "app/wall/wall.h"
#include "peer.h"
#include "phone.h"
#include "play_fixture.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace wall_race_test {

using playtest::Hosting;
using testing::eventuallyOrDeadlock;
using testing::Phone;
using wire::Object;

TEST(WallRace, PageMessagesMergesSizesAndMembersTogether) {
  Hosting pc;
  Phone a(pc.port, "ph-aaaaaaaaaaaa", "Ann", {{"wl", 1}});
  Phone b(pc.port, "ph-bbbbbbbbbbbb", "Ben", {{"wl", 1}});
  ASSERT_TRUE(eventuallyOrDeadlock([&] {
    return pc.app->memberName(a.id) == "Ann" && pc.app->memberName(b.id) == "Ben";
  })) << racing::Deadlock("both phones in the party");
  const std::vector<wire::Member> all = {{pc.me, "Alice"}, {a.id, "Ann"}, {b.id, "Ben"}};
  const std::vector<wire::Member> noB = {{pc.me, "Alice"}, {a.id, "Ann"}};

  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  // The phones announce their screens, over and over.
  others.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      a.say({{"type", "cmd_mdim"}, {"w", 400 + i % 7}, {"h", 800}, {"um", 300}});
      b.say({{"type", "cmd_mdim"}, {"w", 600}, {"h", 900 + i % 5}});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The host's own merges and member lists, as its lines would bring them.
  others.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      if (i % 3 == 0) pc.app->OnMembersChanged(i % 2 ? all : noB);
      pc.partyHost()->BroadcastMerge(true, {pc.me, a.id, b.id}, std::vector<int>{0, 1, 0},
                                     std::vector<int>{0, 0, 1}, 24 + i % 3, pc.me, i % 2, 50);
      if (i % 4 == 0)
        pc.partyHost()->BroadcastMerge(false, {}, std::nullopt, std::nullopt, 24, pc.me, false, 50);
    }
  });
  // The hold's and the render's timers.
  others.emplace_back([&] {
    while (!done) {
      pc.clock.Advance(97);
      pc.app->runDueTimers();
    }
  });
  for (int i = 0; i < 300; ++i) {
    pc.say(fmt::format(R"({{"m":"vp","w":{},"h":{}}})", 1280 + (i % 4) * 40, 720));
    pc.say(R"({"m":"wallArrange","gx":[0,0,1],"gy":[0,1,0]})");
    pc.say(fmt::format(R"({{"m":"wallFill","on":{}}})", i % 2 ? "true" : "false"));
    pc.say(fmt::format(R"({{"m":"wallCal","id":"{}","voff":{}}})", a.id, i % 9));
    pc.say(R"({"m":"wallGuides","on":true})");
  }
  done = true;
  for (std::thread& t : others)
    t.join();

  // The last wall: three panels in a row, every size known.
  pc.app->OnMembersChanged(all);
  pc.say(fmt::format(R"({{"m":"wallStart","ids":["{}","{}","{}"]}})", pc.me, a.id, b.id));
  // Their last sizes, as the host reports them (their lines' budgets are spent by now).
  pc.app->OnMergeDim(a.id, 401, 801, -1, -1, -1, 300);
  pc.app->OnMergeDim(b.id, 601, 901, -1, -1, -1, 0);
  pc.after(2000);
  pc.after(2000);
  const Object view = pc.page->named("wallView").back();
  EXPECT_EQ(wire::OptInt(&view, "idx", -1), 0);
  EXPECT_EQ(wire::OptInt(&view, "n", 0), 3);
  const Object wall = pc.page->named("wall").back();
  EXPECT_TRUE(wire::OptBool(&wall, "on", false));
}

}  // namespace wall_race_test
}  // namespace palimbrosa::app

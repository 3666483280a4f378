// Joins that never get in, with the whole program and its real page on an X server of the
// test's own, in a network namespace beside one other machine: an address where no machine
// answers, and a machine where no program listens on the party port. Until a welcome the page
// says where this PC is joining and never shows a party; the join ends on the first screen with
// the words of a failed join. A picture of the window is taken while it joins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../netns_thread.h"
#include "../party_e2e/lab.h"
#include "../win/xserver.h"
#include "page_picture.h"
#include "program.h"

namespace palimbrosa::e2e {
namespace join_fail_test {

using win::testing::XServer;

const std::string kFailedJoin =
    "join watch: toast 🔌 Couldn't reach the host from this PC — you can host the party from "
    "this PC instead.";

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// The last place the page gave for the joining line ("joining box at x,y,w,h").
Box joiningBox(const std::string& log) {
  Box b;
  const std::string mark = "joining box at ";
  const size_t at = log.rfind(mark);
  if (at != std::string::npos)
    std::sscanf(log.c_str() + at + mark.size(), "%d,%d,%d,%d", &b.x, &b.y, &b.w, &b.h);
  return b;
}

// How many pixels of the window's picture (saved as <name>.png) inside the box have the colour
// of the joining line's border (#ffc857, the page's "busy"); -1 when there is no picture.
int busyPixels(const std::string& window, const std::string& name, const Box& box) {
  const WindowPicture pic = takeWindowPicture(window, name);
  if (pic.width == 0) return -1;
  int n = 0;
  for (int y = std::max(0, box.y); y < std::min(pic.height, box.y + box.h); y++)
    for (int x = std::max(0, box.x); x < std::min(pic.width, box.x + box.w); x++)
      n += pic.at(x, y) == 0xffc857;
  return n;
}

TEST(JoinFailOnPage, AJoinThatNeverGetsInShowsNoPartyAndEndsInTheFailedJoinsWords) {
  XServer x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb could not be started";
  Lab lab(2);
  ASSERT_TRUE(lab.ok()) << "could not make network namespaces (this test needs root and ip(8))";
  Program p;
  p.setDisplay(std::getenv("DISPLAY"));
  // Somebody who has had the tour, at the window size the screens are laid out for.
  std::ofstream(p.dataDir() + "/settings.json")
      << R"({"name":"DJ Comet","partyName":"Neon Lagoon","onboarded":true,"tourSeen":1,)"
      << R"("winX":40,"winY":40,"winW":1180,"winH":780,"winMax":false})";
  const std::string pageDir = layOutPageWith(p.dataDir(), "join_watch.js");
  ASSERT_FALSE(pageDir.empty()) << "the pages could not be laid out with the watcher";
  testing::RunInNetns(lab.ns(2), [&] { p.Start(); });
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const int slow = 60000;
  ASSERT_TRUE(p.waitLog("join watch: home screen", 1, slow)) << p.log() << p.stderrText();

  // The address of no machine, then a machine (namespace 1) where no program listens: the
  // ladder of each may take its full course, up to a minute and a half.
  const struct {
    std::string ip;
    std::string what;
  } joins[] = {{"10.42.0.99", "no-machine"}, {"10.42.0.1", "no-program"}};
  int ended = 0;
  for (const auto& j : joins) {
    SCOPED_TRACE(j.what);
    std::ofstream(pageDir + "/join-to.txt", std::ios::trunc) << j.ip;
    const std::string joiningLine =
        "join watch: home screen, joining: 🔌 Joining the party at " + j.ip + ":42901…";
    ASSERT_TRUE(p.waitLog(joiningLine, 1, slow)) << p.log();
    ASSERT_TRUE(p.waitLog("joining box at", ended + 1, slow)) << p.log();
    const std::string window = XServer::windowId();
    ASSERT_FALSE(window.empty());
    const Box box = joiningBox(p.log());
    const int busy = busyPixels(window, "joining-" + j.what, box);
    ASSERT_GE(busy, 0) << "no picture of the window (the test needs xwd and netpbm: "
                          "scripts/setup.sh)";
    // The joining line's border is drawn where the page says the line is: it is on screen.
    EXPECT_GT(busy, 100) << "no joining line in the picture at " << box.x << "," << box.y << " "
                         << box.w << "x" << box.h;

    EXPECT_TRUE(p.waitLog(kFailedJoin, ++ended, 100000)) << p.log();
    // Back on the first screen, saying nothing of a join any more.
    EXPECT_TRUE(p.waitLog("join watch: home screen\n", ended + 1, slow)) << p.log();
  }
  const std::string log = p.log();
  EXPECT_EQ(Program::occurrences(log, "join watch: party screen"), 0)
      << "a party was shown for a join that never got in:\n"
      << log;
  EXPECT_EQ(Program::occurrences(log, "Lost the party connection"), 0) << log;
  EXPECT_EQ(p.Term(), 0);
}

}  // namespace join_fail_test
}  // namespace palimbrosa::e2e

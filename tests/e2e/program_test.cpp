// The whole program, headless, each case with its own HOME.
#include <gtest/gtest.h>

#include "program.h"

namespace palimbrosa::e2e {
namespace program_test {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tag = contentTag();
    ASSERT_EQ(tag.size(), 12u);
    layOutProbePage(p.dataDir(), tag);
  }
  Program p;
  std::string tag;
};

TEST_F(ProgramTest, PageMessagesMakeTheRoundTripAndTheProgramClosesOnSigterm) {
  p.Start();
  // The page is served from web-<tag> at the page host; its messages reach HandleMessage
  // (the page's own log line is written by it), and native messages run its receiver.
  ASSERT_TRUE(p.waitLog("probe page up at https://palimbrosa.invalid")) << p.log();
  ASSERT_TRUE(p.waitLog("probe heard ")) << p.log();
  EXPECT_FALSE(p.browserProcesses().empty());
  // Without a display nothing shows: one line on the terminal says that it runs all the same.
  EXPECT_EQ(p.stderrText(),
            "palimbrosa: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so it runs "
            "without a window; its data folder is " +
                p.dataDir() + " and its logs are in " + p.dataDir() + "/logs — Ctrl-C closes it\n");

  EXPECT_EQ(p.Term(), 0);
  EXPECT_NE(p.log().find("UI  closing"), std::string::npos);
  // Every browser process ended with the program.
  for (int i = 0; i < 1500 && !p.browserProcesses().empty(); ++i)
    usleep(20000);
  EXPECT_TRUE(p.browserProcesses().empty());
}

TEST_F(ProgramTest, ASecondStartWakesTheFirstAndEnds) {
  p.Start();
  ASSERT_TRUE(p.waitLog("probe page up at"));
  pid_t second = p.spawn({});
  EXPECT_EQ(Program::waitExit(second, kEventMs), 0);
  // The second wrote its crash-log line and nothing else.
  EXPECT_EQ(Program::occurrences(readWhole(p.dataDir() + "/logs/crash.log"), "==== Palimbrosa"), 2);
  EXPECT_EQ(Program::occurrences(p.log(), "started on"), 1);
  EXPECT_EQ(Program::occurrences(p.stderrText(), "runs without a window"), 1);
  EXPECT_EQ(p.Term(), 0);
}

TEST_F(ProgramTest, ACrashedRendererReloadsThePageOncePer20Seconds) {
  p.Start();
  ASSERT_TRUE(p.waitLog("probe page up at"));
  for (pid_t r : p.browserProcesses("renderer"))
    kill(r, SIGKILL);
  ASSERT_TRUE(
      p.waitLog("the browser failed: this page's renderer exited (kind 1) — the page is "
                "loaded again"))
      << p.log();
  ASSERT_TRUE(p.waitLog("probe page up at", 2)) << "the page did not come back";

  for (pid_t r : p.browserProcesses("renderer"))
    kill(r, SIGKILL);
  ASSERT_TRUE(p.waitLog("the browser failed: this page's renderer exited (kind 1)", 2));
  const std::string log = p.log();
  // The 20 s count from the reload: on a machine so slow that the page took that long to come
  // back, the second exit is a new failure and is reloaded too.
  const int64_t gap = Program::lineTime(log, "this page's renderer exited", 2) -
                      Program::lineTime(log, "the page is loaded again");
  EXPECT_EQ(Program::occurrences(log, "the page is loaded again"), gap < 20000 ? 1 : 2) << log;
  EXPECT_EQ(p.Term(), 0);
}

TEST_F(ProgramTest, TheUIWatchdogTellsAProcessThatStoodStillFromAStall) {
  pid_t pid = p.Start();
  ASSERT_TRUE(p.waitLog("probe page up at"));
  // The whole process stops, as it does while the PC sleeps: afterwards the watchdog says so
  // and calls it no stall.
  kill(pid, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  kill(pid, SIGCONT);
  ASSERT_TRUE(p.waitLog("UI  ⏸ the whole app stood still for ")) << p.log();
  EXPECT_EQ(Program::occurrences(p.log(), "the window has not answered"), 0) << p.log();
  // The watchdog and the health line end with the program, which still closes in time.
  EXPECT_EQ(p.Term(), 0);
}

TEST(Program, UnknownFlagsEndWithCode2AndHelpWith0) {
  Program p;
  EXPECT_EQ(Program::waitExit(p.spawn({"-nope"}), kEventMs), 2);
  EXPECT_EQ(Program::waitExit(p.spawn({"-h"}), kEventMs), 0);
}

}  // namespace program_test
}  // namespace palimbrosa::e2e

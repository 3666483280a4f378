// The whole program, headless, each case with its own HOME.
#include <gtest/gtest.h>

#include "program.h"

namespace palimbrosa::e2e {
namespace {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tag = contentTagBySha256sum();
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

  EXPECT_EQ(p.Term(), 0);
  EXPECT_NE(p.log().find("UI  closing"), std::string::npos);
  // Every browser process ended with the program.
  for (int i = 0; i < 50 && !p.browserProcesses().empty(); ++i)
    usleep(20000);
  EXPECT_TRUE(p.browserProcesses().empty());
}

TEST_F(ProgramTest, ASecondStartWakesTheFirstAndEnds) {
  p.Start();
  ASSERT_TRUE(p.waitLog("probe page up at"));
  pid_t second = p.spawn({});
  EXPECT_EQ(Program::waitExit(second, 5000), 0);
  // The second wrote its crash-log line and nothing else.
  EXPECT_EQ(Program::occurrences(readFile(p.dataDir() + "/logs/crash.log"), "==== Palimbrosa"), 2);
  EXPECT_EQ(Program::occurrences(p.log(), "started on"), 1);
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
  EXPECT_EQ(Program::occurrences(log, "the page is loaded again"), 1) << log;
  EXPECT_EQ(p.Term(), 0);
}

TEST(Program, UnknownFlagsEndWithCode2AndHelpWith0) {
  Program p;
  EXPECT_EQ(Program::waitExit(p.spawn({"-nope"}), 5000), 2);
  EXPECT_EQ(Program::waitExit(p.spawn({"-h"}), 5000), 0);
}

}  // namespace
}  // namespace palimbrosa::e2e

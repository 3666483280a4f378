// The process entry's rules, without a browser.
#include <gtest/gtest.h>

#include <future>

#include "../win/shared.h"
#include "entry.h"
#include "inbox.h"

namespace palimbrosa::entry {
namespace entry_test {

// deviceNameFrom trims first and tests for emptiness after, so a host name of blanks alone falls
// back just as an empty one does. The name is then held to 40 bytes, not 40 characters. The last
// two rows sit on either side of that limit: 38 ASCII bytes and a two-byte "é" make exactly 40 and
// stay, while 39 and an "é" would make 41.
TEST(DeviceName, TrimsFallsBackAndCutsWholeCharacters) {
  const std::string sixty(60, 'a');
  // "é" is two bytes: 39 ASCII bytes and an "é" would cross byte 40, so it goes whole.
  const std::string crossing = std::string(39, 'x') + "\xC3\xA9" + "yz";
  const std::pair<std::string, std::string> cases[] = {
      {"  studio-pc \n", "studio-pc"},
      {"", "Linux PC"},
      {" \t ", "Linux PC"},
      {sixty, std::string(40, 'a')},
      {crossing, std::string(39, 'x')},
      {std::string(38, 'x') + "\xC3\xA9" + "yz", std::string(38, 'x') + "\xC3\xA9"},
  };
  for (const auto& [host, name] : cases)
    EXPECT_EQ(deviceNameFrom(host), name) << host;
}

TEST(Usage, HelpAndAnUnknownFlagTellTheOneFlag) {
  const std::string usage =
      "Usage of palimbrosa:\n"
      "  -debug\n"
      "    \tenable Chromium's developer tools and context menu\n";
  using win::testing::shellOutput;
  // The built program itself runs here. Its stderr is folded into stdout and the shell appends the
  // exit status, so one comparison covers text and status, and a stray extra line would fail it.
  EXPECT_EQ(shellOutput(std::string(PALIMBROSA_BIN) + " -help 2>&1; echo \"exit $?\""),
            usage + "exit 0\n");
  EXPECT_EQ(shellOutput(std::string(PALIMBROSA_BIN) + " -verbose 2>&1; echo \"exit $?\""),
            "flag provided but not defined: -verbose\n" + usage + "exit 2\n");
}

TEST(RendererFailure, ReasonsAndReloads) {
  // 2^31 does not fit a signed 32-bit int, so the shift starts from an int64_t. It also puts a
  // lastReload of 0 about 24 days back, so those rows are never held back by a recent reload.
  const int64_t now = int64_t{1} << 31;
  struct Case {
    int kind;
    // In milliseconds on the same clock as now; the rule looks at the difference between the two.
    int64_t lastReload;
    std::string line;
    Reload reload;
  };
  const Case cases[] = {
      {0, 0, "the browser failed: the browser process exited (kind 0)", Reload::None},
      {1, 0, "the browser failed: this page's renderer exited (kind 1) — the page is loaded again",
       Reload::Page},
      {2, 0,
       "the browser failed: this page's renderer stopped answering (kind 2) — the page is loaded "
       "again",
       Reload::Page},
      {3, 0,
       "the browser failed: a frame's renderer exited (kind 3) — the player's page is loaded again",
       Reload::Stage},
      {6, 0, "the browser failed: the GPU process exited (kind 6)", Reload::None},
      {42, 0, "the browser failed: an unknown process exited (kind 42)", Reload::None},
      // A second failure 10 s after a reload is only logged; 20 s after, it reloads again.
      {1, now - 10000, "the browser failed: this page's renderer exited (kind 1)", Reload::None},
      {1, now - 20000,
       "the browser failed: this page's renderer exited (kind 1) — the page is loaded again",
       Reload::Page},
  };
  for (const Case& c : cases) {
    RendererFailure f = rendererFailure(c.kind, now, c.lastReload);
    EXPECT_EQ(f.line, c.line);
    EXPECT_EQ(f.reload, c.reload) << c.line;
  }
}

// One rectangle is carried through the three calls, so each expectation builds on the step before.
// The max flag follows every call, even one whose position and size are refused.
TEST(RememberRect, AMaximisedOrTinyWindowKeepsTheNormalRectangle) {
  WinRect kept{10, 20, 1000, 700, false};
  rememberRect(kept, 0, 0, 1920, 1080, true);  // moved while maximised
  EXPECT_EQ((std::tuple{kept.x, kept.y, kept.w, kept.h, kept.max}),
            (std::tuple{10, 20, 1000, 700, true}));
  // A width of 150 is enough to refuse the whole rectangle although the height of 600 is ordinary,
  // yet max still goes back to false.
  rememberRect(kept, 5, 5, 150, 600, false);  // tiny
  EXPECT_EQ((std::tuple{kept.x, kept.y, kept.w, kept.h, kept.max}),
            (std::tuple{10, 20, 1000, 700, false}));
  rememberRect(kept, 30, 40, 900, 650, false);
  EXPECT_EQ((std::tuple{kept.x, kept.y, kept.w, kept.h, kept.max}),
            (std::tuple{30, 40, 900, 650, false}));
}

TEST(PageInbox, AFullQueueDropsAndSaysSoAtTheFirstAndEvery500th) {
  std::vector<std::string> warned;
  PageInbox inbox(8192, [&](const std::string& w) { warned.push_back(w); });
  for (int i = 0; i < 8193; ++i)
    inbox.Offer("{\"m\":\"x\"}");  // the pump is not reading
  EXPECT_EQ(inbox.dropped(), 1);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], "the page is sending faster than the app can read — 1 message(s) dropped");
  // These take the count from 1 to 500; drops 2 to 499 give no warning, so only the second one is
  // added.
  for (int i = 0; i < 499; ++i)
    inbox.Offer("{}");
  EXPECT_EQ(inbox.dropped(), 500);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[1].find("— 500 message(s)"), std::string::npos);

  // Closing: queued messages are still handed out, new ones are not taken or counted.
  inbox.Close();
  // The queue is still full here, so an inbox that ignored the close would count this as drop 501.
  inbox.Offer("{}");
  EXPECT_EQ(inbox.dropped(), 500);
  size_t handed = 0;
  while (inbox.Next())
    ++handed;
  EXPECT_EQ(handed, 8192u);
}

TEST(StopInTime, AStopThatHangsIsLeftBehindWithAWarning) {
  std::promise<void> pump;
  pump.set_value();
  std::promise<void> release;
  // The stop holds its own copy of the shared future, so it can go on waiting after stopInTime has
  // given up on it.
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> warned;
  EXPECT_FALSE(stopInTime(
      pump.get_future().share(), [released] { released.wait(); },
      [&](const std::string& w) { warned.push_back(w); }, 50));
  EXPECT_EQ(warned, std::vector<std::string>{"the network did not let go in time; closing anyway"});
  // Released only after the checks, so the stop is sure to outlast the 50 ms limit.
  release.set_value();
}

TEST(StopInTime, StopRunsAfterThePumpAndItsFailureIsLogged) {
  std::promise<void> pump;
  std::atomic<bool> pumpFinished{false};
  std::vector<std::string> warned;
  std::thread pumpTask([&] {
    // Set before the promise, so a stop that waits for the pump's future must see true.
    pumpFinished = true;
    pump.set_value();
  });
  bool stopSawPump = false;
  // A stop that throws has still ended in time: the result is true and the exception's text
  // becomes the warning.
  EXPECT_TRUE(stopInTime(
      pump.get_future().share(),
      [&] {
        stopSawPump = pumpFinished;
        throw std::runtime_error("the host would not close");
      },
      [&](const std::string& w) { warned.push_back(w); }, 5000));
  // Destroying a thread that was not joined ends the process, so nothing above may leave the test
  // early.
  pumpTask.join();
  EXPECT_TRUE(stopSawPump);
  EXPECT_EQ(warned, std::vector<std::string>{"shutdown: the host would not close"});
}

}  // namespace entry_test
}  // namespace palimbrosa::entry

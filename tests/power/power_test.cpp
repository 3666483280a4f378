/*
 * Checks the wish to stay awake at three levels: Awake against a fake logind on a private bus,
 * StayAwake with its request, log, timer and clock replaced by recorders, and both joined. Read is
 * checked on a made-up directory of power supplies. Awake remembers between calls what it holds,
 * so a test that gains an inhibitor finishes by asking for neither; otherwise the next one would
 * begin with it still held.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "fake_logind.h"
#include "power/power.h"
#include "power/stayawake.h"

namespace palimbrosa::power {
namespace power_test {

using testing::FakeLogind;

TEST(Awake, InhibitorsFollowTheWishesOverLogind) {
  // Writing to a pipe or socket whose other end is closed would otherwise end the whole process.
  // The setting outlasts this test.
  signal(SIGPIPE, SIG_IGN);
  FakeLogind logind;
  ASSERT_TRUE(logind.Serve());

  ASSERT_TRUE(Awake(true, false).ok());
  ASSERT_EQ(logind.calls().size(), 1u);
  FakeLogind::Call sleep = logind.calls()[0];
  EXPECT_EQ(sleep.what, "sleep");
  EXPECT_EQ(sleep.who, "Palimbrosa");
  EXPECT_EQ(sleep.why, "Palimbrosa: a party is playing");
  EXPECT_EQ(sleep.mode, "block");

  // The sleep inhibitor is held already, so only the one for the screen is new, and logind knows
  // it as "idle".
  ASSERT_TRUE(Awake(true, true).ok());
  ASSERT_EQ(logind.calls().size(), 2u);
  EXPECT_EQ(logind.calls()[1].what, "idle");
  ASSERT_TRUE(Awake(true, true).ok());  // nothing new to ask
  EXPECT_EQ(logind.calls().size(), 2u);

  ASSERT_TRUE(Awake(true, false).ok());
  // Giving up the screen closes the second inhibitor alone; the first must survive it.
  EXPECT_TRUE(logind.waitReleased(1));
  EXPECT_TRUE(logind.held(0));
  ASSERT_TRUE(Awake(false, false).ok());
  EXPECT_TRUE(logind.waitReleased(0));
}

TEST(Awake, ARefusalIsReportedAndAskedAgainNextTime) {
  FakeLogind logind;
  ASSERT_TRUE(logind.Serve());
  logind.refuse = true;
  // Both wishes are refused, and one error carries both reasons, separated by a line break.
  base::Status refused = Awake(true, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("the system request: "), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("\nthe screen request: "), std::string::npos) << refused.error();
  logind.refuse = false;
  ASSERT_TRUE(Awake(true, false).ok());
  // Refused calls aren't recorded, so this single call is the new request: a refused wish must not
  // be remembered as held.
  EXPECT_EQ(logind.calls().size(), 1u);
  ASSERT_TRUE(Awake(false, false).ok());
}

TEST(Awake, WithoutLogindNothingIsHeldAndNothingWasWanted) {
  FakeLogind bus;  // a bus, but no logind on it
  EXPECT_FALSE(Awake(true, false).ok());
  // Letting go with nothing held succeeds even though logind can't be reached.
  EXPECT_TRUE(Awake(false, false).ok());
  EXPECT_EQ(FullSpeed(true).error(), kUnsupported);
}

// The party's power wishes with a clock driven by hand.
class Party : public ::testing::Test {
 protected:
  // keeper is declared last, so the lists and the clock its lambdas use are built before it and
  // destroyed after it.
  Party()
      : keeper({[this](bool s, bool d) {
                  asked.push_back({s, d});
                  return refuse ? base::Status(base::Fail("denied")) : base::Status();
                },
                [this](std::string_view ch, std::string_view text) {
                  lines.push_back(std::string(ch) + " " + std::string(text));
                },
                [this](int64_t delay, std::function<void()> fn) {
                  // Callbacks are only stored; a test advances the clock and then runs them by
                  // hand.
                  timers.push_back({delay, std::move(fn)});
                },
                &clock}) {}
  // The callback reads the fields when it fires, so it syncs with the latest state, not with the
  // one that queued it. The fields are set after Sync returns.
  void sync(bool inParty, bool playing, bool video) {
    keeper.Sync(inParty, playing, video, [this] { sync(inPartyNow, playingNow, videoNow); });
    inPartyNow = inParty;
    playingNow = playing;
    videoNow = video;
  }
  mono::Manual clock;
  bool refuse = false;
  std::vector<std::pair<bool, bool>> asked;
  std::vector<std::string> lines;
  std::vector<std::pair<int64_t, std::function<void()>>> timers;
  bool inPartyNow = false, playingNow = false, videoNow = false;
  StayAwake keeper;
};

TEST_F(Party, AFileKeepsThePCAwakeAndAPauseKeepsTheScreenFor10Minutes) {
  sync(true, true, false);  // a music file plays
  EXPECT_EQ(asked, (std::vector<std::pair<bool, bool>>{{true, false}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("SYNC 🌙 while the party runs this PC stays awake"), std::string::npos);
  EXPECT_NE(lines[0].find("(logind's inhibitor \"Palimbrosa: a party is playing\" — "
                          "systemd-inhibit --list shows it)"),
            std::string::npos);

  clock.Advance(5000);
  sync(true, false, false);  // paused: the screen stays on
  EXPECT_EQ(asked.back(), (std::pair{true, true}));
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, 600050);
  sync(true, false, false);  // a later state: no second timer
  EXPECT_EQ(timers.size(), 1u);

  // The pause began at 5000 ms and the timer is due at 605050, 50 ms past the full ten minutes, so
  // the sync it triggers finds them over and lets the screen go.
  clock.Advance(600050);
  timers[0].second();
  EXPECT_EQ(asked.back(), (std::pair{true, false}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "SYNC 🌙 no music for 10 minutes: the desktop's power settings decide when this "
            "screen goes off again (on its battery a laptop then sleeps out of the party; it "
            "comes back in when woken)");
  sync(true, false, false);
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Party, LeavingWhileAVideoPlaysReleasesBoth) {
  sync(true, true, true);
  EXPECT_EQ(asked.back(), (std::pair{true, true}));
  sync(false, false, false);
  EXPECT_EQ(asked.back(), (std::pair{false, false}));
  EXPECT_EQ(lines.back(),
            "SYNC 🌙 the party is over: the desktop's power settings decide when this PC sleeps "
            "again");
  sync(false, false, false);
  // The two requests are the one on joining and the one on leaving; leaving again asks nothing.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(timers.empty());
}

TEST_F(Party, ARefusalIsSaidOncePerParty) {
  refuse = true;
  sync(true, true, true);
  sync(true, true, false);
  sync(true, true, true);
  EXPECT_EQ(asked.size(), 3u);  // asked again at every change
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "WARN 🌙 logind would not keep this PC awake for the party: denied — plug it in, and "
            "keep it from sleeping while the party plays");
  // Leaving ends the silence after a warning, so a refusal in the next party is reported again:
  // two lines for two parties.
  sync(false, false, false);
  sync(true, true, false);
  EXPECT_EQ(lines.size(), 2u);
}

TEST(PartyOverLogind, TheReasonReachesLogindAndNoLogindWarnsOnce) {
  FakeLogind logind;
  ASSERT_TRUE(logind.Serve());
  std::vector<std::string> lines;
  mono::Manual clock;
  // Here the real Awake is plugged in. The timer drops its callback, so the null one passed to
  // Sync below can't be run by it.
  StayAwake keeper({Awake,
                    [&](std::string_view ch, std::string_view t) {
                      lines.push_back(std::string(ch) + " " + std::string(t));
                    },
                    [](int64_t, std::function<void()>) {}, &clock});
  keeper.Sync(true, true, true, nullptr);
  ASSERT_EQ(logind.calls().size(), 2u);
  EXPECT_EQ(logind.calls()[0].why, "Palimbrosa: a party is playing");
  keeper.Sync(false, false, false, nullptr);
  EXPECT_TRUE(logind.waitReleased(0));
  EXPECT_TRUE(logind.waitReleased(1));

  // The bus itself keeps running; only the name loses its owner, so requests fail while a
  // connection is still possible.
  logind.Stop();  // no logind any more: one WARN, and the party goes on
  keeper.Sync(true, true, false, nullptr);
  keeper.Sync(true, true, true, nullptr);
  int warns = 0;
  // rfind from position 0 can match only at the start of the line, so this counts the lines on the
  // WARN channel.
  for (const std::string& l : lines)
    warns += l.rfind("WARN ", 0) == 0;
  EXPECT_EQ(warns, 1);
  keeper.Sync(false, false, false, nullptr);
}

TEST(Read, PowerSuppliesFromTheKernelList) {
  char tmpl[] = "/tmp/palimbrosa-psu-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  // Mimics the kernel's layout: a directory for each supply and a file for each attribute, with
  // the value ending in a line break that Read has to cope with.
  auto supply = [&](const std::string& name, std::vector<std::pair<std::string, std::string>> f) {
    std::filesystem::create_directories(root + "/" + name);
    for (auto& [k, v] : f)
      std::ofstream(root + "/" + name + "/" + k) << v << "\n";
  };
  // The path is a global, so it must be put back. The checks below are EXPECTs, which carry on
  // after a failure, so the restoring line is still reached.
  const std::string saved = sysPowerSupply;
  sysPowerSupply = root;
  supply("AC", {{"type", "Mains"}, {"online", "0"}});
  supply("BAT0", {{"type", "Battery"}, {"present", "1"}});
  // The scope "Device" marks the battery of a peripheral, which must not count as the PC's own.
  supply("hid-mouse", {{"type", "Battery"}, {"scope", "Device"}});
  Status on = Read();
  EXPECT_TRUE(on.Known);
  EXPECT_TRUE(on.OnBattery);
  EXPECT_TRUE(on.HasBattery);
  EXPECT_EQ(on.WifiAC, -1);

  // The temporary stream is closed at the end of this statement, so the new value is on disk
  // before Read looks.
  std::ofstream(root + "/AC/online") << "1\n";
  EXPECT_FALSE(Read().OnBattery);
  std::filesystem::remove_all(root + "/AC");
  std::filesystem::remove_all(root + "/BAT0");
  Status desktop = Read();  // no mains reported: not on battery; a mouse is no battery
  EXPECT_FALSE(desktop.OnBattery);
  EXPECT_FALSE(desktop.HasBattery);

  // Without the directory the state is reported as unknown, which differs from a desktop that
  // merely lists no supplies.
  sysPowerSupply = root + "/missing";
  EXPECT_FALSE(Read().Known);
  sysPowerSupply = saved;
  std::filesystem::remove_all(root);
}

}  // namespace power_test
}  // namespace palimbrosa::power

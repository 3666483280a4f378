// A member's main page reloaded in the middle of a song, heard: a host and a member, each in its
// own network namespace with its own headless page host on its own speaker, play a film (a noise
// track). The member's whole page goes (its stage frame with it) and comes back: the fresh page's
// "ready" must be answered with what it needs to play on (the party, the clock, the state), so its
// frame plays the song again, in step, without waiting for the host's next state. The party's
// position rounds are left off, so only the member's own engine places it. Time bounds are loose:
// the machine is shared.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "app/timing/timing.h"
#include "party_sound.h"

namespace palimbrosa::e2e {
namespace reload_test {

constexpr int kMatchMs = 1000;

TEST(ReloadParty, AMemberPageReloadedMidSongPlaysAgainInStep) {
  SoundParty party;
  ASSERT_TRUE(party.ready()) << party.why();
  party.trackRecording();
  const int64_t anchor = party.loadFilm();
  ASSERT_GT(anchor, 0) << party.why();
  ASSERT_TRUE(party.bothPlaying()) << party.why();
  const int64_t pos = party.statePos();
  const size_t statesBefore = party.sentTo(false, "state").size();
  auto late = [&](int64_t at, int tries) {
    return party.latesFrom(at, kMatchMs, anchor, pos, tries);
  };
  party.waitHostClock(anchor + 8000);
  const SoundParty::Lates before = late(party.hostApp().timing().hostNowMs(), 3);
  ASSERT_TRUE(before.both()) << before.text << party.describe();

  win::testing::Harness& page = party.memberPage();
  const size_t played = page.named("playerPlaying").size();
  const int64_t reloaded = party.hostApp().timing().hostNowMs();
  page.window()->Eval("location.reload()");

  // Its player names the film playing again; no new state from the host was needed for it.
  ASSERT_TRUE(page.waitNamed("playerPlaying", played + 1, 30000))
      << "the reloaded page's player never played the film again\n" << party.describe();
  EXPECT_EQ(party.sentTo(false, "state").size(), statesBefore + 1)
      << "the page's ready is answered with the state held, and nothing more came from the host";
  const double playedIn =
      static_cast<double>(party.hostApp().timing().hostNowMs() - reloaded) / 1000.0;

  // In step on the recording: two readings in a row within 60 ms of where it sounded before (the
  // drift loop's 30 ms deadband either side), while the host plays on.
  int inStep = 0;
  int64_t backAt = 0;
  SoundParty::Lates l;
  while (party.hostApp().timing().hostNowMs() < reloaded + 40000 && inStep < 2) {
    const int64_t at = party.hostApp().timing().hostNowMs();
    l = late(at, 1);
    inStep = l.both() && std::abs(l.member - before.member) <= 60 ? inStep + 1 : 0;
    if (inStep == 1) backAt = at;
  }
  ASSERT_EQ(inStep, 2) << "40 s after the reload: " << (l.both() ? l.member - before.member : NAN)
                       << " ms from before\n" << l.text << party.describe();
  // The host never stopped.
  EXPECT_LE(std::abs(l.host - before.host), 60) << l.text;
  std::printf("reloaded: played again %.1f s after, in step (%+.1f ms) %.1f s after\n", playedIn,
              l.member - before.member, static_cast<double>(backAt - reloaded) / 1000.0);
}

}  // namespace reload_test
}  // namespace palimbrosa::e2e

// Listening rounds heard in a room: a host and a member, each with its own page host and speaker,
// the member's speaker 40 ms late behind a delay line, each App recording the room on a
// microphone of its own. The film is noise bursts, whose envelope has one clear lag. The host
// holds the deck: its campaign must start after the new song's lead, the member must answer with
// what its microphone heard, the first round's residual (read off the member's wire) must agree
// with the lateness the room's recording shows over that window, and the campaign must end
// together within its limits, its last round measuring the party within 40 ms and the room
// hearing it so after that round. Time bounds are loose: the machine is shared; a window of the
// recording in which a player stalled or glided is no reading, and the next one is read.
#include "liveroom.h"
#include "app/listening/listening.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace palimbrosa::e2e {
namespace liveroom_test {

constexpr int kLateMs = 40;
// How far the round's residual may lie from the room's own lateness over its window: one bin
// of the envelope.
constexpr double kReadingMs = 5;
constexpr double kTogetherMs = 40;

TEST(LiveRoom, TheHostsRoundsHearTheLateMemberAndLineThePartyUp) {
  LiveRoom room(kLateMs);
  const int64_t anchor = room.begin();
  ASSERT_GT(anchor, 0) << room.why();
  app::App& host = room.party().hostApp();

  // The campaign opens 3.5 s after the music is due; timers never fire early, and a busy
  // machine runs them late by far less than 15 s. On a busy machine a player can also start
  // late and silent, and a device the room cannot hear yet makes that try refuse without a
  // word: the regular check, 30 s on, opens the campaign then.
  const auto [line, opened] = room.said(true, {"SYNC", "🎧 sync: listening to the room ("}, 75000);
  ASSERT_GT(opened, 0) << room.story();
  if (line.find("(a new song)") != std::string::npos) {
    EXPECT_GE(opened, anchor + 3000) << room.story();
    EXPECT_LE(opened, anchor + 3500 + 15000) << room.story();
  } else {
    EXPECT_NE(line.find("(the regular check)"), std::string::npos) << line;
    const bool silentStart = room.said(true, {"silent until it is in step"}, 0).second != 0 ||
                             room.said(false, {"silent until it is in step"}, 0).second != 0;
    EXPECT_TRUE(silentStart) << "the new song's try never opened, with both players heard\n"
                             << room.story();
  }

  // The member hears its window on its own microphone at the room's rate.
  EXPECT_GT(room.said(false,
                      {"SYNC",
                       "🎧 this PC listened: 10.0 s at 50000 Hz (the sound server's "
                       "default processing), "},
                      60000)
                .second,
            0)
      << room.story();

  // The first result over a window the room heard still: its residual is the member's lateness
  // the room heard over that window. On two busy cores the players still glide through the
  // first four windows, or through every window of a short campaign; any later round reads the
  // room as well, one of a campaign asked for again too.
  const std::optional<FirstReading> first = room.firstReading(60000, 8);
  ASSERT_TRUE(first) << room.why() << "\n" << room.story();
  ASSERT_TRUE(first->room.found) << first->room.text << room.story();
  EXPECT_EQ(first->result.heard, 1) << room.story();
  EXPECT_NEAR(static_cast<double>(first->result.residual), std::fabs(first->room.ms), kReadingMs)
      << "the room heard " << first->room.text << room.story();

  // The rounds line the party up within the campaign's limit of 30.
  const int passes = room.together(150000);
  ASSERT_GE(passes, 1) << room.story();
  EXPECT_LE(passes, 30);
  const std::optional<LastReading> last = room.lastReading(static_cast<size_t>(passes), 10000);
  ASSERT_TRUE(last) << room.why() << "\n" << room.story();
  EXPECT_EQ(last->result.moved, 0) << room.story();
  EXPECT_LE(static_cast<double>(last->result.residual), kTogetherMs) << room.story();
  // Together as the room hears it after the last round. How near that lies to the last round's
  // residual is printed, not held: the players' own drift loops still move them by some 10 ms
  // between the round's window and the room's.
  ASSERT_TRUE(last->room.found) << last->room.text << room.story();
  EXPECT_LE(std::fabs(last->room.ms), kTogetherMs) << last->room.text << room.story();
  std::printf("last residual %lld ms, the room after it %s\n",
              static_cast<long long>(last->result.residual),
              last->room.text.c_str());

  // Settled: the next check is the long one.
  bool settled = false, armed = false;
  host.listening().withLive([&](app::liveRun& lv) {
    settled = lv.settled;
    armed = lv.repeat != nullptr;
  });
  EXPECT_TRUE(settled);
  EXPECT_TRUE(armed);

  // The host leaves and keeps what its brain learnt.
  host.leaveParty("the test is over");
  std::string brain;
  host.settingsRef().Read([&](const app::SettingsFields& s) { brain = s.SyncBrain; });
  EXPECT_NE(brain.find("\"v\":3"), std::string::npos) << "SyncBrain: " << brain;

  std::printf(
      "first residual %lld ms, room %s; together after %d pass(es), last residual %lld "
      "ms, room %s\n",
      static_cast<long long>(first->result.residual), first->room.text.c_str(), passes,
      static_cast<long long>(last->result.residual), last->room.text.c_str());
}

}  // namespace liveroom_test
}  // namespace palimbrosa::e2e

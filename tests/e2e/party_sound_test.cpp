// The main road, heard: a host and a member of one party, each with its own page host whose
// sound goes to its own speaker (a PulseAudio sink), the host playing a catalogue film whose
// address is answered by a local noise track. The two speakers feed the left and right channels
// of one recorded sink, so both are on one sample clock, and the offset between them is read by
// cross-correlation. A missing clock or schedule puts them seconds apart; in step they are within
// a few milliseconds. How close they are is the benchmark's figure; here the bound is loose.
#include "party_sound.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace palimbrosa::e2e {
namespace party_sound_test {

constexpr double kBoundMs = 150;

TEST(PartySound, HostAndMemberPlayTheFilmInStepThroughAPauseAndAResume) {
  SoundParty party;
  ASSERT_TRUE(party.ready()) << party.why();

  const int64_t start = party.loadFilm();
  ASSERT_GT(start, 0) << party.why();
  ASSERT_TRUE(party.bothPlaying()) << party.why();
  Offset first = party.settledOffset(start);
  ASSERT_TRUE(first.found) << first.text << party.describe();
  EXPECT_LE(std::abs(first.ms), kBoundMs) << first.text << party.describe();

  const int64_t paused = party.pause();
  ASSERT_GT(paused, 0) << party.why();
  EXPECT_TRUE(party.silentAfter(paused + 1500, 1500)) << "a paused party still sounds";

  const int64_t resumed = party.resume();
  ASSERT_GT(resumed, 0) << party.why();
  Offset again = party.settledOffset(resumed);
  ASSERT_TRUE(again.found) << again.text << party.describe();
  EXPECT_LE(std::abs(again.ms), kBoundMs) << again.text << party.describe();
  std::printf("offsets: start %s, resume %s\n", first.text.c_str(), again.text.c_str());
  RecordProperty("start_offset_ms", std::to_string(first.ms));
  RecordProperty("resume_offset_ms", std::to_string(again.ms));
}

}  // namespace party_sound_test
}  // namespace palimbrosa::e2e

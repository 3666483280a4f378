// A mix's blend through the real pages, heard: a host and a member PC, each in its own network
// namespace with its own headless page host on its own speaker of a recorded room
// (party_sound.h). The host plays a 440 Hz song from its crate and mixes a 660 Hz song in with
// a "fade" over 8 beats at 120 BPM; each page's own DJ panel hands its stage frame the files'
// addresses, the next file and the transition. On both speakers the 660 Hz tone must be absent
// before the bar line and the two tones equally loud, each about 3 dB down, near the blend's
// middle: a cut would cross on the bar line, a straight fade 6 dB down. Then the host cuts back
// to the first song, plainly, and its beats must land on that bar line too. Incoming beats hold
// the bar line to the worst the README allows (some 25 ms when the PC stalls before the mix; a
// few ms as a rule), so a regression of tens of ms fails here and not only in the benchmarks;
// how close to the middle the blend crosses is the benchmark's figure (bench/mixblend_bench.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dj_mix.h"

namespace palimbrosa::e2e {
namespace djblend_test {

constexpr int kTrackS = 40;
constexpr int kBeats = 8;
constexpr int kBlendMs = kBeats * kMixBeatMs;

TEST(DjBlendParty, AFadeOverEightBeatsBlendsTheTwoSongsOnBothSpeakers) {
  Room room;
  room.files = true;
  SoundParty party(room);
  ASSERT_TRUE(party.ready()) << party.why();
  party.trackRecording();
  party.startTasks();

  char tmpl[] = "/tmp/djblend-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  struct removed {
    const std::string& dir;
    ~removed() { std::filesystem::remove_all(dir); }
  } tracksGo{dir};
  std::vector<MixTrack> tracks = {{440, 4000, 0, dir + "/a.wav", ""},
                                  {660, 6000, 250, dir + "/b.wav", ""}};
  const std::string why = crateTracks(party, tracks, kTrackS);
  ASSERT_EQ(why, "");

  hostSays(party, R"({"m":"djPlay","id":")" + tracks[0].id + R"("})");
  const int64_t barAt = armMix(party, tracks[0], tracks[1], kTrackS * 1000, "fade", kBeats);
  ASSERT_GT(barAt, 0) << "the host armed no mix";
  const BlendHeard b = blendHeard(party, barAt, kBlendMs, tracks[0], tracks[1]);
  for (int ch : {0, 1}) {
    const char* who = ch == 0 ? "the host's speaker" : "the member's speaker";
    ASSERT_TRUE(b.heard(ch)) << who << " did not sound the blend: " << b.text;
    EXPECT_LT(b.before[ch], -30) << who << ": the incoming song sounded before the bar line; "
                                 << b.text;
    EXPECT_LE(std::abs(b.cross[ch]), 150) << who << ": " << b.text;
    EXPECT_NEAR(b.crossDb[ch], -3, 1.5) << who << ": the blend is not of equal power; " << b.text;
    EXPECT_LE(std::abs(b.first[ch]), 25)
        << who << ": the incoming beats are off the bar line; " << b.text;
  }
  RecordProperty("blend", b.text);

  // Then a plain cut back to the first song: its beats on the bar line on both speakers,
  // nothing of it before.
  const int64_t cutAt = armMix(party, tracks[1], tracks[0], kTrackS * 1000, "cut", 4);
  ASSERT_GT(cutAt, 0) << "the host armed no cut";
  // A cut has no blend to cross in: its beats are what is read.
  const BlendHeard c = blendHeard(party, cutAt, 0, tracks[1], tracks[0]);
  for (int ch : {0, 1}) {
    const char* who = ch == 0 ? "the host's speaker" : "the member's speaker";
    ASSERT_FALSE(std::isnan(c.first[ch])) << who << " did not sound the cut: " << c.text;
    EXPECT_LT(c.before[ch], -30) << who << ": the song cut to sounded before the bar line; "
                                 << c.text;
    EXPECT_LE(std::abs(c.first[ch]), 25)
        << who << ": the beats cut to are off the bar line; " << c.text;
  }
  RecordProperty("cut", c.text);
  if (::testing::Test::HasFailure()) {
    // A failed run's recording and both PCs' lines outlive it: blend.py reads the blend again from
    // the bar line less kMixBeforeMs on the recording's clock.
    char keep[] = "/tmp/djblend-failed-XXXXXX";
    const std::string kept = mkdtemp(keep);
    std::error_code ec;
    std::filesystem::copy_file(party.recording(), kept + "/room.raw", ec);
    std::ofstream(kept + "/lines.txt")
        << "bar " << barAt << " zero " << party.recordingZero() << "\n"
        << b.text << "\n"
        << c.text << "\n"
        << party.bothLines({""}, 3000);
    std::cerr << "the recording and both PCs' lines are kept in " << kept << "\n";
  }
}

}  // namespace djblend_test
}  // namespace palimbrosa::e2e

// "▶ Play now" of a crate file in a party of two PCs, heard: a host and a member PC, each in its
// own network namespace with its own headless page host on its own speaker of a recorded room
// (party_sound.h). The song is a minute of a 440 Hz tone, 6 MB, a size the phones would be given
// 8 s to copy; with no phone in the party both speakers must sound it within 3 s of the press.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dj_mix.h"

namespace palimbrosa::e2e {
namespace djplaynow_test {

constexpr int kTrackS = 60;
constexpr int64_t kWithinMs = 3000;
// What is read of the room after the press: long enough to see a start that came far too late.
constexpr int64_t kReadMs = 6000;

// The ms after `fromMs` (into the recording) at which each speaker first sounds a 10 ms stretch
// louder than -40 dBFS; -1 for one that stayed silent through `spanMs`.
std::vector<int64_t> firstSound(const std::string& recording, int64_t fromMs, int64_t spanMs) {
  std::ifstream in(recording, std::ios::binary);
  const int64_t perMs = kRoomRate / 1000;
  in.seekg(fromMs * perMs * kRoomFrameBytes);
  std::vector<int16_t> pcm(static_cast<size_t>(spanMs * perMs * 2));
  in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  pcm.resize(static_cast<size_t>(in.gcount()) / 2);
  const double floor = 32768.0 * std::pow(10.0, -40.0 / 20.0);
  std::vector<int64_t> out = {-1, -1};
  const size_t window = static_cast<size_t>(10 * perMs);
  for (int ch : {0, 1}) {
    for (size_t at = 0; at + window * 2 <= pcm.size(); at += window * 2) {
      double sum = 0;
      for (size_t i = 0; i < window; i++) {
        const double v = pcm[at + i * 2 + static_cast<size_t>(ch)];
        sum += v * v;
      }
      if (std::sqrt(sum / static_cast<double>(window)) > floor) {
        out[static_cast<size_t>(ch)] = static_cast<int64_t>(at / 2) / perMs;
        break;
      }
    }
  }
  return out;
}

TEST(DjPlayNowParty, ACrateFileSoundsOnBothPcsWithinThreeSecondsOfThePress) {
  Room room;
  room.files = true;
  SoundParty party(room);
  ASSERT_TRUE(party.ready()) << party.why();
  party.startTasks();
  party.trackRecording();
  TempDir dir("djplaynow");
  std::vector<MixTrack> tracks = {{440, 4000, 0, dir.path + "/a.wav", ""}};
  ASSERT_EQ(crateTracks(party, tracks, kTrackS), "");
  ASSERT_GT(std::filesystem::file_size(tracks[0].path), 5'000'000u);

  const int64_t zero = party.recordingZero();
  ASSERT_NE(zero, 0) << "the recording's clock was not tracked";
  const int64_t pressed = party.hostApp().timing().hostNowMs();
  hostSays(party, R"({"m":"djPlay","id":")" + tracks[0].id + R"("})");
  party.waitHostClock(pressed + kReadMs);
  party.waitRecorded(static_cast<double>(pressed + kReadMs - zero) / 1000.0);
  const std::vector<int64_t> heard = firstSound(party.recording(), pressed - zero, kReadMs);
  for (int ch : {0, 1}) {
    const char* who = ch == 0 ? "the host's speaker" : "the member's speaker";
    const int64_t at = heard[static_cast<size_t>(ch)];
    EXPECT_GE(at, 0) << who << " was silent for " << kReadMs << " ms after the press";
    EXPECT_LE(at, kWithinMs) << who << " sounded the song " << at << " ms after the press";
  }
  RecordProperty("heard", std::to_string(heard[0]) + " " + std::to_string(heard[1]));
  if (::testing::Test::HasFailure()) std::cerr << party.bothLines({"new song"}, 3000);
}

}  // namespace djplaynow_test
}  // namespace palimbrosa::e2e

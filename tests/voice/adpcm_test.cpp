// The frames' ADPCM against Python's audioop, frame by frame: the committed fixture always, and a
// live run of the same generator on other inputs when Debian's python3 (which has audioop) is
// there. Each voice frame must carry the coder state audioop had at the frame's start, codes
// equal to audioop's, and decode to exactly what audioop.adpcm2lin decodes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "voice/adpcm.h"
#include "voice/frame.h"

namespace palimbrosa::voice {
namespace adpcm_test {

const std::string kGenerator = std::string(TEST_SOURCE_DIR) + "/fixtures/make_adpcm.py";
constexpr const char* kDebianPython = "/usr/bin/python3";

// One frame as audioop coded it.
struct AudioopFrame {
  std::string stream;
  int32_t pred = 0;
  int32_t index = 0;
  std::vector<int16_t> pcm;
  std::vector<uint8_t> codes;
  std::vector<int16_t> decoded;
};

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::vector<int16_t> SamplesFromHex(const std::string& hex) {
  std::vector<uint8_t> bytes = FromHex(hex);
  std::vector<int16_t> samples;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    samples.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
  return samples;
}

std::vector<AudioopFrame> ReadFrames(std::istream& in) {
  std::vector<AudioopFrame> frames;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    AudioopFrame f;
    std::string pcm, codes, decoded;
    fields >> f.stream >> f.pred >> f.index >> pcm >> codes >> decoded;
    f.pcm = SamplesFromHex(pcm);
    f.codes = FromHex(codes);
    f.decoded = SamplesFromHex(decoded);
    frames.push_back(std::move(f));
  }
  return frames;
}

// Packs every stream with one state carried from frame to frame, as a sender does, and holds
// each frame against audioop's; returns how many frames were compared.
int ExpectFramesLikeAudioop(const std::vector<AudioopFrame>& frames) {
  AdpcmState state;
  std::string stream;
  int seq = 0;
  for (const AudioopFrame& want : frames) {
    if (want.stream != stream) {
      stream = want.stream;
      state.Reset();
    }
    EXPECT_EQ(want.pcm.size(), static_cast<size_t>(kFrameSamples));
    EXPECT_EQ(want.codes.size(), 80u);
    std::vector<uint8_t> frame = PackFrame(seq, seq * 10, 7, true, want.pcm, state);
    std::string where = stream + " frame " + std::to_string(seq++);
    if (!IsFrame(frame)) {
      ADD_FAILURE() << where << " fails the frame test";
      continue;
    }
    EXPECT_EQ(static_cast<int16_t>(frame[14] << 8 | frame[15]), want.pred) << where;
    EXPECT_EQ(frame[16], want.index) << where;
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 17, frame.end()), want.codes) << where;

    std::vector<int16_t> out(kFrameSamples);
    UnpackFrame(frame, out.data());
    EXPECT_EQ(out, want.decoded) << where;

    AdpcmState from{want.pred, want.index};
    std::vector<int16_t> decoded(kFrameSamples);
    EXPECT_EQ(AdpcmDecode(from, want.codes.data(), kFrameSamples, decoded.data()), kFrameSamples);
    EXPECT_EQ(decoded, want.decoded) << where;
  }
  return seq;
}

TEST(Adpcm, FramesMatchAudioopFixture) {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/fixtures/adpcm.txt");
  ASSERT_TRUE(in) << "the fixture is missing; make it with " << kGenerator;
  std::vector<AudioopFrame> frames = ReadFrames(in);
  ASSERT_EQ(frames.size(), 24u);
  EXPECT_EQ(ExpectFramesLikeAudioop(frames), 24);
  // The noise must have driven the coder into both clamps, or the fixture shows too little.
  bool topIndex = false;
  bool fullScale = false;
  for (const AudioopFrame& f : frames) {
    topIndex = topIndex || f.index == 88;
    for (int16_t s : f.decoded)
      fullScale = fullScale || s == 32767 || s == -32768;
  }
  EXPECT_TRUE(topIndex);
  EXPECT_TRUE(fullScale);
}

TEST(Adpcm, FramesMatchLiveAudioop) {
  std::FILE* probe = std::fopen(kDebianPython, "r");
  if (probe == nullptr) GTEST_SKIP() << kDebianPython << " is not here: only the fixture runs";
  std::fclose(probe);
  if (std::system(
          (std::string(kDebianPython) + " -W ignore -c 'import audioop' 2>/dev/null").c_str()) !=
      0) {
    GTEST_SKIP() << kDebianPython << " has no audioop: only the fixture runs";
  }
  std::string command = std::string(kDebianPython) + " " + kGenerator + " 150 7";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << command;
  std::string text;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
    text.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << command << " failed";
  std::istringstream in(text);
  std::vector<AudioopFrame> frames = ReadFrames(in);
  ASSERT_EQ(frames.size(), 300u);
  EXPECT_EQ(ExpectFramesLikeAudioop(frames), 300);
}

// An odd count leaves the last code alone in a high nibble, 0 below; the decoder reads it back
// from there.
TEST(Adpcm, OddCountPadsTheLastByteLow) {
  const int16_t pcm[4] = {1000, -1000, 5000, -7000};
  AdpcmState four;
  uint8_t whole[2];
  ASSERT_EQ(AdpcmEncode(four, pcm, 4, whole), 2);
  AdpcmState three;
  uint8_t codes[2] = {0xFF, 0xFF};
  ASSERT_EQ(AdpcmEncode(three, pcm, 3, codes), 2);
  EXPECT_EQ(codes[0], whole[0]);
  EXPECT_EQ(codes[1], whole[1] & 0xF0);

  AdpcmState dec;
  int16_t out[3];
  ASSERT_EQ(AdpcmDecode(dec, codes, 3, out), 3);
  EXPECT_EQ(dec.Pred, three.Pred);
  EXPECT_EQ(dec.Index, three.Index);
}

}  // namespace adpcm_test
}  // namespace palimbrosa::voice

// The mix format as the device gives it, and the renderer's samples written in it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "voiceout/format.h"

namespace palimbrosa::voiceout {
namespace format_test {

// A WAVEFORMATEX block; with a sub-format tag (1 PCM, 3 float) an extensible one.
std::vector<uint8_t> block(uint16_t tag, int channels, int rate, int align, int bits,
                           uint16_t subTag = 0, int validBits = 0) {
  // 18 bytes are the plain header; the extensible form adds 22 more, making 40. Zero filling
  // leaves the fields not set below, such as a plain block's extension size, at 0.
  std::vector<uint8_t> b(subTag ? 40 : 18, 0);
  // Writes the low `bytes` bytes of v at offset `at`, lowest first whatever the host's byte order:
  // 0xFFFE lands as FE FF.
  auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
      b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  // With a sub-format the tag argument is ignored, so those callers pass 0.
  put(0, subTag ? 0xFFFE : tag, 2);
  put(2, static_cast<uint32_t>(channels), 2);
  put(4, static_cast<uint32_t>(rate), 4);
  put(8, static_cast<uint32_t>(rate * align), 4);
  put(12, static_cast<uint32_t>(align), 2);
  put(14, static_cast<uint32_t>(bits), 2);
  if (subTag) {
    put(16, 22, 2);
    put(18, static_cast<uint32_t>(validBits), 2);
    // The sub-format's 16 bytes are this number followed by the fixed tail; only the number tells
    // PCM from float.
    put(24, subTag, 4);
    const uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                              0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    std::memcpy(b.data() + 28, tail, 12);
  }
  return b;
}

struct parseCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string want;  // the format's text and frame bytes, or the error
};

TEST(VoiceOutFormat, ParsesMixFormatsByTheTable) {
  // Valid bits do not change the container: 24 of 32 still reads as int32. Two 4-byte channels
  // need a block of 8, so 6 is refused.
  const std::vector<parseCase> cases = {
      {"float32 stereo at 48000 Hz, extensible", block(0, 2, 48000, 8, 32, 3, 32),
       "48000 Hz float32 × 2, 8 bytes"},
      {"24 valid bits in 32-bit containers", block(0, 2, 48000, 8, 32, 1, 24),
       "48000 Hz int32 × 2, 8 bytes"},
      {"packed 24-bit", block(1, 2, 44100, 6, 24), "44100 Hz int24 × 2, 6 bytes"},
      {"tag 1 with 8 bits", block(1, 2, 48000, 2, 8), "voiceout: mix format tag 1, 8 bits"},
      {"a block of 6 for two int32 channels", block(1, 2, 48000, 6, 32),
       "voiceout: block 6 for 2 × 4 bytes"},
      {"an unknown sub-format",
       [] {
         std::vector<uint8_t> b = block(0, 2, 48000, 8, 32, 3, 32);
         // Overwrites the low byte of the sub-format number, turning 3 into 0x92 and leaving the
         // rest well formed.
         b[24] = 0x92;
         return b;
       }(),
       "voiceout: mix format subtype {00000092-0000-0010-8000-00AA00389B71}"},
      {"a rate below 8000 Hz", block(3, 2, 4000, 8, 32),
       "voiceout: mix format 2 ch, 4000 Hz, block 8"},
      {"fifteen bytes", std::vector<uint8_t>(15, 0), "voiceout: short WAVEFORMATEX"},
      {"an extensible block cut short",
       [] {
         std::vector<uint8_t> b = block(0, 2, 48000, 8, 32, 3, 32);
         // 30 bytes still hold the plain header and its extensible tag, but end inside the
         // sub-format.
         b.resize(30);
         return b;
       }(),
       "voiceout: short WAVEFORMATEXTENSIBLE"},
  };
  for (const parseCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Format> f = parseWaveFormat(c.bytes);
    // Text or error ends up in one string, so a single column covers both outcomes.
    const std::string got =
        f ? f->String() + ", " + std::to_string(f->FrameBytes) + " bytes" : f.error();
    EXPECT_EQ(got, c.want);
  }
}

template <typename T>
T at(const std::vector<uint8_t>& b, size_t offset) {
  T v;
  // Copied rather than cast, since an offset into a byte buffer need not be aligned for T.
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

int32_t int24At(const std::vector<uint8_t>& b, size_t offset) {
  const uint32_t u = b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16;
  // Moves bit 23 up to the sign bit, then shifts back to extend it: 0xC00001 becomes 0xC0000100,
  // then 0xFFC00001, which is -4194303.
  return static_cast<int32_t>(u << 8) >> 8;
}

TEST(VoiceOutFormat, FillsFramesOfEveryKind) {
  // Two mono frames: one beyond full scale to show the clamp, one negative to show sign and
  // rounding.
  const std::vector<float> samples = {1.5f, -0.5f};
  {
    const Format f{48000, 2, SampleKind::Float32, 8};
    // Filled with 0xEE so that bytes left unwritten cannot pass for samples or silence.
    std::vector<uint8_t> out(16, 0xEE);
    fillFrames(samples, f, out.data());
    EXPECT_EQ(at<float>(out, 0), 1.0f) << "1.5 is full scale";
    EXPECT_EQ(at<float>(out, 4), 1.0f);
    EXPECT_EQ(at<float>(out, 8), -0.5f);
  }
  {
    const Format f{48000, 1, SampleKind::Int16, 2};
    std::vector<uint8_t> out(4, 0xEE);
    fillFrames(samples, f, out.data());
    EXPECT_EQ(at<int16_t>(out, 0), 32767);
    EXPECT_EQ(at<int16_t>(out, 2), -16383) << "truncated toward zero";
  }
  {
    const Format f{48000, 2, SampleKind::Int24, 6};
    std::vector<uint8_t> out(12, 0xEE);
    fillFrames(samples, f, out.data());
    EXPECT_EQ(int24At(out, 0), 8388607);
    // Offset 9 is the second frame (6) plus its second channel (3); -0.5 × 8388607 = -4194303.5
    // loses its fraction.
    EXPECT_EQ(int24At(out, 9), -4194303);
  }
  {
    // Six channels: the voice reaches the first two only.
    const Format f{48000, 6, SampleKind::Int32, 24};
    std::vector<uint8_t> out(48, 0xEE);
    fillFrames(samples, f, out.data());
    // A float cannot hold 2147483647: it rounds to 2147483648, past int32's range, so scaling in
    // float would not give this exact value.
    EXPECT_EQ(at<int32_t>(out, 0), 2147483647);
    EXPECT_EQ(at<int32_t>(out, 4), 2147483647);
    for (size_t c = 2; c < 6; c++)
      EXPECT_EQ(at<int32_t>(out, 4 * c), 0) << "channel " << c + 1;
    EXPECT_EQ(at<int32_t>(out, 24), -1073741823);
  }
}

}  // namespace format_test
}  // namespace palimbrosa::voiceout

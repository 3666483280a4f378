// The format block reader and the conversion to mono, on hand-made blocks and frames.
#include "earcap/format.h"

#include <gtest/gtest.h>
#include <pulse/sample.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "earcap/stream.h"

namespace palimbrosa::earcap::detail {
namespace format_test {

// Stores the low 16 bits of v in little-endian order and drops the rest. It doesn't grow the
// vector, so at + 1 must already be inside it.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A WAVEFORMATEXTENSIBLE (40 bytes) over the plain block of the given tag, channels, rate, bits.
std::vector<uint8_t> extensible(uint16_t subtypeTag, int channels, int rate, int bits, int valid) {
  // The plain block is stretched with zeros to 40 bytes before any field is written, because put16
  // and the memcpy below need the room. The channel mask at offset 20 is not set here.
  std::vector<uint8_t> b = formatBlock(kTagExtensible, channels, rate, bits);
  b.resize(40, 0);
  // The size field counts the bytes after the 18-byte header: 40 - 18 = 22.
  put16(b, 16, 22);
  put16(b, 18, static_cast<uint32_t>(valid));
  put16(b, 24, subtypeTag);  // data1's low half; the rest of the subtype GUID:
  const uint8_t rest[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                          0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  // 14 bytes from offset 26 end exactly at 40, so a longer tail would write past the vector.
  std::memcpy(b.data() + 26, rest, sizeof rest);
  return b;
}

// The limits are tested from outside here and from inside in KindsAndValidBits: 0 and 33 channels
// are refused while 1 and 32 pass, and 7999 and 384001 Hz are refused while 8000 and 384000 pass.
TEST(ParseMixFormat, RefusalsSayWhatIsWrong) {
  std::vector<uint8_t> shortExt = extensible(kTagPCM, 2, 48000, 16, 16);
  // The vector still holds 40 bytes; only the declared extension size is one too small, so the
  // refusal must come from that field and not from the length.
  put16(shortExt, 16, 21);
  std::vector<uint8_t> otherSubtype = extensible(kTagPCM, 2, 48000, 16, 16);
  // The last byte of the subtype GUID. The tag still reads as PCM, so this case fails if only the
  // tag is compared.
  otherSubtype[39] = 0x72;
  std::vector<uint8_t> badBlock = formatBlock(kTagPCM, 2, 48000, 16);
  // Two 16-bit channels take 4 bytes a frame; the block align field at offset 12 now says 3.
  put16(badBlock, 12, 3);
  const struct {
    std::vector<uint8_t> block;
    std::string err;
  } cases[] = {
      {std::vector<uint8_t>(15, 0), "earcap: short WAVEFORMATEX"},
      {std::vector<uint8_t>(formatBlock(kTagExtensible, 2, 48000, 16)),
       "earcap: short WAVEFORMATEXTENSIBLE"},
      {shortExt, "earcap: short WAVEFORMATEXTENSIBLE"},
      {otherSubtype, "earcap: mix format subtype {00000001-0000-0010-8000-00AA00389B72}"},
      {formatBlock(kTagPCM, 0, 48000, 16), "earcap: mix format of 0 channels at 48000 Hz"},
      {formatBlock(kTagPCM, 33, 48000, 16), "earcap: mix format of 33 channels at 48000 Hz"},
      {formatBlock(kTagPCM, 2, 7999, 16), "earcap: mix format of 2 channels at 7999 Hz"},
      {formatBlock(kTagPCM, 2, 384001, 16), "earcap: mix format of 2 channels at 384001 Hz"},
      {formatBlock(kTagPCM, 2, 48000, 8), "earcap: mix format tag 0x0001 with 8-bit samples"},
      {formatBlock(kTagFloat, 2, 48000, 64), "earcap: mix format tag 0x0003 with 64-bit samples"},
      {formatBlock(0x0011, 1, 8000, 4), "earcap: mix format tag 0x0011 with 4-bit samples"},
      {badBlock, "earcap: a block of 3 bytes for 2 × 16-bit samples"},
  };
  for (const auto& c : cases) {
    auto r = parseMixFormat(c.block);
    // ASSERT rather than EXPECT, since error() is read next and means something only on a refusal.
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error(), c.err);
  }
}

// A valid-bits count is kept only when it fits the container: 24 in 32 stays 24, while 0, or 20 in
// 16, falls back to the container's width. The text says "in 32" only when the two differ.
TEST(ParseMixFormat, KindsAndValidBits) {
  const struct {
    std::vector<uint8_t> block;
    sampleKind kind;
    int validBits;
    std::string text;
  } cases[] = {
      {formatBlock(kTagFloat, 2, 48000, 32), sampleKind::float32, 32, "48000 Hz float32 × 2"},
      {formatBlock(kTagPCM, 1, 8000, 16), sampleKind::s16, 16, "8000 Hz 16-bit × 1"},
      {formatBlock(kTagPCM, 32, 384000, 24), sampleKind::s24, 24, "384000 Hz 24-bit × 32"},
      {extensible(kTagPCM, 2, 48000, 32, 24), sampleKind::s32, 24, "48000 Hz 24-bit in 32 × 2"},
      {extensible(kTagPCM, 2, 48000, 32, 32), sampleKind::s32, 32, "48000 Hz 32-bit × 2"},
      {extensible(kTagPCM, 2, 48000, 32, 0), sampleKind::s32, 32, "48000 Hz 32-bit × 2"},
      {extensible(kTagPCM, 2, 48000, 16, 20), sampleKind::s16, 16, "48000 Hz 16-bit × 2"},
      {extensible(kTagFloat, 6, 44100, 32, 32), sampleKind::float32, 32, "44100 Hz float32 × 6"},
  };
  for (const auto& c : cases) {
    auto r = parseMixFormat(c.block);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->kind, c.kind) << c.text;
    EXPECT_EQ(r->validBits, c.validBits) << c.text;
    EXPECT_EQ(r->String(), c.text);
  }
  EXPECT_EQ(mixFormat{}.String(), "0 Hz ? × 0");
}

// Follows a source format through streamFormat, streamBlock and parseMixFormat, so the three must
// agree. The block is channels times sample bytes, for example 2 × 3 = 6 for 24-bit.
TEST(ParseMixFormat, EveryStreamFormatIsWrittenAndReadBack) {
  const struct {
    int source, stream;
    sampleKind kind;
    int block;
  } cases[] = {
      {PA_SAMPLE_S16LE, PA_SAMPLE_S16LE, sampleKind::s16, 4},
      {PA_SAMPLE_FLOAT32LE, PA_SAMPLE_FLOAT32LE, sampleKind::float32, 8},
      {PA_SAMPLE_S24LE, PA_SAMPLE_S24LE, sampleKind::s24, 6},
      {PA_SAMPLE_S32LE, PA_SAMPLE_S32LE, sampleKind::s32, 8},
      // Anything else is read as float.
      {PA_SAMPLE_U8, PA_SAMPLE_FLOAT32LE, sampleKind::float32, 8},
      {PA_SAMPLE_S16BE, PA_SAMPLE_FLOAT32LE, sampleKind::float32, 8},
      {PA_SAMPLE_S24_32LE, PA_SAMPLE_FLOAT32LE, sampleKind::float32, 8},
  };
  for (const auto& c : cases) {
    const int format = streamFormat(c.source);
    EXPECT_EQ(format, c.stream) << pa_sample_format_to_string(static_cast<pa_sample_format_t>(c.source));
    auto r = parseMixFormat(streamBlock(format, 50000, 2));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->block, c.block);
    EXPECT_EQ(r->rate, 50000);
    EXPECT_EQ(r->channels, 2);
  }
}

// appendMono adds to what the vector holds; starting from an empty one lets a case compare the
// whole result.
std::vector<int16_t> mono(const mixFormat& f, const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> out;
  appendMono(out, bytes, f);
  return out;
}

// Copies the values in host byte order, which matches the little-endian frames only on a
// little-endian machine. Callers name T, since plain integer literals would deduce int and give
// 4-byte samples.
template <typename T>
std::vector<uint8_t> bytesOf(std::initializer_list<T> v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), std::data(v), b.size());
  return b;
}

TEST(AppendMono, MixesChannelsOfEveryKind) {
  const mixFormat s16x2{48000, 2, 4, sampleKind::s16, 16};
  // Integer halves go upward: 2000.5 becomes 2001 and -1.5 becomes -1. The last pair adds up to
  // 65534, so the sum needs more than 16 bits.
  EXPECT_EQ(mono(s16x2, bytesOf<int16_t>({1000, 3000, 1000, 3001, -1, -2, 32767, 32767})),
            (std::vector<int16_t>{2000, 2001, -1, 32767}));
  const mixFormat f32x1{48000, 1, 4, sampleKind::float32, 32};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values past full scale clamp instead of wrapping, and NaN becomes silence.
  EXPECT_EQ(mono(f32x1, bytesOf<float>({0.5f, -0.5f, 1.5f, -1.5f, nan, 0.0f})),
            (std::vector<int16_t>{16384, -16384, 32767, -32768, 0, 0}));
  const mixFormat f32x2{48000, 2, 8, sampleKind::float32, 32};
  EXPECT_EQ(mono(f32x2, bytesOf<float>({0.5f, 0.0f})), (std::vector<int16_t>{8192}));
  // 24-bit: 0x123456 and its negative, mixed with silence; a part frame at the end is left.
  const mixFormat s24x2{48000, 2, 6, sampleKind::s24, 24};
  // The second frame is 0x800000, or -8388608, beside a zero: the mean is -4194304, and dividing
  // by 256 gives -16384. The 14 bytes hold two 6-byte frames and 2 bytes over.
  EXPECT_EQ(mono(s24x2, {0x56, 0x34, 0x12, 0x56, 0x34, 0x12,  //
                         0x00, 0x00, 0x80, 0x00, 0x00, 0x00,  //
                         0x00, 0x00}),
            (std::vector<int16_t>{0x1234, -16384}));
  // 24 valid bits in a 32-bit container: the low byte is padding.
  const mixFormat s32x1{48000, 1, 4, sampleKind::s32, 24};
  // -0x12345600 is about -4660.3 in 16-bit steps and must give -4660; a bare right shift would
  // give -4661. The largest input lies just under 32768 and must stay at 32767.
  EXPECT_EQ(mono(s32x1, bytesOf<int32_t>({0x12345600, -0x12345600, 0x7FFFFFFF})),
            (std::vector<int16_t>{0x1234, -0x1234, 32767}));
}

// The scale is 32767 on both sides, so -1.0 gives -32767 and -32768 is reached only by clamping,
// as with -2.0. Halves go away from zero here, unlike the integer mix above, where -1.5 became -1.
TEST(AppendMono, FloatToS16RoundsHalvesAwayFromZero) {
  EXPECT_EQ(floatToS16(0.5), 16384);  // 16383.5
  EXPECT_EQ(floatToS16(-0.5), -16384);
  EXPECT_EQ(floatToS16(1.0), 32767);
  EXPECT_EQ(floatToS16(-1.0), -32767);
  EXPECT_EQ(floatToS16(-2.0), -32768);
  // NaN compares false with both limits, so a clamp alone may let it through, and converting it to
  // an integer is undefined.
  EXPECT_EQ(floatToS16(std::nan("")), 0);
}

}  // namespace format_test
}  // namespace palimbrosa::earcap::detail

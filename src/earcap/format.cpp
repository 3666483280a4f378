/*
 * Reads and writes little-endian wave format blocks and mixes interleaved frames down to mono
 * 16-bit samples. parseMixFormat accepts only formats whose block size agrees with the channels
 * and sample width. appendMono relies on that agreement: it steps by block and reads each channel
 * at a fixed offset without checking it.
 */
#include "earcap/format.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace palimbrosa::earcap::detail {
namespace {

// Does no bounds check; the caller makes sure that at + 1 lies inside b.
uint16_t u16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t u32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The first three fields are little-endian numbers, the last eight bytes are kept in their stored
// order.
guid guidAt(std::span<const uint8_t> b, size_t at) {
  guid g;
  g.data1 = u32(b, at);
  g.data2 = u16(b, at + 4);
  g.data3 = u16(b, at + 6);
  std::memcpy(g.data4, b.data() + at + 8, 8);
  return g;
}

bool sameGuid(const guid& a, const guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, 8) == 0;
}

// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT: the tag in data1, the rest shared.
constexpr guid subtype(uint32_t tag) {
  return guid{tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

}  // namespace

std::string guid::String() const {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     data1, data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4],
                     data4[5], data4[6], data4[7]);
}

std::string mixFormat::String() const {
  std::string word;
  switch (kind) {
    case sampleKind::float32:
      word = "float32";
      break;
    case sampleKind::s16:
      word = "16-bit";
      break;
    case sampleKind::s24:
      word = "24-bit";
      break;
    case sampleKind::s32:
      // 24 valid bits print as "24-bit in 32"; 32, or a count out of range, prints as plain
      // "32-bit".
      word = validBits >= 1 && validBits <= 31 ? fmt::format("{}-bit in 32", validBits) : "32-bit";
      break;
    default:
      word = "?";
  }
  return fmt::format("{} Hz {} × {}", rate, word, channels);
}

base::Result<mixFormat> parseMixFormat(std::span<const uint8_t> b) {
  if (b.size() < 16) return base::Fail("earcap: short WAVEFORMATEX");
  uint16_t tag = u16(b, 0);
  const int channels = u16(b, 2);
  const uint32_t rate = u32(b, 4);
  const int block = u16(b, 12);
  const int bits = u16(b, 14);
  int valid = bits;
  if (tag == kTagExtensible) {
    // The extension is 22 bytes after the 18-byte base, hence 40.
    if (b.size() < 40 || u16(b, 16) < 22) return base::Fail("earcap: short WAVEFORMATEXTENSIBLE");
    const int v = u16(b, 18);
    // A count of 0 or one wider than the container is ignored, and the container's width stands.
    if (v != 0 && v <= bits) valid = v;
    // The subtype replaces the tag, so plain and extensible blocks pass the same checks below.
    const guid sub = guidAt(b, 24);
    if (sameGuid(sub, subtype(kTagFloat))) {
      tag = kTagFloat;
    } else if (sameGuid(sub, subtype(kTagPCM))) {
      tag = kTagPCM;
    } else {
      return base::Fail("earcap: mix format subtype " + sub.String());
    }
  }
  if (channels < 1 || channels > 32 || rate < 8000 || rate > 384000)
    return base::Fail(fmt::format("earcap: mix format of {} channels at {} Hz", channels, rate));
  sampleKind kind = sampleKind::none;
  if (tag == kTagFloat && bits == 32) {
    kind = sampleKind::float32;
  } else if (tag == kTagPCM && bits == 16) {
    kind = sampleKind::s16;
  } else if (tag == kTagPCM && bits == 24) {
    kind = sampleKind::s24;
  } else if (tag == kTagPCM && bits == 32) {
    kind = sampleKind::s32;
  } else {
    return base::Fail(
        fmt::format("earcap: mix format tag 0x{:04X} with {}-bit samples", tag, bits));
  }
  // Samples must be tightly packed: two 24-bit channels need a block of 6, and one of 8 is
  // refused.
  if (block != channels * bits / 8)
    return base::Fail(fmt::format("earcap: a block of {} bytes for {} × {}-bit samples", block,
                                  channels, bits));
  return mixFormat{static_cast<int>(rate), channels, block, kind, valid};
}

std::vector<uint8_t> formatBlock(uint16_t tag, int channels, int rate, int bits) {
  std::vector<uint8_t> b(18, 0);
  auto put16 = [&](size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  // For 48000 Hz, 2 channels and 16 bits the block is 4 bytes and the byte rate 192000.
  const int block = channels * bits / 8;
  put16(0, tag);
  put16(2, static_cast<uint32_t>(channels));
  put32(4, static_cast<uint32_t>(rate));
  put32(8, static_cast<uint32_t>(rate * block));
  put16(12, static_cast<uint32_t>(block));
  put16(14, static_cast<uint32_t>(bits));
  return b;  // an extra size of 0 in bytes 16-17
}

int16_t floatToS16(double x) {
  // NaN fails both range tests below and would reach the integer cast, where its result is
  // undefined.
  if (std::isnan(x)) return 0;
  const double v = x * 32767;
  // Clamps before the cast, since converting an out-of-range double is undefined. The scale is
  // 32767, so 1.0 gives 32767 and -1.0 gives -32767.
  if (v >= 32767) return 32767;
  if (v <= -32768) return -32768;
  return static_cast<int16_t>(std::round(v));  // halves away from zero
}

void appendMono(std::vector<int16_t>& buffer, std::span<const uint8_t> bytes,
                const mixFormat& format) {
  if (format.block <= 0 || format.channels <= 0) return;
  // Bytes of an incomplete last frame are left out.
  const size_t frames = bytes.size() / static_cast<size_t>(format.block);
  const int ch = format.channels;
  const uint8_t* p = bytes.data();
  buffer.reserve(buffer.size() + frames);
  for (size_t f = 0; f < frames; f++, p += format.block) {
    if (format.kind == sampleKind::float32) {
      double sum = 0;
      for (int c = 0; c < ch; c++) {
        float v;
        // The bytes may not be aligned for a float, so they are copied out.
        std::memcpy(&v, p + 4 * c, 4);
        sum += v;
      }
      buffer.push_back(floatToS16(sum * (1.0 / ch)));
      continue;
    }
    // 64 bits, because adding full-scale 32-bit channels would overflow an int32_t.
    int64_t sum = 0;
    for (int c = 0; c < ch; c++) {
      // Every width then shares one scale, and its sign bit lands in bit 31, so the cast to
      // int32_t below gives the right sign.
      uint32_t top = 0;  // the sample in the top bits of a 32-bit word
      switch (format.kind) {
        case sampleKind::s16:
          top = static_cast<uint32_t>(p[2 * c] | p[2 * c + 1] << 8) << 16;
          break;
        case sampleKind::s24:
          top = static_cast<uint32_t>(p[3 * c]) << 8 | static_cast<uint32_t>(p[3 * c + 1]) << 16 |
                static_cast<uint32_t>(p[3 * c + 2]) << 24;
          break;
        case sampleKind::s32:
          std::memcpy(&top, p + 4 * c, 4);
          break;
        default:
          break;
      }
      sum += static_cast<int32_t>(top);
    }
    const int64_t mean = sum / ch;  // truncates toward zero
    // Adds half an output step, then drops 16 bits. Stereo 16-bit samples 100 and 101 average
    // 100.5 and give 101; -100 and -101 give -100, as halves go up.
    const int64_t v = (mean + 32768) >> 16;
    // A mean near the top of the 32-bit range rounds to 32768 and is held at 32767; the lowest
    // mean gives exactly -32768, so no lower bound is needed.
    buffer.push_back(static_cast<int16_t>(v > 32767 ? 32767 : v));
  }
}

}  // namespace palimbrosa::earcap::detail

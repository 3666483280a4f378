/*
 * Decodes a byte block describing a device's sample layout into a checked Format, then uses such a
 * Format to write mono floats as interleaved device frames. parseWaveFormat lets through only
 * layouts whose block size equals channels times sample bytes, and fillFrames relies on this when
 * it steps through a frame without checks of its own. Both take the sample width from kindBytes,
 * so a new kind has to be added there as well as in scaled.
 */
#include "voiceout/format.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace palimbrosa::voiceout {
namespace {

uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  // The upper half is widened before the shift; as an int, a value of 0x8000 or more would run
  // into the sign bit.
  return static_cast<uint32_t>(le16(b, at)) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

constexpr uint16_t kWavePCM = 1;
constexpr uint16_t kWaveFloat = 3;
constexpr uint16_t kWaveExtensible = 0xFFFE;

// The sub-format GUIDs of PCM and IEEE float differ only in their first field, the plain tag.
constexpr uint8_t kSubformatTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                        0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::string guidText(std::span<const uint8_t> b, size_t at) {
  // A GUID stores its first three fields as little-endian numbers and its last eight bytes in the
  // order they are printed.
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     le32(b, at), le16(b, at + 4), le16(b, at + 6), b[at + 8], b[at + 9],
                     b[at + 10], b[at + 11], b[at + 12], b[at + 13], b[at + 14], b[at + 15]);
}

int kindBytes(SampleKind k) {
  switch (k) {
    case SampleKind::Int16:
      return 2;
    case SampleKind::Int24:
      return 3;
    default:
      return 4;
  }
}

// x already within −1..1; truncated toward zero, then clamped to the type's range.
int64_t scaled(float x, SampleKind k) {
  switch (k) {
    case SampleKind::Int16:
      // Full scale is symmetric: 1.0 gives 32767 and −1.0 gives −32767.
      return std::clamp<int64_t>(static_cast<int64_t>(x * 32767.0f), -32768, 32767);
    case SampleKind::Int24:
      return std::clamp<int64_t>(static_cast<int64_t>(x * 8388607.0f), -8388608, 8388607);
    default:
      // Computed in double because a float cannot hold 2147483647 and would round it up to
      // 2147483648, past the range.
      return std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(x) * 2147483647.0),
                                 INT32_MIN, INT32_MAX);
  }
}

}  // namespace

std::string Format::String() const {
  const char* word = "float32";
  if (Kind == SampleKind::Int16) word = "int16";
  if (Kind == SampleKind::Int24) word = "int24";
  if (Kind == SampleKind::Int32) word = "int32";
  return fmt::format("{} Hz {} × {}", Rate, word, Channels);
}

base::Result<Format> parseWaveFormat(std::span<const uint8_t> b) {
  if (b.size() < 16) return base::Fail("voiceout: short WAVEFORMATEX");
  uint16_t tag = le16(b, 0);
  const int channels = le16(b, 2);
  const uint32_t rate = le32(b, 4);
  const int block = le16(b, 12);
  const int bits = le16(b, 14);
  if (tag == kWaveExtensible) {
    // 40 bytes reach to the end of the sub-format GUID, which lies at 24 to 39.
    if (b.size() < 40) return base::Fail("voiceout: short WAVEFORMATEXTENSIBLE");
    const uint32_t sub = le32(b, 24);
    const bool known = std::memcmp(b.data() + 28, kSubformatTail, sizeof kSubformatTail) == 0 &&
                       (sub == kWavePCM || sub == kWaveFloat);
    if (!known) return base::Fail("voiceout: mix format subtype " + guidText(b, 24));
    // From here on an extensible block is judged exactly like a plain one carrying this tag.
    tag = static_cast<uint16_t>(sub);
  }
  if (channels < 1 || channels > 32 || rate < 8000 || rate > 384000 || block == 0)
    return base::Fail(
        fmt::format("voiceout: mix format {} ch, {} Hz, block {}", channels, rate, block));
  SampleKind kind;
  if (tag == kWaveFloat && bits == 32) {
    kind = SampleKind::Float32;
  } else if (tag == kWavePCM && bits == 16) {
    kind = SampleKind::Int16;
  } else if (tag == kWavePCM && bits == 24) {
    kind = SampleKind::Int24;
  } else if (tag == kWavePCM && bits == 32) {
    kind = SampleKind::Int32;
  } else {
    return base::Fail(fmt::format("voiceout: mix format tag {}, {} bits", tag, bits));
  }
  // Two Int24 channels need a block of 6; a padded block of 8 is refused.
  if (block != channels * kindBytes(kind))
    return base::Fail(
        fmt::format("voiceout: block {} for {} × {} bytes", block, channels, kindBytes(kind)));
  return Format{static_cast<int>(rate), channels, kind, block};
}

void fillFrames(std::span<const float> samples, const Format& f, uint8_t* out) {
  const int size = kindBytes(f.Kind);
  const int voiced = std::min(f.Channels, 2);
  for (size_t i = 0; i < samples.size(); i++) {
    uint8_t* frame = out + i * static_cast<size_t>(f.FrameBytes);
    std::memset(frame, 0, static_cast<size_t>(f.FrameBytes));
    // std::clamp lets NaN through, and converting NaN to an integer is undefined, so it is turned
    // into silence first.
    const float x = std::isnan(samples[i]) ? 0.0f : std::clamp(samples[i], -1.0f, 1.0f);
    for (int c = 0; c < voiced; c++) {
      uint8_t* at = frame + c * size;
      if (f.Kind == SampleKind::Float32) {
        std::memcpy(at, &x, 4);
        continue;
      }
      // The conversion keeps the two's complement bits and the loop stores the low byte first:
      // −0.5 as Int16 is −16383, or 0xC001, stored as 01 C0.
      const uint32_t v = static_cast<uint32_t>(scaled(x, f.Kind));
      for (int k = 0; k < size; k++)
        at[k] = static_cast<uint8_t>(v >> (8 * k));
    }
  }
}

}  // namespace palimbrosa::voiceout

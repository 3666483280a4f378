// The capture's sample format, read from a WAVEFORMATEX block (the sound server's stream format is
// written as one, so that one routine decides every kind and every refusal), and the conversion
// of captured frames to mono 16-bit samples. Pure: no device, no system call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace palimbrosa::earcap::detail {

enum class sampleKind { none = 0, float32 = 1, s16 = 2, s24 = 3, s32 = 4 };

struct mixFormat {
  int rate = 0;
  int channels = 0;
  int block = 0;  // bytes per frame
  sampleKind kind = sampleKind::none;
  int validBits = 0;

  // "48000 Hz 24-bit in 32 × 2"
  std::string String() const;
};

struct guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0, data3 = 0;
  uint8_t data4[8] = {};

  // "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
  std::string String() const;
};

inline constexpr uint16_t kTagPCM = 0x0001;
inline constexpr uint16_t kTagFloat = 0x0003;
inline constexpr uint16_t kTagExtensible = 0xFFFE;

base::Result<mixFormat> parseMixFormat(std::span<const uint8_t> bytes);

// A plain WAVEFORMATEX (no extension) for a stream of the given tag, channels, rate and bits.
std::vector<uint8_t> formatBlock(uint16_t tag, int channels, int rate, int bits);

// Appends bytes / block frames of bytes as mono samples to buffer; a trailing part frame is
// ignored.
void appendMono(std::vector<int16_t>& buffer, std::span<const uint8_t> bytes,
                const mixFormat& format);

int16_t floatToS16(double x);

}  // namespace palimbrosa::earcap::detail

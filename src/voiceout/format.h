// The output device's own sample format (its mix format), read from a WAVEFORMATEX block so that
// one routine decides every kind and every refusal, and the conversion of the renderer's mono
// float samples into frames of that format. Pure: no device, no system call.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace palimbrosa::voiceout {

enum class SampleKind : int { Float32 = 0, Int16 = 1, Int24 = 2, Int32 = 3 };

struct Format {
  int Rate = 0;  // frames a second
  int Channels = 0;
  SampleKind Kind = SampleKind::Float32;
  int FrameBytes = 0;  // bytes of one frame of all channels

  // "48000 Hz float32 × 2"
  std::string String() const;
};

// A mix format block (WAVEFORMATEX, or WAVEFORMATEXTENSIBLE with tag 0xFFFE) to a Format, or the
// reason it cannot be rendered to.
base::Result<Format> parseWaveFormat(std::span<const uint8_t> bytes);

// audio thread: mono samples, one a frame, to frames of f in out (samples.size() × FrameBytes
// bytes): each sample clamped to −1..1 goes to the first two channels (the one of a mono
// device), every further channel gets 0; little-endian. Allocates nothing.
void fillFrames(std::span<const float> samples, const Format& f, uint8_t* out);

}  // namespace palimbrosa::voiceout

// The amplitude envelope of a listening round's recording on the phones' 5 ms grid (220
// samples at 44.1 kHz per bin, counted as 5 ms), its byte and text forms, and the two measures
// that grade how much a reading can be trusted. Float32 where the phones compute in float32.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palimbrosa::livesync {

// Bins of rate / 200 samples of 16-bit audio: each the mean absolute sample, lightly smoothed.
std::vector<float> Envelope(std::span<const int16_t> pcm, int rate);
// The same on the phones' own grid at any rate: bins of rate × 220 / 44100 samples, a sample
// on a bin edge weighted by its overlap. At 44.1 kHz exactly Envelope.
std::vector<float> EnvelopeOnPhoneGrid(std::span<const int16_t> pcm, int rate);

// One byte per bin, scaled to the envelope's own maximum.
std::vector<uint8_t> Quantise(std::span<const float> env);
std::vector<float> Dequantise(std::span<const uint8_t> bytes);

// Standard base64 with padding.
std::string Encode(std::span<const uint8_t> bytes);
// Lenient base64: anything outside the alphabet (line breaks, '-', '_', non-ASCII) is skipped
// and trailing '=' dropped.
std::vector<uint8_t> Decode(std::string_view text);

// How much the envelope moves from bin to bin against its level, 0..1.
double Liveliness(std::span<const float> env);
// Geometric over arithmetic mean, 0..1: 1 for a flat hum, low for music with a pulse.
double Flatness(std::span<const float> env);

}  // namespace palimbrosa::livesync

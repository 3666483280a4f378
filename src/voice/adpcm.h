// 4-bit IMA ADPCM, the voice frames' sample coding: 16-bit samples to one 4-bit code each, two
// codes a byte, the earlier sample in the HIGH nibble. Integer shifts and table look-ups only.
#pragma once

#include <cstdint>

namespace palimbrosa::voice {

// The coder state of one stream. The zero value is the start state. One state belongs to one
// stream and is used by one thread at a time; a voice frame advances it, a silence frame never.
struct AdpcmState {
  int32_t Pred = 0;   // the predictor, a sample value within -32768..32767
  int32_t Index = 0;  // the step index, 0..88

  void Reset() { *this = AdpcmState{}; }
};

// Codes n samples into (n + 1) / 2 bytes of out, two codes a byte, the earlier in the high
// nibble; with an odd n the last byte holds its one code high and 0 below. Advances state and
// returns the count of bytes written.
int AdpcmEncode(AdpcmState& state, const int16_t* pcm, int n, uint8_t* out);

// Decodes n samples into out, sample i's code from byte i / 2, the high nibble for even i and
// the low for odd i. Advances state and returns n.
int AdpcmDecode(AdpcmState& state, const uint8_t* codes, int n, int16_t* out);

}  // namespace palimbrosa::voice

/*
 * Codes each sample as a 4-bit difference from a running prediction, and back. AdpcmEncode and
 * AdpcmDecode bring the state into range, then hand over one sample at a time to encodeSample or
 * decodeSample, which move Pred and Index by the same rule. The step size is therefore never sent,
 * but a decoder must start from the encoder's state and take the codes in order.
 */
#include "voice/adpcm.h"

#include <algorithm>
#include <array>

namespace palimbrosa::voice {
namespace {

// The IMA ADPCM standard's step sizes, 7 to 32767.
constexpr std::array<int32_t, 89> kStepTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// How a code's three magnitude bits move the step index; the sign bit does not.
constexpr std::array<int32_t, 8> kIndexChange = {-1, -1, -1, -1, 2, 4, 6, 8};

int32_t clampSample(int32_t p) {
  return std::clamp(p, int32_t{-32768}, int32_t{32767});
}

// Codes with magnitude 0 to 3 shrink the step slowly and larger ones grow it faster; the clamp
// keeps the index inside the 89 steps.
int32_t nextIndex(int32_t index, int code) {
  return std::clamp(index + kIndexChange[code & 7], int32_t{0}, int32_t{88});
}

// A state from elsewhere is brought within its ranges before it indexes the step table.
void keepInRange(AdpcmState& state) {
  state.Pred = clampSample(state.Pred);
  state.Index = std::clamp(state.Index, int32_t{0}, int32_t{88});
}

// From the start state, sample 20 meets step 7: 20 >= 7 sets 4 and leaves 13, 13 >= 3 sets 2 and
// leaves 10, 10 >= 1 sets 1. The code is 7, Pred becomes 0 + 7 + 3 + 1 = 11 and Index 8.
int encodeSample(AdpcmState& state, int32_t sample) {
  int32_t step = kStepTable[static_cast<size_t>(state.Index)];
  int32_t diff = sample - state.Pred;
  int code = diff < 0 ? 8 : 0;
  int32_t d = diff < 0 ? -diff : diff;
  int32_t vpdiff = step >> 3;
  if (d >= step) {
    code |= 4;
    d -= step;
    vpdiff += step;
  }
  if (d >= step >> 1) {
    code |= 2;
    d -= step >> 1;
    vpdiff += step >> 1;
  }
  if (d >= step >> 2) {
    code |= 1;
    vpdiff += step >> 2;
  }
  // Pred moves by the rounded difference, the only one the decoder can rebuild, so the rounding
  // error enters the next diff instead of piling up.
  state.Pred = clampSample(code & 8 ? state.Pred - vpdiff : state.Pred + vpdiff);
  state.Index = nextIndex(state.Index, code);
  return code;
}

// Must stay in step with encodeSample, shifts and clamps included, or the two predictions drift
// apart.
int16_t decodeSample(AdpcmState& state, int code) {
  int32_t step = kStepTable[static_cast<size_t>(state.Index)];
  int32_t vpdiff = step >> 3;
  if (code & 4) vpdiff += step;
  if (code & 2) vpdiff += step >> 1;
  if (code & 1) vpdiff += step >> 2;
  state.Pred = clampSample(code & 8 ? state.Pred - vpdiff : state.Pred + vpdiff);
  state.Index = nextIndex(state.Index, code);
  return static_cast<int16_t>(state.Pred);
}

}  // namespace

int AdpcmEncode(AdpcmState& state, const int16_t* pcm, int n, uint8_t* out) {
  keepInRange(state);
  int bytes = 0;
  for (int i = 0; i < n; i += 2) {
    int high = encodeSample(state, pcm[i]);
    // The filler 0 of an odd n bypasses encodeSample, so the state advances by real samples only.
    int low = i + 1 < n ? encodeSample(state, pcm[i + 1]) : 0;
    out[bytes++] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

int AdpcmDecode(AdpcmState& state, const uint8_t* codes, int n, int16_t* out) {
  keepInRange(state);
  for (int i = 0; i < n; ++i) {
    uint8_t b = codes[i / 2];
    out[i] = decodeSample(state, i % 2 == 0 ? b >> 4 : b & 15);
  }
  return n;
}

}  // namespace palimbrosa::voice

// The rising sound: a tone gliding up one and a half octaves from 220 Hz under noise that
// brightens, louder towards its end, with a short fade at each side. It fills the gap while a
// device loads a switched video late, and ends on the instant the video starts.
#pragma once

#include <cstdint>
#include <vector>

namespace palimbrosa::stage {

// ms of the sound at rate, as mono 16-bit samples (none for less than one sample). The noise
// comes from the phones' random generator made from seed, so every device makes the same sound.
std::vector<int16_t> Riser(int rate, int64_t ms, int64_t seed);

}  // namespace palimbrosa::stage

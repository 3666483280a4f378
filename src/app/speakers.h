// Whether this PC's sound comes out of its own built-in speakers right now. The rest lift plays
// louder only there: headphones or an outside speaker are not the room's missing sound.
#pragma once

#include <functional>

#include "app/seams.h"
#include "audioout/audioout.h"

namespace palimbrosa::app {

// True when the default output is known and is the PC's built-in speakers. Tests replace it.
extern seam<std::function<bool()>> ownSpeakersSeam;

// The default behind the hook: reads the sound server's default output (blocks while it asks).
bool builtInSpeakersNow();
// Whether an output that was read is built-in speakers: the speakers form factor on the
// machine's own sound card, not on a USB or Bluetooth bus.
bool isBuiltInSpeakers(const audioout::Output& out);

}  // namespace palimbrosa::app

// Whether this PC's sound comes out of its own built-in speakers right now. The rest lift plays
// louder only there: headphones or an outside speaker are not the room's missing sound.
#include "app/app.h"
#include "app/timing/timing.h"

namespace palimbrosa::app {

// The watch's last reading, never a read of its own: the caller may be on the work queue, and
// the watch is what every other decision about this PC's output goes by.
bool Timing::ownSpeakersNow() {
  audioout::Output o;
  bool known = false;
  {
    std::lock_guard lock(out->mu);
    o = out->cur;
    known = out->watching && out->known;
  }
  return isOwnSpeakers(o, known);
}

}  // namespace palimbrosa::app

// The host's song-start lines on this PC: each device's start as the host read it, and the next
// song's lead when the reports moved it. They belong with the other timing lines.
#include "app/app.h"
#include "app/timing/timing.h"

namespace palimbrosa::app {

void Timing::OnSongStartLine(const std::string& text) {
  app.rec->Note("SYNC", text);
}

}  // namespace palimbrosa::app

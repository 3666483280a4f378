// The host's song-start lines on this PC: each device's start as the host read it, and the next
// song's lead when the reports moved it. They belong with the other timing lines.
#include "app/app.h"

namespace palimbrosa::app {

void App::OnSongStartLine(const std::string& text) {
  rec->Note("SYNC", text);
}

}  // namespace palimbrosa::app

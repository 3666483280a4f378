// The host's log lines, which go to the application's notes when it keeps them apart.
#include "party/host.h"

namespace palimbrosa::party {

void Host::hostNote(const std::string& text) {
  if (auto* notes = companion<HostNoteListener>()) {
    notes->OnHostNote(text);
  } else {
    listener->OnSongStartLine(text);
  }
}

}  // namespace palimbrosa::party

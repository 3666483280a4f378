// The host's word that karaoke mode ended and the song itself replaced its karaoke version: one
// PARTY line saying where the song goes on from.
#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "party/host.h"

namespace palimbrosa::app {

std::string Karaoke::mmss(int64_t ms) {
  return party::Host::mmssOf(ms);
}

void Karaoke::OnBackToSong(const std::string& videoId, int64_t posMs, bool playing) {
  std::string how;
  if (!playing) {
    how = "waits, paused, at " + mmss(posMs);
  } else if (posMs > 0) {
    how = "plays on from " + mmss(posMs);
  } else {
    how = "plays from the top (nobody had heard the version yet)";
  }
  app.rec->Note("PARTY", "🎵 karaoke mode ended — the song itself (" + videoId + ") " + how +
                             ", in place of its karaoke version");
}

}  // namespace palimbrosa::app

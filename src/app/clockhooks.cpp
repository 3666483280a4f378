// The features' hooks on the party's playback and clock. Each feature that is not built yet
// leaves its hook here doing nothing but showing the call to tests; the feature fills it when
// it comes.
#include "app/app.h"
#include "app/dj/dj.h"
#include "app/karaoke/karaoke.h"
#include "app/songs/radio.h"
#include "app/songs/recents.h"
#include "app/songs/songs.h"
#include "app/timing/clock.h"

namespace palimbrosa::app {

void App::stageOnState(const wire::PlaybackState& s) {
  seamHookSeen("stageOnState");
  karaoke().stageOnState(s);
}
void App::karOnPlayback(const wire::PlaybackState& s) {
  karaoke().karOnPlayback(s);
}
void App::radioOnPlayback(const wire::PlaybackState& s) {
  seamHookSeen("radioOnPlayback");
  songs().recentSide().onPlayback(s);
}
void App::djOnState(const wire::PlaybackState& s) {
  seamHookSeen("djOnState");
  djFacet().djOnState(s);
}
void App::maybeAutoDjAhead() {
  songs().radioSide().maybeAutoDjAhead();
}
void App::djTick() {
  seamHookSeen("djTick");
  djFacet().djTick();
}

}  // namespace palimbrosa::app

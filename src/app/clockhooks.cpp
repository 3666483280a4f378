// The features' hooks on the party's playback and clock. Each feature that is not built yet
// leaves its hook here doing nothing but showing the call to tests; the feature fills it when
// it comes.
#include "app/app.h"

namespace palimbrosa::app {

void App::anchorStateIn(const wire::PlaybackState&, bool) {
  seamHookSeen("anchorStateIn");
}
void App::liveOnNewTrack(const wire::PlaybackState&) {
  seamHookSeen("liveOnNewTrack");
}
void App::gamesSongStarted(const wire::PlaybackState&) {
  seamHookSeen("gamesSongStarted");
}
void App::stageOnState(const wire::PlaybackState&) {
  seamHookSeen("stageOnState");
}
void App::karOnPlayback(const wire::PlaybackState&) {
  seamHookSeen("karOnPlayback");
}
void App::radioOnPlayback(const wire::PlaybackState&) {
  seamHookSeen("radioOnPlayback");
}
void App::djOnState(const wire::PlaybackState&) {
  seamHookSeen("djOnState");
}
void App::maybeAutoDjAhead() {
  seamHookSeen("maybeAutoDjAhead");
}
void App::noteGoodOffset(const std::shared_ptr<const clock::Sync>&, int64_t) {
  seamHookSeen("noteGoodOffset");
}

}  // namespace palimbrosa::app

// Placeholder until the volume keys land.
#include "app/app.h"

namespace palimbrosa::app {

// Each body is empty and VolumeKey returns false whatever it is given, so a call here changes no
// volume, no state and sends no message.
bool App::VolumeKey(bool) { return false; }
void App::volumeStep(int) {}
void App::volumeTo(int) {}
void App::volSliderSent(int) {}
void App::setVolKeys(bool) {}
void App::partyVolumeStart(const std::shared_ptr<party::Host>&) {}
void App::partyVolumeFromRow(int) {}
void App::restVolumeMoved(int) {}
void App::syncRestBoost() {}
void App::restForget() {}
void App::restResend() {}

}  // namespace palimbrosa::app

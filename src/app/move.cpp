// The search for the party on a new network. Until it is built no search ever runs, so it
// holds nothing back.
#include "app/app.h"

namespace palimbrosa::app {

bool App::moveHold() { return false; }

}  // namespace palimbrosa::app

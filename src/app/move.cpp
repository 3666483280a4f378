// The search for the party on a new network. Until it is built no search ever runs, so it
// holds nothing back, takes no failed line and notes no interface.
#include "app/app.h"

namespace palimbrosa::app {

bool App::moveHold() { return false; }
bool App::moveLineFailed(const std::shared_ptr<party::Client>&, const std::string&) {
  return false;
}
void App::notePartyIface() {}

}  // namespace palimbrosa::app

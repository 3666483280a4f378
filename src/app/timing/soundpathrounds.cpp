// What the sound path tells the host's listening rounds: a device's sound moved, so a window
// that spans the move says nothing.
#include "app/app.h"
#include "app/timing/timing.h"

namespace palimbrosa::app {

void Timing::roundsPathMoved(const std::string& id) {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    h = app.host;
  }
  if (h) h->PathMoved(id);
}

}  // namespace palimbrosa::app

// A device stepped out of the sound or back in: the health book's entry follows, a device back
// in gets its excuse window for catching up, and the wire book marks the moment quiet.
#include "party/host.h"

namespace palimbrosa::party {

void Host::netStepped(const std::string& id, bool out) {
  const bool speech = sp.on.load();
  {
    std::lock_guard lock(netMu);
    if (netbook::Dev* e = health.Entry(id)) e->Out = out;
    // In speech mode the music does not play, so there is nothing to catch up and no excuse due.
    if (!out) health.Returned(id, now(), /*excuse=*/!speech);
  }
  if (out) {
    wireQuiet(id, "it stepped out", /*stall=*/false);
    wireCuOff(id);
  } else {
    wireQuiet(id, "it came back in", /*stall=*/true);
  }
}

}  // namespace palimbrosa::party

// The fine tune by ear: the person's 5 ms clicks on the ear card, which move only this PC's
// player and only for this party. The player takes each click at once; the party hears of a run
// of clicks once, when the finger settles.
#include <fmt/format.h>

#include "app/app.h"
#include "app/party/party.h"

namespace palimbrosa::app {
namespace {

// mu held: the tell still waiting is off; the generation of the next one.
int64_t fineTellOff(tuneRun& tn) {
  if (tn.fineTimer) tn.fineTimer->Stop();
  tn.fineTimer.reset();
  return ++tn.fineGen;
}

}  // namespace

void App::setFine(int64_t ms) {
  const int64_t v = party::RoundFine(ms);
  int64_t old = 0;
  bool changed = false;
  {
    std::lock_guard lock(mu);
    old = fine;
    changed = v != old;
    if (changed) {
      fine = v;
      const int64_t gen = fineTellOff(tn);
      if (role != 0)
        tn.fineTimer = timers().After(kFineTellMs, [this, gen] {
          {
            std::lock_guard inner(mu);
            if (gen != tn.fineGen) return;
            tn.fineTimer.reset();
          }
          sendOwnTune();
        });
    }
  }
  if (changed)
    rec->Note("HUMAN", fmt::format("🎧 by ear: this PC {} to {:+d} ms (was {:+d})",
                                   v > old ? "caught up" : "slowed down", v, old));
  emit({{"m", "fine"}, {"ms", v}});
  if (changed) partyFacet().pushParty();
}

int64_t App::fineMs() {
  std::lock_guard lock(mu);
  return fine;
}

int64_t App::HostOwnFineMs() {
  return fineMs();
}

void App::fineResetLocked() {
  fine = 0;
  fineTellOff(tn);
}

}  // namespace palimbrosa::app

// The fine tune by ear: the person's 5 ms clicks on the ear card, which move only this PC's
// player and only for this party. The player takes each click at once; the party hears of a run
// of clicks once, when the finger settles.
#include <fmt/format.h>

#include "app/app.h"
#include "app/party/party.h"
#include "app/timing/timing.h"

namespace palimbrosa::app {
namespace {

// mu held: the tell still waiting is off; the generation of the next one.
int64_t fineTellOff(tuneRun& tn) {
  if (tn.fineTimer) tn.fineTimer->Stop();
  tn.fineTimer.reset();
  return ++tn.fineGen;
}

}  // namespace

void Timing::setFine(int64_t ms) {
  const int64_t v = party::RoundFine(ms);
  int64_t old = 0;
  bool changed = false;
  {
    std::lock_guard lock(app.mu);
    old = app.fine;
    changed = v != old;
    if (changed) {
      app.fine = v;
      const int64_t gen = fineTellOff(app.tn);
      if (app.role != 0)
        app.tn.fineTimer = app.timers().After(kFineTellMs, [this, gen] {
          {
            std::lock_guard inner(app.mu);
            if (gen != app.tn.fineGen) return;
            app.tn.fineTimer.reset();
          }
          sendOwnTune();
        });
    }
  }
  if (changed)
    app.rec->Note("HUMAN", fmt::format("🎧 by ear: this PC {} to {:+d} ms (was {:+d})",
                                       v > old ? "caught up" : "slowed down", v, old));
  app.emit({{"m", "fine"}, {"ms", v}});
  if (changed) app.partyFacet().pushParty();
}

int64_t Timing::fineMs() {
  std::lock_guard lock(app.mu);
  return app.fine;
}

int64_t Timing::HostOwnFineMs() {
  return fineMs();
}

void Timing::fineResetLocked() {
  app.fine = 0;
  fineTellOff(app.tn);
}

}  // namespace palimbrosa::app

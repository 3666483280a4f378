// The network record's resets: a new party, or the end of one, starts its asks, reminders,
// volume and rest afresh.
#include "app/app.h"
#include "app/nethealth/nethealth.h"

namespace palimbrosa::app {

void App::netNewParty() {
  std::shared_ptr<party::Timer> timer;
  {
    std::lock_guard lock(nt.mu);
    nt.deck.clear();
    nt.master.reset();
    nt.masterKept = false;
    nt.askGen++;
    nt.askAlertKey.clear();
    nt.askAlerts = 0;
    nt.askAlerted.clear();
    nt.askAnsweredKey.clear();
    nt.askAnsweredAt = 0;
    timer = std::move(nt.askTimer);
    nt.partyVol = -1;
    // A volume change posted for the party before finds another generation and does nothing.
    nt.volGen++;
    nt.volLastSent = -1;
    nt.volLastSentAt = 0;
    nt.volRunAt = 0;
    nt.ownSetPct = -1;
    nt.ownSetAt = 0;
    nt.resting = false;
    nt.restAuto = false;
    nt.restBy.clear();
    nt.view.reset();
    nt.viewJSON.reset();
    nt.alias.clear();
    nt.totals.reset();
    nt.totalsAt = 0;
  }
  if (timer) timer->Stop();
}

void App::netPartyStop() {
  netNewParty();
  netHealth().netStop();
  std::lock_guard lock(nt.mu);
  nt.fj.reset();
}

}  // namespace palimbrosa::app

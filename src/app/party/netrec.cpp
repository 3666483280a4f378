// The network record's resets: a new party, or the end of one, starts its asks, reminders,
// volume and rest afresh.
#include "app/app.h"
#include "app/nethealth/nethealth.h"
#include "app/party/party.h"

namespace palimbrosa::app {

void Party::netNewParty() {
  std::shared_ptr<party::Timer> timer;
  {
    std::lock_guard lock(app.nt.mu);
    app.nt.deck.clear();
    app.nt.master.reset();
    app.nt.masterKept = false;
    app.nt.askGen++;
    app.nt.askAlertKey.clear();
    app.nt.askAlerts = 0;
    app.nt.askAlerted.clear();
    app.nt.askAnsweredKey.clear();
    app.nt.askAnsweredAt = 0;
    timer = std::move(app.nt.askTimer);
    app.nt.partyVol = -1;
    // A volume change posted for the party before finds another generation and does nothing.
    app.nt.volGen++;
    app.nt.volLastSent = -1;
    app.nt.volLastSentAt = 0;
    app.nt.volRunAt = 0;
    app.nt.ownSetPct = -1;
    app.nt.ownSetAt = 0;
    app.nt.resting = false;
    app.nt.restAuto = false;
    app.nt.restBy.clear();
    app.nt.view.reset();
    app.nt.viewJSON.reset();
    app.nt.alias.clear();
    app.nt.totals.reset();
    app.nt.totalsAt = 0;
  }
  if (timer) timer->Stop();
}

void Party::netPartyStop() {
  netNewParty();
  app.netHealth().netStop();
  std::lock_guard lock(app.nt.mu);
  app.nt.fj.reset();
}

}  // namespace palimbrosa::app

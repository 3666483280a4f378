// Ending the party for everyone, stepping out of the sound, and the answer to a calibration.
#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "app/finding/finding.h"
#include "app/party/party.h"
#include "app/timing/timing.h"

namespace palimbrosa::app {

void Party::endParty() {
  std::shared_ptr<party::Host> h;
  std::shared_ptr<party::Client> c;
  std::string myId, myName;
  app.settings->Read([&](const SettingsFields& s) {
    myId = s.Id;
    myName = s.Name;
  });
  bool holdsDeck = false;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
    if (app.role == 2) c = app.client;
    holdsDeck = !myId.empty() && app.djId == myId;
  }
  if (h) {
    app.rec->Note("HUMAN", "🏁 ending the party for everyone");
    h->EndParty(myId, myName);
  } else if (c && holdsDeck && c->HostCanEnd()) {
    // The host decides on the lock itself.
    app.rec->Note("HUMAN", "🏁 asked the host to end the party for everyone");
    c->send({{"type", "cmd_end"}});
  } else {
    app.rec->Note("WARN",
                  "🏁 this PC cannot end this party (not its master, or the host is too old)");
  }
}

void Party::OnPartyEnded(const std::string& byId, const std::string& byName) {
  const bool me = byId == app.ownId();
  std::string who = byName.empty() ? byId.substr(0, 8) : byName;
  if (me) who = "this PC";
  app.rec->Note("PARTY", "🏁 the party ended for everyone (ended by " + who + ")");
  app.finding().noteEndedHere();
  {
    std::lock_guard lock(app.mu);
    app.userLeft = true;
  }
  app.emit({{"m", "partyEnded"}, {"by", byName}, {"byId", byId}, {"me", me}});
  // Leaving stops the very host or client whose task is calling.
  app.task("leaving the ended party", [this] { leaveParty("the party ended for everyone"); });
}

void Party::stepOut(bool out) {
  bool old = false;
  std::shared_ptr<party::Host> h;
  std::shared_ptr<party::Client> c;
  {
    std::lock_guard lock(app.mu);
    old = app.stepped;
    app.stepped = out;
    if (app.role == 1) h = app.host;
    if (app.role == 2) c = app.client;
  }
  if (out == old) return;
  app.rec->Note("HUMAN",
                out ? "🔇 this PC stepped out — silent, still in sync" : "🔊 this PC is back in");
  if (h) h->SetHostOut(out);
  if (c) c->send({{"type", "step"}, {"out", out ? 1 : 0}});
  // A singer's voice already playing here goes silent and uncounted, or comes back, at once.
  app.post([this] { app.karaoke().karSteppedMoved(); });
  pushParty();
  // A PC that went silent no longer makes up for the resting ones, and one back in may again.
  app.post([this] { syncRestBoost(); });
}

bool Party::isSteppedOut() {
  std::lock_guard lock(app.mu);
  return app.role != 0 && app.stepped;
}

void Party::OnTuneFines(const party::MsById& f) {
  {
    std::lock_guard lock(app.mu);
    app.fines = f;
  }
  pushParty();
}

void Party::answerCalAdj() {
  std::shared_ptr<party::Client> c;
  tuneTell t;
  {
    std::lock_guard lock(app.mu);
    c = app.client;
    if (c) t = app.timing().tuneToTellLocked();
  }
  if (!c) return;
  // Marked as the answer to the host's calibration. A live proposal rides along, or the host's
  // desk would lose it with every correction; a moved sound path is told in its own form.
  if (app.timing().takePathMovedTell())
    c->SendTunePM(t.nudge, t.held, t.fine, true, true);
  else
    c->SendTuneAll(t.nudge, t.held, t.fine, true, false, t.proposal, t.hasProposal);
}

}  // namespace palimbrosa::app

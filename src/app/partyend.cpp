// Ending the party for everyone, stepping out of the sound, and the answer to a calibration.
#include "app/app.h"
#include "app/finding/finding.h"
#include "app/timing/timing.h"

namespace palimbrosa::app {

void App::endParty() {
  std::shared_ptr<party::Host> h;
  std::shared_ptr<party::Client> c;
  std::string myId, myName;
  settings->Read([&](const SettingsFields& s) {
    myId = s.Id;
    myName = s.Name;
  });
  bool holdsDeck = false;
  {
    std::lock_guard lock(mu);
    if (role == 1) h = host;
    if (role == 2) c = client;
    holdsDeck = !myId.empty() && djId == myId;
  }
  if (h) {
    rec->Note("HUMAN", "🏁 ending the party for everyone");
    h->EndParty(myId, myName);
  } else if (c && holdsDeck && c->HostCanEnd()) {
    // The host decides on the lock itself.
    rec->Note("HUMAN", "🏁 asked the host to end the party for everyone");
    c->send({{"type", "cmd_end"}});
  } else {
    rec->Note("WARN", "🏁 this PC cannot end this party (not its master, or the host is too old)");
  }
}

void App::OnPartyEnded(const std::string& byId, const std::string& byName) {
  const bool me = byId == ownId();
  std::string who = byName.empty() ? byId.substr(0, 8) : byName;
  if (me) who = "this PC";
  rec->Note("PARTY", "🏁 the party ended for everyone (ended by " + who + ")");
  finding().noteEndedHere();
  {
    std::lock_guard lock(mu);
    userLeft = true;
  }
  emit({{"m", "partyEnded"}, {"by", byName}, {"byId", byId}, {"me", me}});
  // Leaving stops the very host or client whose task is calling.
  task("leaving the ended party", [this] { leaveParty("the party ended for everyone"); });
}

void App::stepOut(bool out) {
  bool old = false;
  std::shared_ptr<party::Host> h;
  std::shared_ptr<party::Client> c;
  {
    std::lock_guard lock(mu);
    old = stepped;
    stepped = out;
    if (role == 1) h = host;
    if (role == 2) c = client;
  }
  if (out == old) return;
  rec->Note("HUMAN",
            out ? "🔇 this PC stepped out — silent, still in sync" : "🔊 this PC is back in");
  if (h) h->SetHostOut(out);
  if (c) c->send({{"type", "step"}, {"out", out ? 1 : 0}});
  pushParty();
  // A PC that went silent no longer makes up for the resting ones, and one back in may again.
  post([this] { syncRestBoost(); });
}

bool App::isSteppedOut() {
  std::lock_guard lock(mu);
  return role != 0 && stepped;
}

void App::OnTuneFines(const party::MsById& f) {
  {
    std::lock_guard lock(mu);
    fines = f;
  }
  pushParty();
}

void App::answerCalAdj() {
  std::shared_ptr<party::Client> c;
  tuneTell t;
  {
    std::lock_guard lock(mu);
    c = client;
    if (c) t = timing().tuneToTellLocked();
  }
  if (!c) return;
  // Marked as the answer to the host's calibration. A live proposal rides along, or the host's
  // desk would lose it with every correction; a moved sound path is told in its own form.
  if (timing().takePathMovedTell())
    c->SendTunePM(t.nudge, t.held, t.fine, true, true);
  else
    c->SendTuneAll(t.nudge, t.held, t.fine, true, false, t.proposal, t.hasProposal);
}

}  // namespace palimbrosa::app

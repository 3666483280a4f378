// The staying facet's making, and where the party's moves and the line's reports start the
// ladder over, note its lost host or end it. None of the App's listener or page-message methods
// is its own: the App's callbacks and the party facet's moves call it where the ladder takes a
// step.
#include "app/staying/staying.h"

#include "app/app.h"

namespace palimbrosa::app {

Staying::Staying(App& app) : app(app) {}

void Staying::dialFreshLocked() {
  knocks = 0;
  knockRefusal.clear();
  reconnects = 0;
  lk.reset();
}

void Staying::welcomeResetLocked() {
  dialFreshLocked();
  rj = {};
  netHoldSince = 0;
  netForgiven = 0;
}

void Staying::lineLostLocked(const std::string& ip, int port) {
  if (!rj.lostIp.empty() || ip.empty()) return;
  rj.lostIp = ip;
  rj.lostPort = port;
  rj.looked = false;
}

std::function<void()> Staying::leftPartyLocked() {
  // The songs held for a line that will not come back go with the party.
  pendingQueue.clear();
  netHoldSince = 0;
  netForgiven = 0;
  reconnects = 0;
  knocks = 0;
  knockRefusal.clear();
  lk.reset();
  rj = {};
  std::function<void()> scanStop = moveEndLocked();
  l6.clear();
  takingOver = false;
  goodOff.store(0);
  goodOffSet.store(false);
  return scanStop;
}

}  // namespace palimbrosa::app

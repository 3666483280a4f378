// The master lock: while on, the deck stays with its holder and the others ask for it; while off,
// a member who asks takes it. A lock put on by the host's person handing the deck to a member
// carries the hand-over mark and comes off by itself once the deck is back with the host.
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party {

void Host::setLock(bool on) {
  {
    std::lock_guard lock(askMu);
    masterLocked.store(on);
  }
  broadcast(wire::Object{{"type", "set_lock"}, {"locked", on}});
  if (!on) closeAllDeckAsks("unlocked");
  listener->OnLockChanged(on);
}

void Host::SetMasterLocked(bool on) {
  std::lock_guard hand(handMu);
  // A lock the person set stays when the deck comes home.
  handLocked.store(false);
  setLock(on);
}

void Host::deckHomeUnlock(const std::string& id) {
  if (id != hostId) return;
  {
    std::lock_guard hand(handMu);
    if (djId.Load() != hostId || !handLocked.exchange(false)) return;
    setLock(false);
  }
  hostNote(
      "🔓 the deck is back with this host: the lock its hand-over set comes off (the deck is "
      "open again, as it was)");
}

bool Host::HoldsOpenDeck(const std::string& id) const {
  return !id.empty() && id != hostId && id == djId.Load() && !masterLocked.load() && isMember(id);
}

bool Host::HostChooseMaster(const std::string& id) {
  {
    std::lock_guard hand(handMu);
    bool ok = false;
    {
      std::lock_guard deck(deckMu);
      ok = HoldsOpenDeck(id);
      if (ok) {
        handLocked.store(true);
        masterLocked.store(true);
      }
    }
    if (!ok) return false;
    setLock(true);
  }
  hostNote("🔒 " + listedName(id) +
           " is the party's master: this host's person locked the deck to them — they may end "
           "the party for everyone; the others ask");
  return true;
}

}  // namespace palimbrosa::party

// The old deck holder's place after a take-over: kept for a while for a hello from the same
// address, and given back to this host when the wait runs out or the holder comes back from
// elsewhere.
#include "party/host.h"

namespace palimbrosa::party {

void Host::SeedDjLine(const std::string& id, const std::string& ip, int64_t waitMs) {
  if (id.empty() || id == hostId || waitMs <= 0) return;
  auto wait = std::make_shared<deckWait>();
  wait->id = id;
  wait->ip = ip;
  wait->until = now() + waitMs;
  std::lock_guard lock(deckMu);
  if (deckWaitNow && deckWaitNow->timer) deckWaitNow->timer->Stop();
  deckWaitNow = wait;
  // Weak on both sides: a stopped timer stays queued until its time and must not keep the host
  // or the wait alive.
  std::weak_ptr<deckWait> mine = wait;
  wait->timer = timers.After(waitMs, [self = weak_from_this(), mine] {
    enter(self, [&](Host& host) {
      if (std::shared_ptr<deckWait> w = mine.lock()) host.deckGone(w);
    });
  });
}

std::shared_ptr<deckWait> Host::endDeckWaitLocked() {
  std::shared_ptr<deckWait> ended = std::move(deckWaitNow);
  deckWaitNow = nullptr;
  if (ended && ended->timer) ended->timer->Stop();
  return ended;
}

std::shared_ptr<deckWait> Host::takeDeckWait(const std::shared_ptr<deckWait>& wait) {
  std::lock_guard lock(deckMu);
  if (wait && wait != deckWaitNow) return nullptr;
  return endDeckWaitLocked();
}

void Host::deckBack(LineConn& line, const std::string& id, const std::string& name) {
  enum class Outcome { kNone, kKept, kHome } outcome = Outcome::kNone;
  {
    std::lock_guard lock(deckMu);
    if (!deckWaitNow || deckWaitNow->id != id) return;
    const std::shared_ptr<deckWait> wait = endDeckWaitLocked();
    if (djId.Load() != id || djConn.Load() != nullptr) return;
    const std::string& peer = line.PeerIp();
    // A line closing meanwhile is not kept: its close handling may have looked for it already.
    if (!peer.empty() && peer == wait->ip && now() < wait->until && !line.IsClosed()) {
      djConn.Store(line.shared_from_this());
      outcome = Outcome::kKept;
    } else {
      storeDjLocked(hostId);
      outcome = Outcome::kHome;
    }
  }
  if (outcome == Outcome::kKept) {
    listener->OnSongStartLine("🎛 " + name +
                              " is back after the take-over — the deck is still theirs");
  } else {
    listener->OnSongStartLine("🎛 " + name +
                              " came back from another address — the deck stays with this host; "
                              "they can ask for it");
    announceDj(hostId);
  }
}

void Host::deckGone(const std::shared_ptr<deckWait>& wait) {
  {
    std::lock_guard lock(deckMu);
    if (wait != deckWaitNow || !running.load() || partyOver.load()) return;
    endDeckWaitLocked();
    if (djId.Load() != wait->id || djConn.Load() != nullptr) return;
    storeDjLocked(hostId);
  }
  listener->OnSongStartLine(
      "🎛 the master did not come back within a minute of the take-over — the deck is this "
      "host's; they can ask for it");
  announceDj(hostId);
}

}  // namespace palimbrosa::party

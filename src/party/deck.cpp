// Who holds the deck: stored with the line it came on, announced to everyone, and the open asks
// for it told to a newcomer.
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party {

bool Host::storeDjLocked(const std::string& id) {
  std::shared_ptr<LineConn> line;
  if (!id.empty() && id != hostId) {
    line = lineFor(id).first;
    // Its line closed on the way here: the member has left, and the deck must not go to nobody.
    // A line that closes later is found under this lock by its close handling, which takes the
    // deck home.
    if (!line || line->IsClosed()) return false;
  }
  djId.Store(id);
  djConn.Store(std::move(line));
  return true;
}

bool Host::giveDjLocked(const std::string& id) {
  if (!storeDjLocked(id)) return false;
  endDeckWaitLocked();
  return true;
}

bool Host::setDj(const std::string& id) {
  {
    std::lock_guard lock(deckMu);
    if (!giveDjLocked(id)) return false;
  }
  announceDj(id);
  return true;
}

void Host::setDjIfMember(const std::string& id) {
  if (id.empty()) return;
  if (hasMember(id)) setDj(id);
}

bool Host::isMember(const std::string& id) const {
  return !id.empty() && lineFor(id).second != nullptr;
}

bool Host::hasMember(const std::string& id) const {
  return id == hostId || isMember(id);
}

void Host::announceDj(const std::string& id) {
  // Before "set_dj", so members see the lock come off no later than the deck coming home.
  deckHomeUnlock(id);
  broadcast(wire::Object{{"type", "set_dj"}, {"djId", id}});
  closeDeckAsk(id, "given");
  broadcastMembers();
  listener->OnDjChanged(id);
}

void Host::sendDeckAsksTo(LineConn& line) {
  std::lock_guard order(askOrder);
  wire::List all;
  {
    std::lock_guard lock(askMu);
    for (const deckAsk& ask : deckAsks)
      all.push_back(wire::Object{{"id", ask.id}, {"name", ask.name}});
  }
  send(line, wire::Object{{"type", "ask"}, {"k", "deck"}, {"all", std::move(all)}});
}

std::vector<std::pair<std::string, std::string>> Host::DeckAsksNow() const {
  std::lock_guard lock(askMu);
  std::vector<std::pair<std::string, std::string>> open;
  for (const deckAsk& ask : deckAsks)
    open.emplace_back(ask.id, ask.name);
  return open;
}

}  // namespace palimbrosa::party

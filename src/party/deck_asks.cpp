// Moving the deck at a person's word: the host's person handing it over, a member taking the open
// deck, and the asks members make while the deck is locked, which every member sees open and
// close and which lapse when nobody renews them.
#include <algorithm>
#include <optional>

#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

constexpr size_t kMaxDeckAsks = 24;
constexpr int64_t kAskLapseMs = 180'000;

wire::Object askLine(const std::string& id, const std::string& name, bool on) {
  return wire::Object{{"type", "ask"}, {"k", "deck"}, {"id", id}, {"name", name}, {"on", on}};
}

}  // namespace

std::string Host::listedName(const std::string& id) const {
  for (const wire::Member& m : buildMembers())
    if (m.Id == id) return m.Name;
  return id;
}

bool Host::HostHandDeck(const std::string& id) {
  if (id.empty()) return false;
  if (id == hostId) {
    setDj(hostId);
    return true;
  }
  if (!isMember(id)) return false;
  bool wasLocked = false;
  bool given = false;
  {
    std::lock_guard hand(handMu);
    wasLocked = masterLocked.load();
    if (!wasLocked) {
      handLocked.store(true);
      setLock(true);
    }
    {
      std::lock_guard deck(deckMu);
      given = giveDjLocked(id);
    }
    // The member left while the deck was on its way: the lock goes back to what it was.
    if (!given && !wasLocked) {
      handLocked.store(false);
      setLock(false);
    }
  }
  if (!given) return false;
  // A lock that was on already keeps its mark as it was: a lock the person set stays when the
  // deck later comes home.
  if (!wasLocked)
    hostNote("🔒 " + listedName(id) +
             " was handed the deck by this host's person: the deck is locked to them (a master "
             "the host chose may end the party for everyone; the others ask for the deck)");
  announceDj(id);
  return true;
}

bool Host::takeOpenDeck(const std::string& id) {
  {
    std::lock_guard deck(deckMu);
    if (masterLocked.load() || !giveDjLocked(id)) return false;
  }
  announceDj(id);
  return true;
}

void Host::openDeckAsk(const std::string& id, const std::string& name) {
  if (id.empty()) return;
  std::lock_guard order(askOrder);
  bool opened = false;
  {
    std::lock_guard lock(askMu);
    // An open deck has no asks: whoever asks takes it.
    if (!masterLocked.load()) return;
    const int64_t t = now();
    for (deckAsk& ask : deckAsks) {
      if (ask.id != id) continue;
      ask.name = name;
      ask.at = t;
      return;
    }
    if (deckAsks.size() >= kMaxDeckAsks) return;
    deckAsks.push_back(deckAsk{id, name, t});
    broadcast(askLine(id, name, true));
    opened = true;
  }
  if (!opened) return;
  if (auto* asks = companion<DeckAskListener>()) asks->OnDeckAsk(id, name, true, "");
  armAskLapse(id, kAskLapseMs);
}

void Host::armAskLapse(const std::string& id, int64_t ms) {
  timers.After(ms, [self = weak_from_this(), id] {
    enter(self, [&](Host& host) {
      if (!host.running.load()) return;
      int64_t remaining = 0;
      {
        std::lock_guard lock(host.askMu);
        auto it = std::find_if(host.deckAsks.begin(), host.deckAsks.end(),
                               [&](const deckAsk& ask) { return ask.id == id; });
        if (it == host.deckAsks.end()) return;
        remaining = it->at + kAskLapseMs - host.now();
      }
      // A renewal pushed the end further out: look again then.
      if (remaining > 0) {
        host.armAskLapse(id, remaining);
      } else {
        host.closeDeckAsk(id, "lapsed");
      }
    });
  });
}

void Host::closeDeckAsk(const std::string& id, const std::string& why) {
  if (id.empty()) return;
  std::lock_guard order(askOrder);
  std::optional<std::string> name;
  {
    std::lock_guard lock(askMu);
    auto it = std::find_if(deckAsks.begin(), deckAsks.end(),
                           [&](const deckAsk& ask) { return ask.id == id; });
    if (it == deckAsks.end()) return;
    name = it->name;
    deckAsks.erase(it);
    wire::Object line = askLine(id, *name, false);
    line["why"] = why;
    broadcast(line);
  }
  if (auto* asks = companion<DeckAskListener>()) asks->OnDeckAsk(id, *name, false, why);
}

void Host::closeAllDeckAsks(const std::string& why) {
  for (const auto& [id, name] : DeckAsksNow())
    closeDeckAsk(id, why);
}

void Host::clearDeckAsks() {
  std::lock_guard lock(askMu);
  deckAsks.clear();
}

}  // namespace palimbrosa::party

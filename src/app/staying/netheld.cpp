// Holding the party while this PC is off the party's network: the party view stays, the songs
// the person adds wait here, and a watch redials the host once the network is back; after ten
// minutes the party is given up. The held songs go out at the next welcome.
#include <fmt/format.h>

#include "app/app.h"
#include "app/core/seams.h"
#include "app/party/party.h"
#include "app/staying/staying.h"

namespace palimbrosa::app {
namespace {

constexpr int64_t kNetWatchEveryMs = 2000;
constexpr int64_t kNetGiveUpMs = 600000;
constexpr int64_t kRedialAfterNetworkMs = 900;
constexpr size_t kMaxHeldSongs = 20;
// A host as a member takes a burst of songs at once, then one per pause.
constexpr int kHeldBurst = 8;
constexpr int64_t kHeldPauseMs = 350;
constexpr int kMaxForgiven = 3;

}  // namespace

void Staying::holdForNetwork() {
  bool wasHeld = false;
  bool watching = false;
  {
    std::lock_guard lock(app.mu);
    wasHeld = std::exchange(app.netHold, true);
    if (netHoldSince == 0) netHoldSince = app.now();
    watching = std::exchange(netWatching, true);
  }
  if (!wasHeld) {
    app.rec->Note(
        "NET",
        "🧭 this PC is not on the party's network — holding the party open until it is back");
    app.emit({{"m", "toastKey"}, {"key", "NET_LEFT_PARTY"}, {"n", 0}});
  }
  app.partyFacet().pushParty();
  if (!watching) app.go("the network watch", [this](std::stop_token st) { netWatch(st); });
}

void Staying::netWatch(std::stop_token st) {
  // The flag is cleared with the decision to end, so that a hold that begins meanwhile starts a
  // watch of its own; only a stop or a failure leaves it to this guard.
  bool cleared = false;
  struct watchEnd {
    Staying& s;
    bool& cleared;
    ~watchEnd() {
      if (cleared) return;
      std::lock_guard lock(s.app.mu);
      s.netWatching = false;
    }
  } end{*this, cleared};
  auto endLocked = [&] {
    netWatching = false;
    cleared = true;
  };
  for (int64_t next = app.now() + kNetWatchEveryMs; app.waitUntil(st, next);
       next = app.now() + kNetWatchEveryMs) {
    int64_t since = 0;
    std::string ip;
    {
      std::lock_guard lock(app.mu);
      if (!app.netHold || app.userLeft || app.role != 2) return endLocked();
      since = netHoldSince;
      ip = app.hostIp;
    }
    if (moveHold()) continue;
    if (seamOnSubnet(ip)) {
      {
        std::lock_guard lock(app.mu);
        endLocked();
      }
      redialAfterNetwork();
      return;
    }
    if (app.now() - since <= kNetGiveUpMs) continue;
    {
      std::lock_guard lock(app.mu);
      endLocked();
    }
    app.rec->Note("NET", "🧭 the party's network never came back — leaving");
    app.emit({{"m", "toastKey"}, {"key", "NET_GAVE_UP"}, {"n", 0}});
    app.partyFacet().leaveParty("the party's network never came back");
    return;
  }
}

void Staying::redialAfterNetwork() {
  std::string ip;
  int port = 0;
  {
    std::lock_guard lock(app.mu);
    if (!app.netHold || app.userLeft || app.role != 2) return;
    app.netHold = false;
    // The ladder starts over with its quick first redial, but a network that keeps flapping
    // does not keep the party alive for ever.
    if (netForgiven < kMaxForgiven) {
      netForgiven++;
      reconnects = 0;
    }
    lk.reset();
    ip = app.hostIp;
    port = app.hostPort;
  }
  app.rec->Note("NET", "🧭 the network is back — dialling the party again");
  app.emit({{"m", "toastKey"}, {"key", "NET_BACK"}, {"n", 0}});
  app.partyFacet().pushParty();
  redialLater(kRedialAfterNetworkMs, ip, port, "the party");
}

bool Staying::holdQueueAdd(const wire::QueueItem& item) {
  size_t count = 0;
  {
    std::lock_guard lock(app.mu);
    if (app.role != 2 || (app.client && app.connected && !app.netHold)) return false;
    if (pendingQueue.size() < kMaxHeldSongs) {
      pendingQueue.push_back(item);
      count = pendingQueue.size();
    }
  }
  if (count == 0) {
    app.emit({{"m", "toastKey"}, {"key", "QUEUE_HELD_FULL"}, {"n", 0}});
    return true;
  }
  app.rec->Note("PARTY", fmt::format("🎵 queued locally while the wire is down: {} waiting", count));
  app.emit({{"m", "toastKey"}, {"key", "QUEUE_HELD"}, {"n", 0}});
  app.partyFacet().pushParty();
  return true;
}

void Staying::flushPendingQueue() {
  {
    std::lock_guard lock(app.mu);
    if (flushing || pendingQueue.empty()) return;
    flushing = true;
  }
  app.go("the held songs", [this](std::stop_token st) {
    std::string myName, myId;
    app.settings->Read([&](const SettingsFields& s) {
      myName = s.Name;
      myId = s.Id;
    });
    // Cleared with the decision to stop, so that a welcome that comes meanwhile starts a flush
    // of its own; only a stop or a failure leaves it to this guard.
    bool cleared = false;
    struct flushEnd {
      Staying& s;
      bool& cleared;
      ~flushEnd() {
        if (cleared) return;
        std::lock_guard lock(s.app.mu);
        s.flushing = false;
      }
    } end{*this, cleared};
    auto stopLocked = [&] {
      flushing = false;
      cleared = true;
    };
    int sent = 0;
    int viaLine = 0;
    for (;;) {
      std::shared_ptr<party::Host> h;
      std::shared_ptr<party::Client> c;
      wire::QueueItem item;
      {
        std::lock_guard lock(app.mu);
        if (app.role == 1 && app.host) {
          h = app.host;
        } else if (app.role == 2 && app.client && app.connected && !app.netHold) {
          c = app.client;
        }
        // Without a way out the rest stays held for the next welcome.
        if (pendingQueue.empty() || (!h && !c)) {
          stopLocked();
          break;
        }
        item = pendingQueue.front();
        pendingQueue.erase(pendingQueue.begin());
      }
      if (h) {
        h->QueueAdd(myName, myId, item);
      } else if (!c->SendQueueAdd(item)) {
        // The line is closed or full: the song keeps its place at the head for the next line.
        std::lock_guard lock(app.mu);
        if (app.role == 2 && !app.userLeft)
          pendingQueue.insert(pendingQueue.begin(), std::move(item));
        stopLocked();
        break;
      }
      sent++;
      if (c && ++viaLine >= kHeldBurst && !app.waitUntil(st, app.now() + kHeldPauseMs)) break;
    }
    if (sent == 0) return;
    app.rec->Note("PARTY", fmt::format("🎵 sent {} song(s) queued while the wire was down", sent));
    app.emit({{"m", "toastKey"}, {"key", "QUEUE_SENT"}, {"n", sent}});
    app.partyFacet().pushParty();
  });
}

}  // namespace palimbrosa::app

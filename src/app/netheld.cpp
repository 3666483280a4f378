// Holding the party while this PC is off the party's network: the party view stays, the songs
// the person adds wait here, and a watch redials the host once the network is back; after ten
// minutes the party is given up. The held songs go out at the next welcome.
#include <fmt/format.h>

#include "app/app.h"
#include "app/seams.h"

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

void App::holdForNetwork() {
  bool wasHeld = false;
  bool watching = false;
  {
    std::lock_guard lock(mu);
    wasHeld = std::exchange(netHold, true);
    if (netHoldSince == 0) netHoldSince = now();
    watching = std::exchange(netWatching, true);
  }
  if (!wasHeld) {
    rec->Note("NET",
              "🧭 this PC is not on the party's network — holding the party open until it is back");
    emit({{"m", "toastKey"}, {"key", "NET_LEFT_PARTY"}, {"n", 0}});
  }
  pushParty();
  if (!watching) go("the network watch", [this](std::stop_token st) { netWatch(st); });
}

void App::netWatch(std::stop_token st) {
  // The flag is cleared with the decision to end, so that a hold that begins meanwhile starts a
  // watch of its own; only a stop or a failure leaves it to this guard.
  bool cleared = false;
  struct watchEnd {
    App& app;
    bool& cleared;
    ~watchEnd() {
      if (cleared) return;
      std::lock_guard lock(app.mu);
      app.netWatching = false;
    }
  } end{*this, cleared};
  auto endLocked = [&] {
    netWatching = false;
    cleared = true;
  };
  for (int64_t next = now() + kNetWatchEveryMs; waitUntil(st, next);
       next = now() + kNetWatchEveryMs) {
    int64_t since = 0;
    std::string ip;
    {
      std::lock_guard lock(mu);
      if (!netHold || userLeft || role != 2) return endLocked();
      since = netHoldSince;
      ip = hostIp;
    }
    if (moveHold()) continue;
    if (seamOnSubnet(ip)) {
      {
        std::lock_guard lock(mu);
        endLocked();
      }
      redialAfterNetwork();
      return;
    }
    if (now() - since <= kNetGiveUpMs) continue;
    {
      std::lock_guard lock(mu);
      endLocked();
    }
    rec->Note("NET", "🧭 the party's network never came back — leaving");
    emit({{"m", "toastKey"}, {"key", "NET_GAVE_UP"}, {"n", 0}});
    leaveParty("the party's network never came back");
    return;
  }
}

void App::redialAfterNetwork() {
  std::string ip;
  int port = 0;
  {
    std::lock_guard lock(mu);
    if (!netHold || userLeft || role != 2) return;
    netHold = false;
    // The ladder starts over with its quick first redial, but a network that keeps flapping
    // does not keep the party alive for ever.
    if (netForgiven < kMaxForgiven) {
      netForgiven++;
      reconnects = 0;
    }
    lk.reset();
    ip = hostIp;
    port = hostPort;
  }
  rec->Note("NET", "🧭 the network is back — dialling the party again");
  emit({{"m", "toastKey"}, {"key", "NET_BACK"}, {"n", 0}});
  pushParty();
  redialLater(kRedialAfterNetworkMs, ip, port, "the party");
}

bool App::holdQueueAdd(const wire::QueueItem& item) {
  size_t count = 0;
  {
    std::lock_guard lock(mu);
    if (role != 2 || (client && connected && !netHold)) return false;
    if (pendingQueue.size() < kMaxHeldSongs) {
      pendingQueue.push_back(item);
      count = pendingQueue.size();
    }
  }
  if (count == 0) {
    emit({{"m", "toastKey"}, {"key", "QUEUE_HELD_FULL"}, {"n", 0}});
    return true;
  }
  rec->Note("PARTY", fmt::format("🎵 queued locally while the wire is down: {} waiting", count));
  emit({{"m", "toastKey"}, {"key", "QUEUE_HELD"}, {"n", 0}});
  pushParty();
  return true;
}

void App::flushPendingQueue() {
  {
    std::lock_guard lock(mu);
    if (flushing || pendingQueue.empty()) return;
    flushing = true;
  }
  go("the held songs", [this](std::stop_token st) {
    std::string myName, myId;
    settings->Read([&](const SettingsFields& s) {
      myName = s.Name;
      myId = s.Id;
    });
    // Cleared with the decision to stop, so that a welcome that comes meanwhile starts a flush
    // of its own; only a stop or a failure leaves it to this guard.
    bool cleared = false;
    struct flushEnd {
      App& app;
      bool& cleared;
      ~flushEnd() {
        if (cleared) return;
        std::lock_guard lock(app.mu);
        app.flushing = false;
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
        std::lock_guard lock(mu);
        if (role == 1 && host) {
          h = host;
        } else if (role == 2 && client && connected && !netHold) {
          c = client;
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
        std::lock_guard lock(mu);
        if (role == 2 && !userLeft) pendingQueue.insert(pendingQueue.begin(), std::move(item));
        stopLocked();
        break;
      }
      sent++;
      if (c && ++viaLine >= kHeldBurst && !waitUntil(st, now() + kHeldPauseMs)) break;
    }
    if (sent == 0) return;
    rec->Note("PARTY", fmt::format("🎵 sent {} song(s) queued while the wire was down", sent));
    emit({{"m", "toastKey"}, {"key", "QUEUE_SENT"}, {"n", sent}});
    pushParty();
  });
}

}  // namespace palimbrosa::app

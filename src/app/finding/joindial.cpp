// The join ladder's dials: when a dial goes out (at once, or after the hello's answer, a turn of
// the neighbour entry or 1.2 s), the neighbour watch that redials when the host's entry turns
// reachable, and the delayed redials. Every wait is on the App's clock and ends with the App.
#include <fmt/format.h>

#include "app/app.h"
#include "app/core/seams.h"
#include "app/core/watchdog.h"
#include "app/finding/finding.h"
#include "app/party/party.h"

namespace palimbrosa::app {

namespace {

constexpr int64_t kPollMs = 25;

}  // namespace

// Sends a hello if one is due, then enters the dial in the run's books and connects at once or
// hands over to joinWaitThenDial. A client that is not the live run's current one connects
// directly, with no books kept.
void Finding::joinDial(const std::shared_ptr<party::Client>& c, const std::string& ip) {
  int64_t gen = 0;
  bool hello = false;
  {
    std::lock_guard lock(app.mu);
    gen = join.gen;
    // With the last hello at 10000, a dial at 11500 relies on that one and a dial at 12000 sends
    // another.
    hello = join.on && join.ip == ip &&
            (join.hello.at == 0 || app.now() - join.hello.at >= kJoinHelloEveryMs);
  }
  if (hello) joinSayHello(ip, gen);

  int n = 0;
  bool watching = false;
  {
    std::lock_guard lock(app.mu);
    // Looked at afresh, because saying hello released the lock and the run or the client may have
    // changed.
    if (joinLiveLocked(join.gen) && join.ip == ip && app.client == c) {
      gen = join.gen;
      joinBringLocked(gen);
      // n is the count before this dial, so 0 marks the first. Raising the count also makes a
      // pending joinRedialLater stand down.
      n = jw.dials++;
      // Set in the same step as it is read, so two dials close together can't both start a watch.
      watching = std::exchange(jw.watching, true);
    } else {
      gen = 0;
    }
  }
  if (gen == 0) {
    c->Connect();
    return;
  }
  if (n == 0)
    app.rec->Note("NET", "🔎 before the join's first dial, " + seamNeighborTable(ip).Describe(ip));
  if (!watching)
    app.go("the join's neighbour watch",
           [this, gen, ip](std::stop_token st) { joinWatch(st, gen, ip); });
  app.task("the join's link line", [this, n] { joinLinkSay(n + 1); });
  if (joinMayDialNow(gen, ip)) {
    joinConnect(c, gen);
  } else {
    app.go("the join's wait for its hello",
           [this, c, gen](std::stop_token st) { joinWaitThenDial(st, c, gen); });
  }
}

void Finding::joinLinkSay(int n) {
  const netprobe::Link link = seamLinkRead(seamOwnIp());
  app.rec->Note("NET",
                fmt::format("📶 dial #{} of this join: this PC on {}", n, joinLinkWords(link)));
}

bool Finding::joinMayDialNow(int64_t gen, const std::string& ip) {
  const netprobe::Neighbor e = seamNeighbor(ip);
  std::lock_guard lock(app.mu);
  const joinHello& h = join.hello;
  // Waiting only helps while the entry is readable but not reachable and a hello is out,
  // unanswered and under 1.2 s old. In every other case the dial goes at once.
  if (!e.Read || e.reachable() || h.at == 0 || h.answered || app.now() - h.at >= kJoinHelloWaitMs)
    return true;
  // Set under the lock that decided to wait, so joinNeighborRead leaves a turn from here on to the
  // waiting task and no second dial starts.
  if (jw.gen == gen) jw.waiting = true;
  return false;
}

void Finding::joinWaitThenDial(std::stop_token st, const std::shared_ptr<party::Client>& c,
                               int64_t gen) {
  for (;;) {
    bool still = false, answered = false, turned = false, fresh = false;
    {
      std::lock_guard lock(app.mu);
      const int64_t t = app.now();
      still = joinLiveLocked(gen) && app.client == c;
      answered = join.hello.answered;
      // Only a turn at or after the hello counts: with the hello at 5000, one at 5400 ends the
      // wait and one at 4900 does not.
      turned = jw.gen == gen && jw.turnAt > 0 && jw.turnAt >= join.hello.at;
      fresh = join.hello.at != 0 && t - join.hello.at < kJoinHelloWaitMs;
      // Cleared in the same locked step that ends the wait; a later turn must no longer count on
      // this task to dial.
      if (jw.gen == gen && (!still || answered || turned || !fresh)) jw.waiting = false;
    }
    if (!still) return;
    if (answered || turned) break;
    if (fresh) {
      // A look every 25 ms of real time; the hello's age itself is on the App's clock.
      if (!detail::waitOrStop(st, kPollMs)) return;
      continue;
    }
    app.rec->Note("NET", "📨 no answer to this PC's hello in 1.2 s — dialling all the same");
    break;
  }
  joinConnect(c, gen);
}

// The last check before the network: a client that was replaced while waiting is never connected.
void Finding::joinConnect(const std::shared_ptr<party::Client>& c, int64_t gen) {
  bool proceed = false;
  {
    std::lock_guard lock(app.mu);
    proceed = app.client == c && app.role == 2 && !app.connected && !app.userLeft;
    if (proceed && jw.gen == gen) {
      // Noted before Connect, so a failure that comes back quickly finds its dial in jw.inFlight.
      jw.inFlight = c;
      jw.dialAt = app.now();
    }
  }
  if (proceed) c->Connect();
}

void Finding::joinWatch(std::stop_token st, int64_t gen, const std::string& ip) {
  for (;;) {
    {
      std::lock_guard lock(app.mu);
      if (!joinLiveLocked(gen)) break;
    }
    // The next reading is due a period after this one began, however long this one took.
    const int64_t readAt = app.now();
    const netprobe::Neighbor e = seamNeighbor(ip);
    // Without a readable entry there is nothing to watch; the next dial may start a new watch,
    // since the flag is cleared below.
    if (!e.Read) break;
    joinNeighborRead(gen, ip, e);
    if (!app.waitUntil(st, readAt + joinNeighborEveryMs.load())) break;
  }
  std::lock_guard lock(app.mu);
  // A newer generation may have its own watch by now, and its flag must stay.
  if (jw.gen == gen) jw.watching = false;
}

// Shared by the watch and joinDialFailed, so whichever reads the change first reports it. Readings
// of unreachable, reachable, reachable give one turn, at the second.
bool Finding::joinNeighborTurnLocked(int64_t gen, int64_t t, const netprobe::Neighbor& e) {
  if (!e.Read || !join.on || join.gen != gen) return false;
  joinBringLocked(gen);
  const bool reach = e.reachable();
  // The first reading of a generation is never a turn.
  const bool turned = reach && jw.read && !jw.reachable;
  jw.read = true;
  jw.reachable = reach;
  if (turned) {
    jw.turnAt = join.seenAt = t;
    join.seenHow = "its device's neighbour (ARP) entry turned Reachable";
  }
  return turned;
}

void Finding::joinNeighborRead(int64_t gen, const std::string& ip, const netprobe::Neighbor& e) {
  bool turned = false;
  joinWait copy;
  int64_t t = 0;
  {
    std::lock_guard lock(app.mu);
    if (!joinLiveLocked(gen)) return;
    t = app.now();
    turned = joinNeighborTurnLocked(gen, t, e);
    // The choice below is made from this copy after unlocking, so joinDialNow and joinReplaceDial
    // check the state again before they act.
    copy = jw;
  }
  if (!turned) return;
  app.rec->Note("NET", "🔎 this PC's neighbour (ARP) entry for " + ip + " turned " + e.Describe() +
                           " — its device answers this PC: dialling the host again at once");
  if (copy.waiting) return;  // the wait sees the turn and dials
  if (!copy.inFlight) {
    app.task("the join's fresh dial", [this, gen, ip] { joinDialNow(gen, ip); });
  } else if (copy.dialAt < t) {
    app.go("the join's fresh dial", [this, gen, c = copy.inFlight, ip, t](std::stop_token st) {
      joinReplaceDial(st, gen, c, ip, t);
    });
  }
}

void Finding::joinDialNow(int64_t gen, const std::string& ip) {
  std::shared_ptr<party::Client> old;
  int port = 0;
  {
    std::lock_guard lock(app.mu);
    if (!joinLiveLocked(gen) || jw.gen != gen || jw.inFlight || jw.waiting) return;
    if (callBackLineLocked()) return;
    // Once it is no longer the App's client, the old line's failure is ignored by joinDialFailed
    // and not counted as a time-out.
    old = std::exchange(app.client, nullptr);
    port = app.hostPort;
  }
  dialAgain(old, ip, port, "the host again");
}

void Finding::joinReplaceDial(std::stop_token st, int64_t gen,
                              const std::shared_ptr<party::Client>& c, const std::string& ip,
                              int64_t turnAt) {
  // Gives the dial under way a last chance to open: a turn at 8000 leads to a fresh dial at 8300
  // at the earliest.
  if (!app.waitUntil(st, turnAt + kJoinReplaceMs)) return;
  int port = 0;
  int64_t dialAt = 0;
  {
    std::lock_guard lock(app.mu);
    // Any sign of life on the old line, or a call-back line in its place, keeps it from being
    // replaced.
    if (!joinLiveLocked(gen) || app.client != c || jw.inFlight != c || c->LineOpen() ||
        c->Heard() || callBackLineLocked())
      return;
    // Detached before Close, so that the closing is not taken for a failure of the join's current
    // dial.
    app.client = nullptr;
    jw.inFlight = nullptr;
    dialAt = jw.dialAt;
    port = app.hostPort;
  }
  c->Close();
  app.rec->Note("NET",
                fmt::format("🔌 the dial under way to {}:{} had not opened its line in {:.1f} s "
                            "— dialling afresh",
                            ip, port, (app.now() - dialAt) / 1000.0));
  app.partyFacet().dialPartyVia(ip, port, true, false);
}

void Finding::joinRedialLater(int64_t gen, int64_t ms, const std::string& ip, int port,
                              const std::string& label) {
  int dials = 0;
  int64_t at = 0;
  {
    std::lock_guard lock(app.mu);
    joinBringLocked(gen);
    // The count as of now: if it is 3 and another path dials during the wait, it becomes 4 and
    // this redial gives way.
    dials = jw.dials;
    at = app.now() + ms;
  }
  app.go("a redial of the join", [=, this](std::stop_token st) {
    if (!app.waitUntil(st, at)) return;
    std::shared_ptr<party::Client> old;
    {
      std::lock_guard lock(app.mu);
      // Another dial of this generation, an open line: this redial stands down.
      if (!joinLiveLocked(gen) || (jw.gen == gen && jw.dials != dials)) return;
      if ((app.client && app.client->LineOpen()) || callBackLineLocked()) return;
      old = std::exchange(app.client, nullptr);
    }
    dialAgain(old, ip, port, label);
  });
}

void Finding::dialAgain(const std::shared_ptr<party::Client>& old, const std::string& ip, int port,
                        const std::string& label) {
  // Both the close and the dial happen here without app.mu, so callers take the old client out of
  // app.client under the lock first.
  if (old) old->Close();
  app.rec->Note("NET", "dialling " + label + " at " + ip);
  app.partyFacet().dialPartyVia(ip, port, true, false);
}

}  // namespace palimbrosa::app

// The join ladder's dials: when a dial goes out (at once, or after the hello's answer, a turn of
// the neighbour entry or 1.2 s), the neighbour watch that redials when the host's entry turns
// reachable, and the delayed redials. Every wait is on the App's clock and ends with the App.
#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "app/seams.h"
#include "app/watchdog.h"

namespace palimbrosa::app {

namespace {

// Longest single sleep of the waits here, in ms; waitUntil and joinWaitThenDial look at their
// condition again after each one.
constexpr int64_t kPollMs = 25;

}  // namespace

// True once the App's clock reaches at, at once if it already has; false when the stop comes
// first, even if the time has passed by then.
bool App::waitUntil(std::stop_token st, int64_t at) {
  // Short steps, so that a clock moved by hand is followed as closely as the real one.
  while (!st.stop_requested()) {
    const int64_t left = at - now();
    if (left <= 0) return true;
    if (!detail::waitOrStop(st, std::min(left, kPollMs))) return false;
  }
  return false;
}

// Takes mu twice, because joinSayHello is called without it. The join may change in between, so
// the second section checks everything again and takes the generation afresh.
void App::joinDial(const std::shared_ptr<party::Client>& c, const std::string& ip) {
  int64_t gen = 0;
  bool hello = false;
  {
    std::lock_guard lock(mu);
    gen = join.gen;
    // A hello goes out if this join has sent none yet, or if the last one is at least
    // kJoinHelloEveryMs old.
    hello = join.on && join.ip == ip &&
            (join.hello.at == 0 || now() - join.hello.at >= kJoinHelloEveryMs);
  }
  if (hello) joinSayHello(ip, gen);

  int n = 0;
  bool watching = false;
  {
    std::lock_guard lock(mu);
    if (joinLiveLocked(join.gen) && join.ip == ip && client == c) {
      gen = join.gen;
      joinBringLocked(gen);
      // n is the count before this dial, so 0 means the join's first. The exchange below lets only
      // the dial that finds watching false start the neighbour watch.
      n = jw.dials++;
      watching = std::exchange(jw.watching, true);
    } else {
      // 0 marks a client that is not the live join's own; it connects below at once, without the
      // hello's wait, the watch or any bookkeeping.
      gen = 0;
    }
  }
  if (gen == 0) {
    c->Connect();
    return;
  }
  if (n == 0)
    rec->Note("NET", "🔎 before the join's first dial, " + seamNeighborTable(ip).Describe(ip));
  if (!watching)
    go("the join's neighbour watch",
       [this, gen, ip](std::stop_token st) { joinWatch(st, gen, ip); });
  task("the join's link line", [this, n] { joinLinkSay(n + 1); });
  if (joinMayDialNow(gen, ip)) {
    joinConnect(c, gen);
  } else {
    go("the join's wait for its hello",
       [this, c, gen](std::stop_token st) { joinWaitThenDial(st, c, gen); });
  }
}

void App::joinLinkSay(int n) {
  const netprobe::Link link = seamLinkRead(seamOwnIp());
  rec->Note("NET", fmt::format("📶 dial #{} of this join: this PC on {}", n, joinLinkWords(link)));
}

// False only while a hello younger than kJoinHelloWaitMs is unanswered and the neighbour entry was
// read but is not reachable. The caller must then start joinWaitThenDial: waiting, set under the
// same lock as the check, makes joinNeighborRead leave the dial to it.
bool App::joinMayDialNow(int64_t gen, const std::string& ip) {
  const netprobe::Neighbor e = seamNeighbor(ip);
  std::lock_guard lock(mu);
  const joinHello& h = join.hello;
  if (!e.Read || e.reachable() || h.at == 0 || h.answered || now() - h.at >= kJoinHelloWaitMs)
    return true;
  if (jw.gen == gen) jw.waiting = true;
  return false;
}

// Polls until the hello is answered, the neighbour entry turns or the hello grows too old, then
// dials; it gives up without a dial when the join ends, the client is replaced or the stop comes.
void App::joinWaitThenDial(std::stop_token st, const std::shared_ptr<party::Client>& c,
                           int64_t gen) {
  for (;;) {
    bool still = false, answered = false, turned = false, fresh = false;
    {
      std::lock_guard lock(mu);
      const int64_t t = now();
      still = joinLiveLocked(gen) && client == c;
      answered = join.hello.answered;
      // A turn counts only from the hello onwards: with the hello at 5000, a turn at 4800 is
      // ignored and one at 5000 ends the wait.
      turned = jw.gen == gen && jw.turnAt > 0 && jw.turnAt >= join.hello.at;
      fresh = join.hello.at != 0 && t - join.hello.at < kJoinHelloWaitMs;
      // Cleared under the lock that decides the wait is over, so a later neighbour turn no longer
      // relies on this wait to dial.
      if (jw.gen == gen && (!still || answered || turned || !fresh)) jw.waiting = false;
    }
    if (!still) return;
    if (answered || turned) break;
    if (fresh) {
      // A look every 25 ms of real time; the hello's age itself is on the App's clock.
      if (!detail::waitOrStop(st, kPollMs)) return;
      continue;
    }
    rec->Note("NET", "📨 no answer to this PC's hello in 1.2 s — dialling all the same");
    break;
  }
  joinConnect(c, gen);
}

// The last check before the line is opened: a client replaced meanwhile, or a party left or
// already connected, gets no Connect. The dial is recorded in jw before Connect, so that a
// neighbour turn can find it under way.
void App::joinConnect(const std::shared_ptr<party::Client>& c, int64_t gen) {
  bool proceed = false;
  {
    std::lock_guard lock(mu);
    proceed = client == c && role == 2 && !connected && !userLeft;
    if (proceed && jw.gen == gen) {
      jw.inFlight = c;
      jw.dialAt = now();
    }
  }
  if (proceed) c->Connect();
}

// Reads the entry every joinNeighborEveryMs until the join ends, the entry cannot be read or the
// stop comes.
void App::joinWatch(std::stop_token st, int64_t gen, const std::string& ip) {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!joinLiveLocked(gen)) break;
    }
    const netprobe::Neighbor e = seamNeighbor(ip);
    if (!e.Read) break;
    joinNeighborRead(gen, ip, e);
    if (!waitUntil(st, now() + joinNeighborEveryMs.load())) break;
  }
  std::lock_guard lock(mu);
  // An old watch must not clear the flag of a newer generation, whose own watch may be running.
  if (jw.gen == gen) jw.watching = false;
}

// The caller holds mu. Only a change from not reachable to reachable is a turn; further reachable
// readings return false until the entry has been seen unreachable again.
bool App::joinNeighborTurnLocked(int64_t gen, int64_t t, const netprobe::Neighbor& e) {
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

// Decides under mu, then acts on a copy of jw without the lock. A waiting dial is left alone, a
// missing one is started, and one begun before the turn gets a limited time before it is replaced.
void App::joinNeighborRead(int64_t gen, const std::string& ip, const netprobe::Neighbor& e) {
  bool turned = false;
  joinWait copy;
  int64_t t = 0;
  {
    std::lock_guard lock(mu);
    if (!joinLiveLocked(gen)) return;
    t = now();
    turned = joinNeighborTurnLocked(gen, t, e);
    copy = jw;
  }
  if (!turned) return;
  rec->Note("NET", "🔎 this PC's neighbour (ARP) entry for " + ip + " turned " + e.Describe() +
                       " — its device answers this PC: dialling the host again at once");
  if (copy.waiting) return;  // the wait sees the turn and dials
  if (!copy.inFlight) {
    task("the join's fresh dial", [this, gen, ip] { joinDialNow(gen, ip); });
  } else if (copy.dialAt < t) {
    go("the join's fresh dial", [this, gen, c = copy.inFlight, ip, t](std::stop_token st) {
      joinReplaceDial(st, gen, c, ip, t);
    });
  }
}

void App::joinDialNow(int64_t gen, const std::string& ip) {
  std::shared_ptr<party::Client> old;
  int port = 0;
  {
    std::lock_guard lock(mu);
    // Checked again because this runs as a task of its own: a dial or a wait may have begun since
    // the turn was seen.
    if (!joinLiveLocked(gen) || jw.gen != gen || jw.inFlight || jw.waiting) return;
    if (callBackLineLocked()) return;
    old = std::exchange(client, nullptr);
    port = hostPort;
  }
  dialAgain(old, ip, port, "the host again");
}

// Gives the dial under way until kJoinReplaceMs after the turn. It is kept if its line opened, it
// heard anything, it is no longer the current client or a call-back line exists.
void App::joinReplaceDial(std::stop_token st, int64_t gen, const std::shared_ptr<party::Client>& c,
                          const std::string& ip, int64_t turnAt) {
  if (!waitUntil(st, turnAt + kJoinReplaceMs)) return;
  int port = 0;
  int64_t dialAt = 0;
  {
    std::lock_guard lock(mu);
    if (!joinLiveLocked(gen) || client != c || jw.inFlight != c || c->LineOpen() || c->Heard() ||
        callBackLineLocked())
      return;
    // Both references go under the lock, so the old client is no longer the current one when it is
    // closed below without mu.
    client = nullptr;
    jw.inFlight = nullptr;
    dialAt = jw.dialAt;
    port = hostPort;
  }
  c->Close();
  rec->Note("NET", fmt::format("🔌 the dial under way to {}:{} had not opened its line in {:.1f} s "
                               "— dialling afresh",
                               ip, port, (now() - dialAt) / 1000.0));
  dialPartyVia(ip, port, true, false);
}

void App::joinRedialLater(int64_t gen, int64_t ms, const std::string& ip, int port,
                          const std::string& label) {
  int dials = 0;
  int64_t at = 0;
  {
    std::lock_guard lock(mu);
    joinBringLocked(gen);
    // The dial count now serves as a ticket: if it reads 2 here and 3 when the wait ends, another
    // dial went out and this one is not needed.
    dials = jw.dials;
    // Fixed before the task starts, so a late start does not lengthen the delay.
    at = now() + ms;
  }
  go("a redial of the join", [=, this](std::stop_token st) {
    if (!waitUntil(st, at)) return;
    std::shared_ptr<party::Client> old;
    {
      std::lock_guard lock(mu);
      // Another dial of this generation, an open line: this redial stands down.
      if (!joinLiveLocked(gen) || (jw.gen == gen && jw.dials != dials)) return;
      if ((client && client->LineOpen()) || callBackLineLocked()) return;
      old = std::exchange(client, nullptr);
    }
    dialAgain(old, ip, port, label);
  });
}

void App::redialLater(int64_t ms, const std::string& ip, int port, const std::string& label) {
  const int64_t at = now() + ms;
  // Capturing by value copies ip and label, which arrive by reference and may be gone before the
  // wait ends.
  go("a delayed redial", [=, this](std::stop_token st) {
    if (!waitUntil(st, at)) return;
    std::shared_ptr<party::Client> old;
    {
      std::lock_guard lock(mu);
      // The host's call-back line is not replaced by a redial.
      if (role != 2 || connected || userLeft || netHold || callBackLineLocked()) return;
      old = std::exchange(client, nullptr);
    }
    dialAgain(old, ip, port, label);
  });
}

// Called without mu, after the caller has taken old out of client; old is null when there was no
// client to close.
void App::dialAgain(const std::shared_ptr<party::Client>& old, const std::string& ip, int port,
                    const std::string& label) {
  if (old) old->Close();
  rec->Note("NET", "dialling " + label + " at " + ip);
  dialPartyVia(ip, port, true, false);
}

}  // namespace palimbrosa::app

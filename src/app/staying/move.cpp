// The search for the party on a new network: while the party is held because this PC's
// interface now sits on another network, one scan there looks for parties with the party's
// name, dials them one at a time and takes a welcome only from the same host device as before.
// It ends back in, when the old network comes back, or after one scan (8 s, 30 s at the most)
// with the party given up.
#include <fmt/format.h>

#include "app/app.h"
#include "app/core/seams.h"
#include "app/party/party.h"
#include "app/staying/staying.h"
#include "discovery/datagrams.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {
namespace {

// The clock's pause between checks, so a returned old network or a finished scan is noticed up to
// about half a second late.
constexpr int64_t kMoveTickMs = 500;
// Holds even while a candidate is still being dialled or waits for its second knock; without it a
// line that never settles would keep the search open.
constexpr int64_t kMoveMostMs = 30000;

// Host ids come from a welcome, ours or another party's: capped there, but a line break or a
// control character in one would split or garble the log line it is written into.
std::string shownHostId(const std::string& id) {
  return wire::Text(id, 64);
}

}  // namespace

void Staying::notePartyIface(const std::shared_ptr<party::Client>& c) {
  if (!c) return;
  // The lookup runs without the lock, so the line may have been replaced meanwhile; the check
  // below then drops the answer. An empty name keeps the interface noted before.
  const std::string name = seamIfaceOf(c->LocalIp());
  std::lock_guard lock(app.mu);
  if (app.client == c && !name.empty()) l6.iface = name;
}

bool Staying::offTheOldHostsNetwork() {
  std::string ip;
  {
    std::lock_guard lock(app.mu);
    ip = app.hostIp;
  }
  // With no host address known there is nothing to compare, so the successor choice goes on as if
  // this PC were still on that network.
  if (ip.empty() || seamOnSubnet(ip)) return false;
  app.rec->Note("NET",
                "🧭 no ladder from another network: this PC's address is not in the old host's "
                "network (" +
                    ip + "'s /24) — nobody is elected, the party is held");
  holdForNetwork();
  return true;
}

// Asked by netWatch on each tick. True makes the watch skip its own redial and its ten-minute
// limit for that tick; false leaves the tick to the watch.
bool Staying::moveHold() {
  std::string ip, hostId, iface, name;
  int port = 0;
  {
    std::lock_guard lock(app.mu);
    if (l6.mv.on) return true;
    // A search needs the host id from an earlier welcome, because that id is what tells the party
    // from another of the same name. The tried mark keeps one hold from scanning over and over.
    if (l6.mv.tried || l6.lineHost.empty() || app.role != 2 || !app.netHold || app.userLeft)
      return false;
    ip = app.hostIp;
    port = app.hostPort;
    hostId = l6.lineHost;
    iface = l6.iface;
    name = app.partyName;
  }
  if (ip.empty() || seamOnSubnet(ip)) return false;
  // Asks for the address of the interface that carried the party line, not of just any. While it
  // has none the function returns before tried is set, so a later tick can still start the search.
  const std::string newIp = seamIfaceAddr(iface);
  if (newIp.empty()) return false;
  return moveBegin(ip, port, hostId, name, newIp);
}

bool Staying::moveBegin(const std::string& oldIp, int oldPort, const std::string& hostId,
                        const std::string& party, const std::string& newIp) {
  int64_t gen = 0;
  {
    std::lock_guard lock(app.mu);
    moveRun& mv = l6.mv;
    // moveHold released the lock after its own checks, so they are made again here, in the same
    // locked block that marks the search as running.
    if (mv.on || mv.tried || app.role != 2 || !app.netHold || app.userLeft) return mv.on;
    // The generation outlives the reset below. If the last search was 3, this one is 4, and a scan
    // report or timer still carrying 3 is ignored.
    gen = mv.gen + 1;
    mv = moveRun{};
    mv.on = true;
    mv.gen = gen;
    mv.tried = true;
    mv.hostId = hostId;
    // Stored in sanitized form because moveSeen sanitizes each found name before comparing the
    // two.
    mv.party = discovery::SanitizeName(party);
    mv.oldIp = oldIp;
    mv.oldPort = oldPort;
    mv.newIp = newIp;
    mv.startAt = app.now();
  }
  app.rec->Note(
      "NET",
      fmt::format("🧭 this PC is on another network now ({}; the party's host was {}) "
                  "— no ladder from here: looking for {} there (its host {}), one "
                  "scan ({} s)",
                  newIp, oldIp, wire::Quote(party), shownHostId(hostId), moveScanMs.load() / 1000));
  app.emit({{"m", "toastKey"}, {"key", "NET_MOVED_LOOK_PC"}, {"name", party}});
  app.partyFacet().pushParty();
  std::function<void()> stop =
      seamMoveScan([this, gen](const std::string& name, const std::string& ip, int port) {
        moveSeen(gen, name, ip, port);
      });
  {
    std::lock_guard lock(app.mu);
    // The search can end before the scan's stop is stored. In that case stop keeps its value and
    // is called below; otherwise the exchange empties it and the search owns it.
    if (l6.mv.on && l6.mv.gen == gen) l6.mv.stop = std::exchange(stop, nullptr);
  }
  if (stop) stop();
  app.go("the search on this PC's new network",
         [this, gen](std::stop_token st) { moveClock(gen, st); });
  return true;
}

void Staying::moveSeen(int64_t gen, const std::string& name, const std::string& ip, int port) {
  const moveCand seen{name, ip, port};
  bool match = false;
  {
    std::lock_guard lock(app.mu);
    moveRun& mv = l6.mv;
    // The key goes into found before the name is compared, so a repeated report is dropped here,
    // and a party with another name is logged once per search.
    if (!mv.on || mv.gen != gen || !mv.found.insert(seen.key()).second) return;
    match = discovery::SanitizeName(name) == mv.party;
    if (match) mv.cands.push_back(seen);
  }
  if (match) {
    moveNext(gen);
    return;
  }
  app.rec->Note("NET",
                fmt::format("🧭 on this network: {} at {} — not the party's name, left alone",
                            wire::Quote(name), seen.key()));
}

// Dials the candidate at the head if no other is in progress. It is called after a match, a
// refusal, a failed line and a knock's wait, and does nothing when the queue is empty.
void Staying::moveNext(int64_t gen) {
  moveCand to;
  std::string hostId;
  std::shared_ptr<party::Client> old;
  {
    std::lock_guard lock(app.mu);
    moveRun& mv = l6.mv;
    if (!mv.on || mv.gen != gen || mv.line || mv.dialing || mv.cands.empty() || app.role != 2 ||
        app.userLeft)
      return;
    to = mv.cands.front();
    mv.cands.erase(mv.cands.begin());
    mv.to = to;
    mv.knockingSoon = false;
    // Covers the time between taking the candidate and knowing its line, when mv.line is still
    // null; without it a second call could start another dial alongside.
    mv.dialing = true;
    hostId = mv.hostId;
    // Detached under the lock and closed after it. A late failure report of this old line no
    // longer matches app.client, so moveLineFailed does not take it.
    old = std::exchange(app.client, nullptr);
  }
  if (old) old->Close();
  app.rec->Note(
      "NET", fmt::format("🧭 {} is on this network at {} — dialling it (it is the party only "
                         "if its host is {})",
                         wire::Quote(to.name), to.key(), shownHostId(hostId)));
  seamMoveHook();
  // Until its welcome the line passes on nothing but the welcome, a refusal and pongs, so
  // nothing of another party reaches this PC.
  app.partyFacet().dialPartyVia(to.ip, to.port, true, true);
  std::lock_guard lock(app.mu);
  // A line that failed already has been handled, and cleared the mark.
  if (l6.mv.on && l6.mv.gen == gen && l6.mv.dialing) {
    l6.mv.line = app.client;
    l6.mv.dialing = false;
  }
}

bool Staying::moveRefuses(const std::vector<wire::Member>& list) {
  std::string theirs;
  for (const wire::Member& m : list)
    if (m.IsHost) {
      theirs = m.Id;
      break;
    }
  moveCand to;
  std::string hostId;
  int64_t gen = 0;
  std::shared_ptr<party::Client> c;
  std::function<void()> stop;
  bool refused = false;
  {
    std::lock_guard lock(app.mu);
    moveRun& mv = l6.mv;
    // Without a search the welcome is an ordinary one and passes.
    if (!mv.on) return false;
    to = mv.to;
    hostId = mv.hostId;
    gen = mv.gen;
    // A list that marks no host, or whose host has an empty id, counts as another party. If the
    // search wants host A, a list with host B is refused, and one with host A ends the search.
    refused = theirs.empty() || theirs != hostId;
    mv.line = nullptr;
    mv.dialing = false;
    if (refused) {
      c = std::exchange(app.client, nullptr);
    } else {
      // Scan reports, the clock and waiting knocks all test this flag, so clearing it makes them
      // stand down.
      mv.on = false;
      stop = std::exchange(mv.stop, nullptr);
      mv.cands.clear();
    }
  }
  if (!refused) {
    if (stop) stop();
    app.rec->Note(
        "NET", fmt::format("🧭 found the party on this PC's new network: {} at {} — its host "
                           "is the same device ({}): back in",
                           wire::Quote(to.name), to.key(), shownHostId(hostId)));
    return false;
  }
  if (c) c->Close();
  const std::string shown = shownHostId(theirs);
  app.rec->Note("NET",
                fmt::format("🧭 {} at {} is another party: its host is {}, not {} — left at "
                            "once, nothing of it taken",
                            wire::Quote(to.name), to.key(),
                            shown.empty() ? "a host that names none" : shown, shownHostId(hostId)));
  // With no candidate left, moveNext returns at once and moveClock decides when the search is
  // over.
  app.task("the search's next party", [this, gen] { moveNext(gen); });
  return true;
}

bool Staying::moveLineFailed(const std::shared_ptr<party::Client>& c, const std::string& reason) {
  moveCand to;
  int64_t gen = 0;
  bool again = false;
  {
    std::lock_guard lock(app.mu);
    moveRun& mv = l6.mv;
    // Reports of a line that is no longer the current one are left to the caller, so they cannot
    // disturb the candidate now being dialled.
    if (!mv.on || !c || app.client != c) return false;
    to = mv.to;
    gen = mv.gen;
    // A candidate that spoke on its line but did not welcome this PC gets one more knock.
    if (c->Heard() && mv.knocked.insert(to.key()).second) {
      mv.cands.insert(mv.cands.begin(), to);
      mv.knockingSoon = true;
      again = true;
    }
    app.client = nullptr;
    mv.line = nullptr;
    // Also tells moveNext, if its dial has not returned yet, not to store this dead line as the
    // current one.
    mv.dialing = false;
  }
  c->Close();
  if (!again) {
    app.rec->Note("NET", fmt::format("🧭 {} at {} did not take this PC's line ({})",
                                     wire::Quote(to.name), to.key(), reason));
    app.task("the search's next party", [this, gen] { moveNext(gen); });
    return true;
  }
  const int64_t wait = refusalWaitMs.load();
  app.rec->Note("NET",
                fmt::format("🧭 {} at {} answered but did not welcome this PC ({}) — once more "
                            "in {:.1f} s",
                            wire::Quote(to.name), to.key(), reason, wait / 1000.0));
  const int64_t at = app.now() + wait;
  app.go("the search's knock", [this, gen, at](std::stop_token st) {
    if (!app.waitUntil(st, at)) return;
    {
      std::lock_guard lock(app.mu);
      if (l6.mv.on && l6.mv.gen == gen) l6.mv.knockingSoon = false;
    }
    moveNext(gen);
  });
  return true;
}

void Staying::moveClock(int64_t gen, std::stop_token st) {
  for (int64_t next = app.now() + kMoveTickMs; app.waitUntil(st, next);
       next = app.now() + kMoveTickMs) {
    std::string oldIp;
    int64_t startAt = 0;
    bool idle = false;
    {
      std::lock_guard lock(app.mu);
      const moveRun& mv = l6.mv;
      if (!mv.on || mv.gen != gen || app.role != 2 || app.userLeft) return;
      oldIp = mv.oldIp;
      startAt = mv.startAt;
      // Idle means no candidate is queued, dialled, connected or waiting for its second knock.
      idle = mv.cands.empty() && !mv.line && !mv.dialing && !mv.knockingSoon;
    }
    // Tested before the time limits, so an old network that returns on the last tick wins over
    // giving up.
    if (seamOnSubnet(oldIp)) {
      moveBack(gen);
      return;
    }
    const int64_t elapsed = app.now() - startAt;
    // With an 8000 ms scan, an idle search ends at the first tick from 8000 ms on; one with a line
    // still pending goes on until it is idle or reaches 30000 ms.
    if ((elapsed >= moveScanMs.load() && idle) || elapsed >= kMoveMostMs) {
      moveGiveUp(gen);
      return;
    }
  }
}

void Staying::moveBack(int64_t gen) {
  std::function<void()> stop;
  std::shared_ptr<party::Client> line;
  std::string oldIp;
  {
    std::lock_guard lock(app.mu);
    moveRun& mv = l6.mv;
    if (!mv.on || mv.gen != gen) return;
    stop = std::exchange(mv.stop, nullptr);
    line = std::exchange(mv.line, nullptr);
    // Cleared only if it is the search's own line; any other current line stays.
    if (line && app.client == line) app.client = nullptr;
    // The old host's address goes back because the network watch tests and redials app.hostIp on
    // its next tick, once moveHold returns false.
    app.hostIp = mv.oldIp;
    app.hostPort = mv.oldPort;
    oldIp = mv.oldIp;
    mv.on = false;
    mv.cands.clear();
    // Another search may run in this hold.
    mv.tried = false;
  }
  if (stop) stop();
  if (line) line->Close();
  app.rec->Note("NET", "🧭 the party's network is back on this PC (" + oldIp +
                           "'s) — the search on the other one ends");
}

void Staying::moveGiveUp(int64_t gen) {
  std::string name, newIp;
  {
    std::lock_guard lock(app.mu);
    const moveRun& mv = l6.mv;
    // The clock read the state under an earlier lock; a welcome or a leave since then must not be
    // followed by giving the party up.
    if (!mv.on || mv.gen != gen || app.role != 2 || app.userLeft) return;
    name = app.partyName;
    newIp = mv.newIp;
  }
  app.rec->Note("NET",
                fmt::format("🧭 this PC moved to another network ({}) and the party {} is not on "
                            "it — back to the first screen",
                            newIp, wire::Quote(name)));
  app.emit({{"m", "toastKey"}, {"key", "NET_MOVED_GONE_PC"}, {"name", name}});
  app.partyFacet().leaveParty("the party is not on this PC's new network");
}

// The returned function is empty when no stop was stored or another path already took it, so
// callers must test it before calling.
std::function<void()> Staying::moveEndLocked() {
  std::function<void()> stop = std::exchange(l6.mv.stop, nullptr);
  l6.mv.on = false;
  l6.mv.line = nullptr;
  return stop;
}

}  // namespace palimbrosa::app

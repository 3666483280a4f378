// The join run: its beginning, the host's hellos and mDNS answers, a failed dial, the welcome and
// the end, the page's view of a failing join and "host from this PC".
#include <fmt/format.h>

#include "app/app.h"
#include "app/core/seams.h"
#include "app/finding/finding.h"
#include "app/party/party.h"
#include "app/staying/staying.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {

namespace {

// Used by joinDialFailed when the failed client is not the current one of a running join, so there
// is no address to look up; the Err text marks the entry as one that was never asked for.
netprobe::Neighbor notRead() {
  netprobe::Neighbor n;
  n.Err = "not read";
  return n;
}

netprobe::NeighborTable tableNotRead() {
  netprobe::NeighborTable t;
  t.Err = "not read";
  return t;
}

}  // namespace

int64_t Finding::joinGen() {
  std::lock_guard lock(app.mu);
  return join.gen;
}

// Holds only while the run of gen is still the current one. A task that has slept or worked
// unlocked asks again under app.mu before acting, because joinBegin and joinEndLocked both raise
// join.gen and so make an older gen fail here.
bool Finding::joinLiveLocked(int64_t gen) {
  return join.on && join.gen == gen && app.role == 2 && !app.connected && !app.userLeft;
}

// Neither joinBegin nor joinEndLocked clears jw, so it can still hold an earlier run's books until
// the first use by gen resets them here. That is why other code compares jw.gen with its own gen
// before it trusts or changes jw.
void Finding::joinBringLocked(int64_t gen) {
  if (jw.gen == gen) return;
  jw = joinWait{};
  jw.gen = gen;
}

void Finding::joinBegin(const std::string& ip, int port) {
  std::shared_ptr<joinEar> old;
  int64_t gen = 0;
  {
    std::lock_guard lock(app.mu);
    const nearby::Row* row = nb.nearby.Find(ip);
    old = std::move(join.ear);
    // Read before join is reset: a fresh joinRun starts at 0, and a number used twice would let an
    // old run's tasks pass as this one's.
    gen = join.gen + 1;
    // Has to come before the reset below, which drops the run's pointers to the listener and its
    // timer.
    joinCallBackCloseLocked();
    join = joinRun{};
    join.on = true;
    join.gen = gen;
    join.ip = ip;
    join.port = port;
    join.startAt = app.now();
    // A host listed on the first screen brings its last sighting along, so the first time-out may
    // already count it as seen without any answer during the join itself.
    if (row) {
      join.seenAt = row->SeenAt;
      join.seenHow = row->How;
    }
  }
  // Stopped after unlocking, as the watch's callback, joinAdvertSeen, takes app.mu itself.
  if (old) old->Stop();
  std::shared_ptr<joinEar> ear = seamWatchMdns(
      ip, [this, gen](const std::string& name, int p) { joinAdvertSeen(gen, name, p); });
  if (!ear) return;
  bool kept = false;
  {
    std::lock_guard lock(app.mu);
    // The watch was made without the lock, so the run may have ended or been replaced meanwhile.
    // Then nobody would own this ear, and it is stopped below instead of kept.
    if (join.on && join.gen == gen && !join.ear) {
      join.ear = ear;
      kept = true;
    }
  }
  if (!kept) ear->Stop();
}

void Finding::joinAdvertSeen(int64_t gen, const std::string& name, int port) {
  std::lock_guard lock(app.mu);
  if (!join.on || join.gen != gen) return;
  const int64_t t = app.now();
  join.ads++;
  join.adPort = port;
  // One time serves two uses: adAt dates the advertised port, which joinDialFailed weighs against
  // the hello's, and seenAt dates the host's last sign of life of whatever kind.
  join.adAt = join.seenAt = t;
  join.seenHow = "its party's mDNS answer";
  if (!name.empty()) join.heardName = name;
}

// Asks the mDNS watch and the host itself at the same time, then leaves the hello's answer to a
// task. When the hello can't be sent, the run's previous hello stays as it was.
void Finding::joinSayHello(const std::string& ip, int64_t gen) {
  std::shared_ptr<joinEar> ear;
  {
    std::lock_guard lock(app.mu);
    if (join.on && join.gen == gen) ear = join.ear;
  }
  if (ear) ear->Ask();
  // The hello's age counts from the moment it leaves, read before the send: a stall of this
  // task after the send must not make the hello younger than it is.
  const int64_t at = app.now();
  std::optional<discovery::HelloCall> call = seamSayHello(ip, seamDiscoveryPort.get());
  if (!call) return;
  {
    std::lock_guard lock(app.mu);
    if (!join.on || join.gen != gen) return;
    // Clears the previous hello's answer too, so only the latest hello can supply a port. The time
    // is stored before the answering task starts, because joinHelloAnswered matches on it.
    join.hello = joinHello{};
    join.hello.at = at;
  }
  auto held = std::make_shared<discovery::HelloCall>(std::move(*call));
  app.go("the join's hello", [this, held, gen, at](std::stop_token) {
    if (std::optional<discovery::HelloAnswer> a = held->Answer(kJoinHelloAnswerMs))
      joinHelloAnswered(gen, at, *a);
  });
}

void Finding::joinHelloAnswered(int64_t gen, int64_t at, const discovery::HelloAnswer& a) {
  std::lock_guard lock(app.mu);
  // The send time identifies the hello: if one left at 10000 and another at 12000, a late answer
  // carrying 10000 is dropped.
  if (!join.on || join.gen != gen || join.hello.at != at) return;
  join.hello.answered = true;
  join.hello.answer = a;
  join.hello.answerAt = join.seenAt = app.now();
  join.seenHow = "its host answered this PC's hello";
  if (!a.Name.empty()) join.heardName = a.Name;
}

// Decides what follows a failed dial: adopt a newly advertised port, redial, or give up. False
// leaves the failure to the caller, which also happens after a logged time-out when the host no
// longer counts as seen.
bool Finding::joinDialFailed(const std::shared_ptr<party::Client>& c, const std::string& reason,
                             party::EndKind kind) {
  (void)reason;
  std::string readIp;
  {
    // The neighbour readings are taken without the lock, so this first look only picks the
    // address; the state is checked again in full once the lock is back.
    std::lock_guard lock(app.mu);
    if (join.on && app.client == c && !app.hostIp.empty()) readIp = app.hostIp;
  }
  const netprobe::Neighbor entry = readIp.empty() ? notRead() : seamNeighbor(readIp);
  const netprobe::NeighborTable table = readIp.empty() ? tableNotRead() : seamNeighborTable(readIp);

  std::unique_lock lock(app.mu);
  bool turnedDuringDial = false;
  if (c && c == jw.inFlight) {
    jw.inFlight = nullptr;
    // The entry turned reachable while this dial was pending, as with dialAt 5000 and turnAt 5300.
    // The dial may have started before the host was resolved, so the next one need not be delayed.
    turnedDuringDial = jw.turnAt >= 1 && jw.turnAt >= jw.dialAt;
  }
  if (!join.on || app.client != c || app.role != 2 || app.userLeft || app.connected || app.netHold)
    return false;
  const int64_t t = app.now();
  const int64_t gen = join.gen;
  const std::string ip = join.ip;

  // A party port the host advertised lately wins over the one dialled.
  std::string candName;
  int candPort = 0;
  int64_t candAt = 0;
  if (join.hello.answered) {
    candName = "hello";
    candPort = join.hello.answer.Port;
    candAt = join.hello.answerAt;
  }
  // The hello's answer comes first, and an mDNS answer replaces it only when it is strictly newer.
  if (join.ads > 0 && (candName.empty() || join.adAt > candAt)) {
    candName = "mDNS answer";
    candPort = join.adPort;
    candAt = join.adAt;
  }
  // Runs for every kind of failure, not only time-outs. The port must differ from the one just
  // dialled, which stops the same advert from causing this again and again, and must be at most 19
  // s old.
  if (!candName.empty() && candPort >= 1 && candPort != app.hostPort && t - candAt <= kJoinSeenMs &&
      t - join.startAt < joinGiveUpMs.load()) {
    const int oldPort = app.hostPort;
    // The next failure compares against the adopted port. This failure is not counted in
    // join.timeouts.
    app.hostPort = join.port = candPort;
    lock.unlock();
    app.rec->Note("NET",
                  fmt::format("🔌 the host's {} says its party is on port {} (this PC dialled {}) "
                              "— dialling it there",
                              candName, candPort, oldPort));
    app.staying().redialLater(1200, ip, candPort, "the host on its party's port");
    return true;
  }
  if (kind != party::EndKind::Timeout) return false;

  join.timeouts++;
  // The reading is judged first, so jw takes it in whatever turnedDuringDial says. A turn also
  // sets join.seenAt, so this must precede the test of seen below.
  const bool turned = joinNeighborTurnLocked(gen, t, entry) || turnedDuringDial;
  const bool seen = join.seenAt > 0 && t - join.seenAt <= kJoinSeenMs;
  const bool young = t - join.startAt < joinGiveUpMs.load();
  // Made once per run, at the second time-out or a later one, and only while the host is seen and
  // the join is young.
  const bool offerNow = seen && young && join.timeouts >= 2 && !join.offered;
  if (offerNow) join.offered = true;
  const bool firstTime = !join.cmdsSaid;
  join.cmdsSaid = true;
  // Copied while the lock is held, since the logging below runs without it and the run may change
  // meanwhile.
  const int timeouts = join.timeouts;
  const int port = app.hostPort;
  const int64_t seenAt = join.seenAt;
  const int64_t startAt = join.startAt;
  const std::string seenHow = join.seenHow;
  const std::string helloWords = joinHelloLine(join.hello, t);
  const std::string adWords = joinAdvertLine(join, t);
  lock.unlock();

  const std::string base = fmt::format("the dial to {}:{} timed out (#{} of this join, {} s in)",
                                       ip, port, timeouts, (t - startAt) / 1000);
  const std::string since = fmt::format("{:.1f}", (t - seenAt) / 1000.0);
  std::string head;
  if (!seen && seenAt == 0) {
    head = "🔌 " + base + " — the host has not answered this PC at all";
  } else if (!seen) {
    head = fmt::format("🔌 {} — the host has not answered for {} s (last: {})", base,
                       (t - seenAt) / 1000, seenHow);
  } else if (young) {
    head = fmt::format(
        "🔌 can't reach the host from this PC: {} — it is still there ({} {} s "
        "ago): trying again",
        base, seenHow, since);
  } else {
    head = fmt::format(
        "🔌 can't reach the host from this PC: {} — it is still there ({} {} s "
        "ago), but {} s of trying is enough",
        base, seenHow, since, joinGiveUpMs.load() / 1000);
  }
  app.rec->Note("NET", head);
  app.rec->Note("NET", "🔎 this PC's neighbour (ARP) entry for " + ip + ": " + entry.Describe());
  app.rec->Note("NET", "🔎 " + table.Describe(ip));
  app.rec->Note("NET", "📨 " + helloWords);
  app.rec->Note("NET", "🔎 " + adWords);
  if (firstTime)
    app.rec->Note("NET",
                  fmt::format("💡 while it fails, on this PC in a terminal: nc -zv {} {}  ·  ip "
                              "neigh show {}",
                              ip, port, ip));
  // Sent after the old hello's words were taken, as it overwrites them. A redial 1.2 s later falls
  // within kJoinHelloEveryMs of this hello and sends no other.
  joinSayHello(ip, gen);
  if (!seen) return false;
  if (young) {
    if (offerNow)
      app.rec->Note("NET",
                    fmt::format("🔌 offering \"host from this PC\" ({} dials timed out)", timeouts));
    app.partyFacet().pushParty();
    // A turned entry means the host's device has just become reachable, so the redial goes out
    // without the usual 1.2 s pause.
    joinRedialLater(gen, turned ? 0 : 1200, ip, port,
                    fmt::format("the host again (try {})", timeouts + 1));
    // The call-back request runs beside the redial; whichever line gets in first is the one that
    // counts.
    if (timeouts >= 2) joinAskCallBack(gen, ip, port);
    return true;
  }
  joinGaveUp();
  return true;
}

void Finding::joinGaveUp() {
  app.emit({{"m", "toastKey"}, {"key", "NET_JOIN_GAVE_UP_PC"}, {"n", 0}});
  // Leaving closes the very line whose failure is being handled, so it runs on a task of its own;
  // a party joined meanwhile is not this one.
  std::shared_ptr<party::Client> failed = app.clientNow();
  app.task("leaving a join that gave up", [this, failed] {
    if (app.clientNow() != failed) return;
    app.partyFacet().leaveParty("can't reach the host from this PC");
  });
}

// Leaves join.on false under a new number, so tasks still carrying the old one find their run
// gone. The ear is moved out first because the reset would drop it.
std::shared_ptr<joinEar> Finding::joinEndLocked() {
  std::shared_ptr<joinEar> ear = std::move(join.ear);
  const int64_t gen = join.gen + 1;
  joinCallBackCloseLocked();
  join = joinRun{};
  join.gen = gen;
  return ear;
}

std::string Finding::joinWelcomedLocked(std::shared_ptr<joinEar>& ear) {
  // Taken before joinEndLocked wipes the run they describe.
  const bool on = join.on;
  const int timeouts = join.timeouts;
  const int64_t startAt = join.startAt;
  ear = joinEndLocked();
  if (!on || timeouts == 0) return "";
  return fmt::format("🔌 in, after {} dial(s) timed out ({} s)", timeouts,
                     (app.now() - startAt) / 1000);
}

wire::Value Finding::joinFieldsLocked() {
  // The view shows nothing until the first time-out, so a join that gets in at once never appears
  // as failing.
  if (!join.on || join.timeouts == 0 || app.role != 2 || app.connected) return wire::Value();
  const int64_t t = app.now();
  return wire::Object{{"on", true},
                      {"fails", join.timeouts},
                      {"seen", join.seenAt > 0 && t - join.seenAt <= kJoinSeenMs},
                      {"offer", join.offered},
                      {"ip", join.ip},
                      {"port", app.hostPort},
                      {"cb", join.cb.n}};
}

void Finding::hostHere(const std::string& name, bool lockOn) {
  bool valid = false;
  int timeouts = 0;
  std::string ip;
  int port = 0;
  {
    std::lock_guard lock(app.mu);
    // The page's click can arrive after the join got in or ended, so the offer is checked against
    // the present run and not taken on the page's word.
    valid = join.on && join.offered && app.role == 2 && !app.connected;
    timeouts = join.timeouts;
    ip = app.hostIp;
    port = app.hostPort;
  }
  if (!valid) {
    app.rec->Note("WARN", "🎉 \"host from this PC\" with no failing join to replace — nothing done");
    return;
  }
  // The name given wins, then the one in the settings, then a fixed word.
  std::string partyName = name;
  if (partyName.empty())
    app.settings->Read([&](const SettingsFields& s) { partyName = s.PartyName; });
  if (partyName.empty()) partyName = "Party";
  app.rec->Note("HUMAN", fmt::format("🎉 hosting from this PC instead — {} dials to {}:{} timed out",
                                     timeouts, ip, port));
  app.partyFacet().createParty(wire::Text(partyName, 32), lockOn);
}

}  // namespace palimbrosa::app

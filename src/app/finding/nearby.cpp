// The first screen's search for parties: a scanner runs while the page asks for it and this PC
// is in no party, renewed every ~16 s so that every host is reported again; its finds make the
// list's rows, silent rows age out after 19 s, and door knocks drop the parties whose host
// closed its party port. Scanners are started and stopped outside the lock, so overlapping
// renewals and stops rely on a stopped Scanner never starting.
#include "app/app.h"
#include "app/core/seams.h"
#include "app/core/watchdog.h"
#include "app/finding/finding.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {

namespace {

// Whole seconds, the rest cut off: 19999 ms reads "19".
std::string secs(int64_t ms) {
  return std::to_string(ms / 1000);
}

}  // namespace

// The check and the flag share one lock, so of two calls at once only one goes on. The lock is
// released before restartScanner, which takes it itself.
void Finding::startScan() {
  {
    std::lock_guard lock(app.mu);
    if (nb.scanning || app.role != 0) return;
    nb.scanning = true;
    nb.stopped = false;
  }
  restartScanner();
}

// Used for the first start and for each renewal. The new scanner takes the old one's place under
// the lock, so each scanner is handed to just one caller to stop; stopping and starting then
// happen without the lock.
void Finding::restartScanner() {
  std::shared_ptr<discovery::Scanner> fresh, prev;
  {
    std::lock_guard lock(app.mu);
    // stopScan may have come in since the caller looked; a scanner put in place now would run with
    // no search asked for.
    if (!nb.scanning) return;
    fresh = std::make_shared<discovery::Scanner>(&app, &app);
    prev = std::exchange(nb.scan, fresh);
  }
  std::string name;
  app.settings->Read([&](const SettingsFields& s) { name = s.Name; });
  // Name, device and skip rule are set before Start, so the scan has them from its beginning.
  // Without a name in the settings this PC goes by "PC".
  fresh->SetPresence(name.empty() ? "PC" : name, app.device);
  fresh->SetSweepSkip([this](const std::string& ip) { return sweepSkips(ip); });
  if (prev) prev->Stop();
  fresh->Start();
}

// Clearing the list and raising `stopped` in one locked step leaves no gap in which OnFoundHow
// could add a row again. The page is sent an empty list even when nothing was running.
void Finding::stopScan() {
  std::shared_ptr<discovery::Scanner> taken;
  {
    std::lock_guard lock(app.mu);
    nb.scanning = false;
    nb.stopped = true;
    taken = std::exchange(nb.scan, nullptr);
    nb.nearby.Clear();
    nearbySnapLocked();
  }
  if (taken) taken->Stop();
  app.emit({{"m", "nearby"}, {"list", wire::List{}}});
}

void Finding::OnScanQuiet() {
  std::shared_ptr<discovery::Scanner> s;
  {
    std::lock_guard lock(app.mu);
    // The copied pointer keeps the scanner alive while its report is made outside the lock, even
    // if a renewal or a stop replaces it meanwhile.
    s = nb.scan;
  }
  app.emit({{"m", "scanQuiet"}, {"report", s ? s->Report() : ""}});
}

void Finding::OnFound(const std::string& name, const std::string& ip, int port) {
  OnFoundHow(name, ip, port, "");
}

void Finding::OnFoundHow(const std::string& name, const std::string& ip, int port,
                         const std::string& how) {
  // A party is only listed where a join may go: an address on this network. Anything else
  // (a public address a device put in its answer) would send door knocks off the LAN.
  if (!wire::PrivateIp(ip)) return;
  const int64_t t = app.now();
  std::string note;
  {
    std::lock_guard lock(app.mu);
    if (nb.stopped) return;
    // A party that has just ended here is told to the list first, so that Seen already judges this
    // find with it.
    nearbyEndedLocked(t);
    const int verdict = nb.nearby.Seen(ip, name, port, how, t);
    nearbySnapLocked();
    const std::string where = ip + ":" + std::to_string(port);
    // The notes are only put together under the lock and written after it. A held find is noted
    // once for as long as the same address keeps coming; only the last address is remembered, so
    // two held hosts taking turns are noted each time.
    if (verdict == nearby::kNew) {
      note = "🛜 listed on this screen: " + wire::Quote(name) + " at " + where + " (" + how + ")";
    } else if (verdict == nearby::kHeldEnded && ip != home.heldNoted) {
      home.heldNoted = ip;
      note = "🛜 not listing " + wire::Quote(name) + " at " + ip + ": its party ended here " +
             secs(t - home.endedAt) + " s ago (" + how + ")";
    } else if (verdict == nearby::kHeldRefused && where != home.closedNoted) {
      home.closedNoted = where;
      note = "🛜 not listing " + wire::Quote(name) + " at " + where +
             ": its host refused a connection moments ago (" + how + ")";
    }
  }
  if (!note.empty()) app.rec->Note("PARTY", note);
  pushNearby();
}

// Call with app.mu held. It hands each ending to the list once: endedApplied takes the time of the
// ending, and later calls return until noteEndedHere records another. Clearing heldNoted lets a
// new ending at the same address be noted again.
void Finding::nearbyEndedLocked(int64_t t) {
  if (home.endedIp.empty() || home.endedAt == 0 || home.endedAt == home.endedApplied) return;
  home.endedApplied = home.endedAt;
  home.heldNoted.clear();
  nb.nearby.PartyEnded(home.endedIp, home.endedAt, t);
  nearbySnapLocked();
}

// Call this while role and hostIp are still those of the party that ended, or nothing is recorded.
// The list hears of it at the next find or tick, through nearbyEndedLocked.
void Finding::noteEndedHere() {
  std::lock_guard lock(app.mu);
  if (app.role != 2 || app.hostIp.empty()) return;
  home.endedIp = app.hostIp;
  home.endedAt = app.now();
}

bool Finding::sweepSkips(const std::string& ip) {
  // The loaded pointer lives until the end of this expression, so the set stays valid even if a
  // new one is published during the lookup.
  return nb.listed.load()->count(ip) > 0;
}

// Call with app.mu held after each change to the rows. A new set is built and swapped in whole, so
// the sweep sees the old set or the new one, never one half filled.
void Finding::nearbySnapLocked() {
  auto ips = std::make_shared<std::set<std::string>>();
  for (const nearby::Row& r : nb.nearby.Rows())
    ips->insert(r.IP);
  nb.listed.store(std::move(ips));
}

// The rows are copied under the lock and sent after it, so app.mu must not be held by the caller.
void Finding::pushNearby() {
  std::vector<nearby::Row> rows;
  {
    std::lock_guard lock(app.mu);
    rows = nb.nearby.Rows();
  }
  wire::List list;
  for (const nearby::Row& r : rows)
    list.push_back(wire::Object{{"name", r.Name}, {"ip", r.IP}, {"port", r.Port}});
  app.emit({{"m", "nearby"}, {"list", std::move(list)}});
}

void Finding::nearbyLoop(std::stop_token st) {
  int64_t lastRestart = app.now();
  while (detail::waitOrStop(st, kNearbyTickMs))
    nearbyTick(lastRestart);
}

// One pass: apply an ended party, drop silent rows, tell the page if any went, then renew the
// scanner when due. With 2 s ticks the 15 s limit is first met at the eighth, at 16 s, which
// leaves a host about 3 s to be found again before its row reaches 19 s.
void Finding::nearbyTick(int64_t& lastRestart) {
  bool scanning = false;
  int64_t t = 0;
  std::vector<nearby::Row> gone;
  {
    std::lock_guard lock(app.mu);
    scanning = nb.scanning;
    t = app.now();
    nearbyEndedLocked(t);
    gone = nb.nearby.DropSilent(t, kNearbySilentMs);
    nearbySnapLocked();
  }
  for (const nearby::Row& r : gone)
    app.rec->Note("PARTY", "🛜 " + wire::Quote(r.Name) + " (" + r.IP +
                               ") left this screen: no answer for " + secs(t - r.SeenAt) +
                               " s (it was last found by " + r.How + ")");
  if (!gone.empty()) pushNearby();
  if (scanning && t - lastRestart >= kNearbyRenewMs) {
    restartScanner();
    lastRestart = t;
  }
}

void Finding::doorLoop(std::stop_token st) {
  while (detail::waitOrStop(st, doorEveryMs.load()))
    doorCheck();
}

void Finding::doorCheck() {
  std::vector<nearby::Row> rows;
  {
    std::lock_guard lock(app.mu);
    // doorBusy is tested and set under the same lock, so two passes never run together.
    if (!nb.scanning || app.role != 0 || nb.nearby.Size() == 0 || home.doorBusy) return;
    rows = nb.nearby.Rows();
    home.doorBusy = true;
  }
  // The pass gets a copy of the rows and a task of its own, because knocking waits on each host in
  // turn; the rows may change meanwhile.
  app.go("a door knock pass", [this, rows](std::stop_token st) { doorPass(st, rows); });
}

void Finding::doorPass(std::stop_token st, const std::vector<nearby::Row>& rows) {
  struct knock {
    std::string ip;
    int port;
    int64_t at;
  };
  std::vector<knock> refused, opened;
  for (const nearby::Row& r : rows) {
    // Leaving the loop instead of returning matters: doorBusy is cleared below, and left set it
    // would keep every later pass from starting.
    if (st.stop_requested()) break;
    // Read before the knock, so the time given to DoorClosed is never later than the refusal
    // itself.
    const int64_t at = app.now();
    const int verdict = seamKnock(r.IP, r.Port, kDoorKnockMs);
    // Any verdict besides refused and open, such as a knock without an answer, leaves the row
    // alone; DropSilent deals with hosts that went quiet.
    if (verdict == discovery::kRefused) refused.push_back({r.IP, r.Port, at});
    if (verdict == discovery::kOpen) opened.push_back({r.IP, r.Port, at});
  }
  std::vector<nearby::Row> gone;
  {
    std::lock_guard lock(app.mu);
    home.doorBusy = false;
    // A party whose door opened is there: made-up finds never push it off the list.
    for (const knock& f : opened)
      nb.nearby.DoorOpen(f.ip, f.port);
    for (const knock& f : refused) {
      // Only rows the list really removed are noted and pushed to the page; a refusal alone is not
      // enough.
      auto [row, removed] = nb.nearby.DoorClosed(f.ip, f.port, f.at);
      if (removed) gone.push_back(std::move(row));
    }
    nearbySnapLocked();
  }
  for (const nearby::Row& r : gone)
    app.rec->Note("PARTY", "🛜 " + wire::Quote(r.Name) + " (" + r.IP + ":" +
                               std::to_string(r.Port) +
                               ") left this screen: its host refused a connection — the party has "
                               "ended there");
  if (!gone.empty()) pushNearby();
}

}  // namespace palimbrosa::app

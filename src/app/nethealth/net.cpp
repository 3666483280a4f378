// This PC's network report loop (a full report 3 s after each start and then every 10 s, a flip
// report when the page's player flips, at most one a second), and its side of the host's health
// view: the view for the page, this PC's rest, the host's events, identify and label, and the
// page's network tools turned into the host's operations: the network-health facet's work.
//
// nt.mu guards the loop's fields and is never held while the probe is read, the page is asked,
// the host or the client is called, a note is written or the party view is pushed; mu is taken
// alone and briefly.
#include "app/nethealth/net.h"

#include <algorithm>
#include <chrono>

#include "app/app.h"
#include "app/core/seams.h"
#include "app/core/stack.h"
#include "app/karaoke/karaoke.h"
#include "app/nethealth/nethealth.h"
#include "app/party/party.h"
#include "wire/guard.h"

namespace palimbrosa::app {

namespace {

constexpr int64_t kFirstReportMs = 3000;
constexpr int64_t kReportEveryMs = 10000;
constexpr int64_t kTotalsWaitMs = 1200;
// Longer than two report periods, so kept totals can bridge two unanswered requests to the page.
constexpr int64_t kTotalsFreshMs = 25000;
constexpr int64_t kFlipGapMs = 1000;
constexpr int64_t kLogEveryMs = 60000;

int toInt(int64_t v) {
  return static_cast<int>(v);
}

// The caller holds nt.mu. Totals older than kTotalsFreshMs are refused; younger ones are aged by
// the time since they arrived, so their running durations stay current.
std::optional<std::vector<int64_t>> keptTotalsLocked(const netRecord& nt, int64_t now) {
  if (!nt.totals || now - nt.totalsAt > kTotalsFreshMs) return std::nullopt;
  return agedTotals(*nt.totals, now - nt.totalsAt);
}

// A report goes to the host this PC is, or over its line to the host.
void netSend(const App::netOut& o, const netbook::Report& r) {
  if (o.role == 1 && o.host) {
    o.host->HostNet(r);
  } else if (o.role == 2 && o.client) {
    o.client->SendNet(r.ToJSON());
  }
}

}  // namespace

// Accepts totals of any length: each group of fields is read only when the vector is long enough,
// and the rest keep their unknown values.
netbook::Report reportFrom(const std::optional<std::vector<int64_t>>& totals,
                           const netprobe::Link& link) {
  netbook::Report r;
  r.Transport = toInt(link.Transport);
  r.Rssi = toInt(link.Rssi);
  r.LinkMbps = toInt(link.LinkMbps);
  r.FreqMhz = toInt(link.FreqMhz);
  r.Metered = toInt(link.Metered);
  r.Sharing = toInt(link.Sharing);
  r.Gateway = link.Gateway;
  r.OwnData = toInt(link.OwnData);
  r.RxKbps = toInt(link.RxKbps);
  // -1 means unknown and stays when fewer than four totals came. Once they are there, negative
  // counts are raised to 0, so a real reading is never mistaken for an unknown one.
  r.Stalls = r.StallMs = r.QuietMs = r.NotPlayingMs = -1;
  r.DriftMs = netbook::kUnknownInt;
  const size_t n = totals ? totals->size() : 0;
  if (n >= 4) {
    const std::vector<int64_t>& t = *totals;
    r.Stalls = std::max<int64_t>(t[0], 0);
    r.StallMs = std::max<int64_t>(t[1], 0);
    r.QuietMs = std::max<int64_t>(t[2], 0);
    r.Playing = t[3] == 1;
  }
  if (n >= 5) r.QuietNow = (*totals)[4] == 1;
  // Drift stays kUnknownInt when the page sent the no-value mark or a number beyond kDriftMax
  // either way.
  if (n >= 6 && (*totals)[5] != kNoStallMark && (*totals)[5] >= -netbook::kDriftMax &&
      (*totals)[5] <= netbook::kDriftMax)
    r.DriftMs = toInt((*totals)[5]);
  // The time since playing stopped is kept only while the player is not playing and the number is
  // in range; stallMark relies on the -1 left otherwise.
  if (!r.Playing && n >= 7 && (*totals)[6] >= 0 && (*totals)[6] <= netbook::kTotalMax)
    r.NotPlayingMs = (*totals)[6];
  return r;
}

// Gives each stop a fixed mark: the clock value in t[7] less the time not playing. With t[7] at
// 50000 and 2000 ms stopped it is 48000; three seconds later 53000 less 5000 is 48000 again, so
// one stop keeps one mark and a later stop gets another.
int64_t stallMark(const netbook::Report& r, const std::optional<std::vector<int64_t>>& totals) {
  if (r.NotPlayingMs < 0 || !totals || totals->size() != 8) return kNoStallMark;
  return (*totals)[7] - r.NotPlayingMs;
}

// Moves the stopped time and the clock value on by the same d, which keeps stallMark unchanged. A
// negative t[6] is no reading and is left alone; vectors of another length come back as they were.
std::vector<int64_t> agedTotals(std::vector<int64_t> t, int64_t d) {
  if (d > 0 && t.size() == 8) {
    if (t[6] >= 0) t[6] += d;
    t[7] += d;
  }
  return t;
}

// An empty name becomes "a device" and an empty by is told as the network's own verdict. Kinds 7
// to 9 concern the whole connection and use neither.
std::string netEventWords(int kind, const std::string& name, const std::string& by) {
  const std::string s = name.empty() ? "a device" : name;
  const std::string b = by.empty() ? " (the network's verdict)" : " (by " + by + ")";
  switch (kind) {
    case 1:
      return s + " rests" + b;
    case 2:
      return s + " is back" + b;
    case 3:
      return s + " is kept playing" + b;
    case 4:
      return s + " may rest again" + b;
    case 5:
      return "automatic rests ON" + b;
    case 6:
      return "automatic rests OFF" + b;
    case 7:
      return "the connection is OVERLOADED";
    case 8:
      return "overloaded, and no device here can rest";
    case 9:
      return "the connection keeps up again";
    default:
      return "event " + std::to_string(kind);
  }
}

std::string restRefusalKey(int code) {
  switch (code) {
    case 2:
      return "NET_REST_REFUSED_MASTER";
    case 3:
      return "NET_REST_REFUSED_SINGER";
    case 4:
      return "NET_REST_REFUSED_KEPT";
    default:
      return "NET_REST_REFUSED_OLD";
  }
}

// ---- the report loop ----

NetHealth::NetHealth(App& app) : app(app), nt(app.nt) {}

// Begins a new generation of the report loop. Callbacks of an earlier one carry the old number,
// find it differs from nt.gen and return, so a restart is sound even if an old timer has already
// fired. The last-sent state is reset, so flips are no longer compared with what was sent before.
void NetHealth::netStart() {
  std::shared_ptr<party::Timer> oldTick, oldFlip;
  int64_t gen = 0;
  bool makeProbe = false;
  {
    std::lock_guard lock(nt.mu);
    gen = ++nt.gen;
    oldTick = std::move(nt.tick);
    oldFlip = std::move(nt.flipTimer);
    nt.lastQuietSent = nt.lastPlayingSent = false;
    nt.lastStallSent = kNoStallMark;
    makeProbe = !nt.probe;
  }
  if (oldTick) oldTick->Stop();
  if (oldFlip) oldFlip->Stop();
  // Made outside the lock; a start that raced this one keeps whichever came first.
  std::function<netprobe::Link(const std::string&)> probe;
  if (makeProbe) probe = seamNetProbe();
  std::shared_ptr<party::Timer> tick =
      app.timers().After(kFirstReportMs, [this, gen] { netTick(gen); });
  std::lock_guard lock(nt.mu);
  if (!nt.probe) nt.probe = std::move(probe);
  // Another start or a stop may have run while the lock was free. Then this timer belongs to a
  // dead generation and is stopped instead of replacing a newer one.
  if (nt.gen == gen) {
    nt.tick = std::move(tick);
  } else {
    tick->Stop();
  }
}

// Raises the generation so that work under way gives up at its next check, and clears everything
// tied to this party, the alias included. Timers and waiting requests are moved out under the lock
// and dealt with after it is released.
void NetHealth::netStop() {
  std::shared_ptr<party::Timer> tick, flip;
  std::vector<std::shared_ptr<totalsWait>> waiting;
  {
    std::lock_guard lock(nt.mu);
    nt.gen++;
    tick = std::move(nt.tick);
    flip = std::move(nt.flipTimer);
    nt.probe = nullptr;
    nt.view.reset();
    nt.viewJSON.reset();
    nt.resting = nt.restAuto = false;
    nt.restBy.clear();
    nt.alias.clear();
    nt.totals.reset();
    nt.totalsAt = 0;
    waiting.swap(nt.waiting);
  }
  if (tick) tick->Stop();
  if (flip) flip->Stop();
  // Answers pending requests with nothing, so that askTotals need not sit out its full wait.
  for (const auto& w : waiting)
    w->offer(std::nullopt);
}

void NetHealth::netWelcome(const std::shared_ptr<party::Client>& c) {
  {
    std::lock_guard lock(app.mu);
    // A welcome from a line that is no longer the current client must not change the rest state.
    if (!c || c != app.client) return;
  }
  // 0 means this PC does not rest, 2 that it rests automatically, and other values that it rests
  // by someone's choice.
  const int32_t word = c->WelcomeRest();
  std::string note;
  {
    std::lock_guard lock(nt.mu);
    nt.fj.reset();
    nt.view.reset();
    nt.viewJSON.reset();
    // The host's word wins over the local state, but a note is written only when the two differ.
    // The word carries no name, so restBy is emptied when the state changes.
    if (word != 0) {
      nt.restAuto = word == 2;
      if (!nt.resting) {
        nt.resting = true;
        nt.restBy.clear();
        note =
            "😴 the host says this PC still rests (its line dropped and came back) — its stream "
            "stays stopped";
      }
    } else if (nt.resting) {
      nt.resting = nt.restAuto = false;
      nt.restBy.clear();
      note = "▶ the rest ended with the new line (welcome) — this PC plays again";
    }
  }
  if (!note.empty()) app.rec->Note("NET", note);
  app.partyFacet().partyVolumeWelcome(c);
  netStart();
}

// Carries the automatic-rest setting and the kept devices from the last view seen into the new
// host. It has to run before netTookOver, which drops that view; without a view only the volume is
// seeded.
void NetHealth::inheritNet(const std::shared_ptr<party::Host>& h) {
  app.partyFacet().seedHostVolume(h);
  std::optional<netbook::View> view;
  {
    std::lock_guard lock(nt.mu);
    view = nt.view;
  }
  if (!view || !h) return;
  std::vector<std::string> kept;
  for (const netbook::ViewDev& d : view->Devs)
    if (d.Kept) kept.push_back(d.Id);
  h->InheritNet(view->Auto, kept);
}

// Clears the rest here because setResting ignores every role but the client's, so a rest left over
// from before the takeover could not be ended through it.
void NetHealth::netTookOver() {
  bool was = false;
  {
    std::lock_guard lock(nt.mu);
    nt.view.reset();
    nt.viewJSON.reset();
    was = nt.resting;
    nt.resting = nt.restAuto = false;
    nt.restBy.clear();
    nt.deck.clear();
  }
  if (was) app.rec->Note("NET", "▶ this PC took the party over — a host never rests: it plays again");
  netStart();
  app.partyFacet().asksChanged();
  app.post([this] { app.partyFacet().syncRestBoost(); });
}

// A name given for this party comes before the one in the settings; netStop clears it, after which
// the settings' name counts again.
std::string NetHealth::myPartyName() {
  {
    std::lock_guard lock(nt.mu);
    if (!nt.alias.empty()) return nt.alias;
  }
  std::string name;
  app.settings->Read([&](const SettingsFields& s) { name = s.Name; });
  return name;
}

void NetHealth::netTick(int64_t gen) {
  {
    std::lock_guard lock(nt.mu);
    if (gen != nt.gen) return;
    // Armed before the report is built: the cadence is 10 s from tick to tick.
    nt.tick = app.timers().After(kReportEveryMs, [this, gen] { netTick(gen); });
  }
  // The report can wait over a second for the page, so it is handed to app.task instead of being
  // built in the timer's callback. The next tick is already armed, so an exception costs one
  // report and not the loop.
  app.task("the network report", [this, gen] {
    try {
      sendNetReport(gen);
    } catch (...) {
      app.rec->Note("WARN",
                "internal error in the network report: " + failureText(std::current_exception()));
    }
  });
}

// Asks the page, reads the probe, then sends. The generation is checked again after each of the
// two slow steps, because the loop may have been stopped or restarted while nt.mu was free.
void NetHealth::sendNetReport(int64_t gen) {
  const App::netOut o = app.netOutNow();
  if (o.role == 0) return;
  const std::optional<std::vector<int64_t>> totals = askTotals(gen, kTotalsWaitMs);
  std::function<netprobe::Link(const std::string&)> probe;
  bool resting = false;
  {
    std::lock_guard lock(nt.mu);
    if (gen != nt.gen) return;
    probe = nt.probe;
    resting = nt.resting;
  }
  std::string key = o.role == 1 ? o.hostIp : (o.client ? o.client->LocalIp() : "");
  const netprobe::Link link = probe ? probe(key) : netprobe::Link{};
  const netbook::Report r = reportFrom(totals, link);
  bool log = false;
  {
    std::lock_guard lock(nt.mu);
    if (gen != nt.gen) return;
    // Remembers what this report tells the host, so sendFlip can drop a flip that would say the
    // same.
    nt.lastQuietSent = r.QuietNow;
    nt.lastPlayingSent = r.Playing;
    nt.lastStallSent = stallMark(r, totals);
    const int64_t t = app.now();
    // Reports go out every 10 s but are noted at most once a minute; 0 means none has been noted
    // yet.
    if (nt.lastLogAt == 0 || t - nt.lastLogAt >= kLogEveryMs) {
      nt.lastLogAt = t;
      log = true;
    }
  }
  netSend(o, r);
  if (log) app.rec->Note("NET", "📶 this PC: " + r.Describe() + (resting ? " · RESTING" : ""));
}

// Returns the page's fresh answer if it comes within waitMs, else the kept totals if still fresh
// enough, else nothing.
std::optional<std::vector<int64_t>> NetHealth::askTotals(int64_t gen, int64_t waitMs) {
  auto w = std::make_shared<totalsWait>();
  {
    std::lock_guard lock(nt.mu);
    if (gen != nt.gen) return std::nullopt;
    // Registered before the page is asked, so even an immediate answer finds the request in the
    // list.
    nt.waiting.push_back(w);
  }
  app.emit({{"m", "netTotals?"}});
  {
    std::unique_lock lock(w->mu);
    w->cv.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return w->done; });
    if (w->got) return w->got;
  }
  std::lock_guard lock(nt.mu);
  // An unanswered request is taken out again, or it would stay in the list until the next answer
  // or stop.
  std::erase(nt.waiting, w);
  return keptTotalsLocked(nt, app.now());
}

// One answer serves every pending request. The list is swapped out under nt.mu and the requests
// are answered after it is released; an empty answer is ignored and leaves them waiting.
void NetHealth::netFrameTotals(const Totals& totals) {
  if (!totals) return;
  std::vector<std::shared_ptr<totalsWait>> waiting;
  {
    std::lock_guard lock(nt.mu);
    nt.totals = totals;
    nt.totalsAt = app.now();
    waiting.swap(nt.waiting);
  }
  for (const auto& w : waiting)
    w->offer(totals);
}

// Forgets the kept totals, which a request left unanswered could otherwise still use for up to 25
// s, and the mark of the last stop.
void NetHealth::netFrameNew() {
  std::lock_guard lock(nt.mu);
  nt.totals.reset();
  nt.totalsAt = 0;
  nt.lastStallSent = kNoStallMark;
}

// Keeps the new totals, then sends at once or after the rest of the one-second gap. Each flip
// replaces the waiting timer, and sendFlip reads the newest totals, so a burst ends in one report
// of the latest state.
void NetHealth::netFrameFlip(const Totals& totals) {
  if (!totals) return;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 0) return;
  }
  std::shared_ptr<party::Timer> old;
  int64_t gen = 0, wait = 0;
  {
    std::lock_guard lock(nt.mu);
    nt.totals = totals;
    nt.totalsAt = app.now();
    old = std::move(nt.flipTimer);
    gen = nt.gen;
    // With the last flip report 300 ms ago the wait is 700 ms; with 1500 ms it is -500, and the
    // flip goes out at once.
    wait = kFlipGapMs - (nt.totalsAt - nt.lastFlipAt);
  }
  if (old) old->Stop();
  if (wait <= 0) {
    sendFlip(gen);
    return;
  }
  std::shared_ptr<party::Timer> t = app.timers().After(wait, [this, gen] { sendFlip(gen); });
  std::lock_guard lock(nt.mu);
  // If the loop restarted or another flip armed its timer in the meantime, this one is surplus and
  // is stopped.
  if (nt.gen == gen && !nt.flipTimer) {
    nt.flipTimer = std::move(t);
  } else {
    t->Stop();
  }
}

void NetHealth::sendFlip(int64_t gen) {
  const App::netOut o = app.netOutNow();
  if (o.role == 0) return;
  std::optional<netbook::Report> flip;
  {
    std::lock_guard lock(nt.mu);
    if (gen != nt.gen) return;
    const std::optional<std::vector<int64_t>> totals = keptTotalsLocked(nt, app.now());
    if (totals) flip = netbook::FlipOf(*totals);
    if (!flip) return;
    const int64_t mark = stallMark(*flip, totals);
    // A player that stopped, played and stopped again between two reports shows the same flags as
    // before; only its changed mark, say 59500 after 48000, reveals the new stop.
    const bool newStop = mark != kNoStallMark && mark != nt.lastStallSent;
    if (flip->QuietNow == nt.lastQuietSent && flip->Playing == nt.lastPlayingSent && !newStop)
      return;
    // Set only when a report really goes out, so dropped flips do not use up the gap.
    nt.lastFlipAt = app.now();
    nt.lastQuietSent = flip->QuietNow;
    nt.lastPlayingSent = flip->Playing;
    nt.lastStallSent = mark;
  }
  netSend(o, *flip);
}

// ---- the health view, rest and the host's words ----

void NetHealth::OnNets(const netbook::View& view) {
  netView(view);
}

void NetHealth::OnNets(const wire::Object& line) {
  netView(netbook::ViewFromJSON(&line));
}

// Stores the view both as an object and as JSON, then compares this PC's own row with its rest
// state.
void NetHealth::netView(const netbook::View& view) {
  int r = 0;
  std::string myId;
  {
    std::lock_guard lock(app.mu);
    r = app.role;
  }
  if (r == 0) return;
  myId = app.ownId();
  wire::Object copy = view.ToJSON();
  bool resting = false;
  {
    std::lock_guard lock(nt.mu);
    nt.view = view;
    nt.viewJSON = std::move(copy);
    resting = nt.resting;
  }
  // On a client the host's books win over the local state. The return skips the push below because
  // setResting pushes the party view itself when it changes something.
  if (r == 2 && !myId.empty())
    if (const netbook::ViewDev* row = view.Row(myId); row && row->Resting != resting) {
      app.rec->Note("NET", std::string("📶 the host's books say this PC ") +
                           (row->Resting ? "RESTS" : "plays") +
                           " — put right (the line lost the host's word)");
      setResting(row->Resting, row->RestAuto, "");
      return;
    }
  app.partyFacet().pushParty();
}

void NetHealth::OnHostNetEvent(int32_t ev, const std::string& id, const std::string& name,
                         const std::string& by, const std::string& line) {
  if (!line.empty()) app.rec->Note("NET", line);
  // Event 0 carries only a line for the log and is not shown on the page.
  if (ev != 0) showNetEvent(ev, id, name, by);
}

void NetHealth::OnNetEvent(int32_t ev, const std::string& id, const std::string& name,
                     const std::string& by) {
  app.rec->Note("NET", "📶 the host says: " + netEventWords(ev, name, by));
  showNetEvent(ev, id, name, by);
}

void NetHealth::showNetEvent(int kind, const std::string& id, const std::string& name,
                       const std::string& by) {
  if ((kind == 1 || kind == 2) && !id.empty() && id == app.ownId()) {
    // The page tells this PC's own rest from the view's "rest".
    app.partyFacet().pushParty();
    return;
  }
  app.emit({{"m", "netEvent"}, {"k", kind}, {"id", id}, {"name", name}, {"by", by}});
}

void NetHealth::OnRest(bool on, bool automatic, const std::string& by) {
  setResting(on, automatic, by);
}

// Acts only on a client. The flags change under nt.mu; the note, the push and the posted follow-up
// work come after it is released.
void NetHealth::setResting(bool on, bool automatic, const std::string& by) {
  {
    std::lock_guard lock(app.mu);
    if (app.role != 2) return;
  }
  {
    std::lock_guard lock(nt.mu);
    // A repeated word changes only whether the rest counts as automatic: a rest by hand followed
    // by an automatic one sets restAuto, with no second note and restBy unchanged.
    if (on == nt.resting) {
      nt.restAuto = on && automatic;
      return;
    }
    nt.resting = on;
    nt.restAuto = on && automatic;
    nt.restBy = by;
  }
  const std::string who = automatic ? "" : "by the master " + by;
  if (on) {
    app.rec->Note("NET",
              "😴 this PC RESTS — " +
                  (automatic ? "the network's verdict (the connection is overloaded)" : who) +
                  ": its stream stops, it stays in the party and keeps its clock");
  } else {
    app.rec->Note("NET", "▶ this PC is BACK — " + (automatic ? "the network recovered" : who) +
                         ": it joins the song where the party is (silent until in step)");
  }
  app.partyFacet().pushParty();
  app.post([this] { app.partyFacet().syncRestBoost(); });
  app.post([this] { app.karaoke().singerMembersMoved(); });
}

void NetHealth::OnIdent(const std::string& by) {
  app.rec->Note("HUMAN",
            "🔦 the master" + (by.empty() ? "" : " (" + by + ")") + " asked this PC to show itself");
  app.emit({{"m", "ident"}, {"by", by}});
  if (std::shared_ptr<Shell> window = app.sh()) window->Flash();
}

// The name is passed through wire::Name first and dropped if nothing is left. It is kept as the
// alias in nt and not written to the settings, so it lasts no longer than this party.
void NetHealth::OnRenamed(const std::string& raw, const std::string& by) {
  const std::string name = wire::Name(raw, 24);
  if (name.empty()) return;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) app.hostName = name;
    if (app.role == 0) return;
  }
  app.rec->Note("PARTY", "✏ the master" + (by.empty() ? "" : " (" + by + ")") + " named this PC “" +
                         name + "” for this party");
  {
    std::lock_guard lock(nt.mu);
    nt.alias = name;
  }
  app.emit({{"m", "renamed"}, {"name", name}, {"by", by}});
  app.partyFacet().pushParty();
}

// ---- the page's network tools ----

NetHealth::netManager NetHealth::canManageNet() {
  const std::string myId = app.ownId();
  std::lock_guard lock(app.mu);
  netManager m;
  if (app.role == 0) return m;
  // Only the host and the deck holder may manage. The test for an empty own id matters: with no
  // deck holder djId is empty too, and the two would compare equal.
  m.ok = app.role == 1 || (!myId.empty() && app.djId == myId);
  if (app.role == 1) m.host = app.host;
  if (app.role == 2) m.client = app.client;
  return m;
}

// The host decides at once and shows the page why a rest was refused, code 0 being success. A deck
// holder on another PC only sends the request to the host.
void NetHealth::netRest(const std::string& id, bool on) {
  const netManager m = canManageNet();
  if (!m.ok || id.empty()) return;
  if (m.host) {
    const auto [code, why] = m.host->HostRestWhy(id, on);
    if (code == 0) return;
    app.rec->Note("NET", "😴 " + why);
    app.emit({{"m", "toastKey"}, {"key", restRefusalKey(code)}, {"name", app.memberName(id)}});
  } else if (m.client) {
    m.client->send({{"type", "cmd_rest"}, {"id", id}, {"on", on ? 1 : 0}});
  }
}

void NetHealth::netKeep(const std::string& id, bool keep) {
  const netManager m = canManageNet();
  if (!m.ok || id.empty()) return;
  if (m.host) {
    m.host->HostKeep(id, keep);
  } else if (m.client) {
    // Keeping travels as the same message type as resting; the field "keep" in place of "on" tells
    // them apart.
    m.client->send({{"type", "cmd_rest"}, {"id", id}, {"keep", keep ? 1 : 0}});
  }
}

void NetHealth::netAutoRest(bool on) {
  const netManager m = canManageNet();
  if (!m.ok) return;
  if (m.host) {
    m.host->HostAutoRest(on);
  } else if (m.client) {
    m.client->send({{"type", "cmd_autorest"}, {"on", on ? 1 : 0}});
  }
}

void NetHealth::netIdent(const std::string& id) {
  const netManager m = canManageNet();
  if (!m.ok || id.empty()) return;
  app.rec->Note("HUMAN", "🔦 asked " + app.memberName(id) + " to show itself");
  if (m.host) {
    m.host->HostIdentify(id);
  } else if (m.client) {
    m.client->send({{"type", "cmd_ident"}, {"id", id}});
  }
}

void NetHealth::netLabel(const std::string& id, const std::string& raw) {
  const netManager m = canManageNet();
  if (!m.ok || id.empty()) return;
  const std::string name = wire::Name(raw, 24);
  if (name.empty()) return;
  // This PC's own name goes through app.rename in either role; only other members' names are
  // labelled through the host, where an empty refusal means the name was taken.
  if (id == app.ownId()) {
    app.rename(name);
  } else if (m.host) {
    const std::string refusal = m.host->HostLabel(id, name);
    if (refusal.empty()) return;
    app.rec->Note("NET", "✏ " + refusal);
    app.emit({{"m", "toastKey"}, {"key", "MEMBER_NAME_REFUSED_OLD"}, {"name", app.memberName(id)}});
  } else if (m.client) {
    m.client->SendLabel(id, name);
  }
}

}  // namespace palimbrosa::app

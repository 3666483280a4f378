// The host's network-health service: it enters every member in the health book at its hello,
// feeds the book every "net" report (the members' and this PC's own), runs the book's verdict
// every 2 s, writes the verdict's texts and events, and sends the "nets" view. The rests, keeps
// and names live in net_rest.cpp, the song windows in net_songs.cpp.
//
// netMu guards the book and is never held while an event is written, a listener is told or the
// wire book is marked; sends and broadcasts under it only queue.
#include <algorithm>
#include <exception>

#include "netbook/view.h"
#include "party/host.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

constexpr int64_t kNetTickMs = 2000;
constexpr int64_t kViewEveryMs = 10'000;
// Full reports closer together than this are taken as flips.
constexpr int64_t kFullReportGapMs = 4000;
constexpr int64_t kTickWarnEveryMs = 60'000;
// The song-window rules as the texts tell them.
constexpr int kSharedMachines = 2;
constexpr int kHeardFrom = 3;
constexpr int kLateMs = 500;
constexpr int kStalledS = 1;
constexpr int kFirstS = 30;
constexpr int kRecentSongs = 3;

const char* gradeWord(int grade) {
  switch (grade) {
    case netbook::P_STRAINED:
      return "strained";
    case netbook::P_OVERLOADED:
      return "OVERLOADED";
    default:
      return "ok";
  }
}

// What a member that takes no part in network health is told of an event; empty for nothing.
std::string saidText(int32_t ev, const std::string& name, const std::string& by) {
  const std::string who = name.empty() ? "A device" : name;
  const std::string tail = by.empty() ? " (the network)" : " (" + by + ")";
  switch (ev) {
    case 1:
      return "😴 " + who + " is resting to give the network room" + tail;
    case 2:
      return "▶ " + who + " is back in the music" + tail;
    case 7:
      return "📶 The connection is overloaded: too many devices for this network";
    case 8:
      return "📶 The connection is overloaded — the master can rest a device";
    case 9:
      return "📶 The connection is keeping up again";
    default:
      return "";
  }
}

std::string failureWhat(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "a failure that is no exception";
  }
}

// The log text of one closed song window; names come from the book (netMu held).
std::string windowText(const netbook::Health& book, const netbook::Song& w) {
  std::string text = "📶 song #" + std::to_string(w.Seq) + ": trouble on " +
                     std::to_string(w.Trouble) + " of " + std::to_string(w.Counted) + " device(s)";
  if (!w.Who.empty()) {
    std::string names;
    for (const std::string& id : w.Who) {
      const netbook::Dev* d = book.Entry(id);
      names += (names.empty() ? "" : ", ") + (d != nullptr && !d->Name.empty() ? d->Name : id);
    }
    text += " (" + names + ")";
  }
  if (w.Trouble >= kSharedMachines && w.Counted >= kHeardFrom) {
    text += " — the CONNECTION (2+ at once)";
  } else if (w.Trouble >= kSharedMachines) {
    text +=
        " — a slow connection (under " + std::to_string(kHeardFrom) + " heard: nobody rests on it)";
  }
  return text + " · late ≥ " + std::to_string(kLateMs) + " ms or ≥ " + std::to_string(kStalledS) +
         " s stalled in its first " + std::to_string(kFirstS) + " s";
}

bool onHotspot(const netbook::Health& book) {
  return std::any_of(book.devs.begin(), book.devs.end(), [](const auto& entry) {
    const std::optional<netbook::Report>& r = entry.second.Last;
    return r && (r->Sharing == 1 || (r->Transport == netbook::TR_WIFI && r->Metered == 1));
  });
}

}  // namespace

// ---- starting and the tick ----

void Host::netStart() {
  {
    std::lock_guard lock(netMu);
    netbook::Dev& self = health.MemberJoin(hostId, hostName.Load(), hostIp, /*isHost=*/true,
                                           djId.Load() == hostId, /*canRest=*/true, now(),
                                           /*fresh=*/false);
    self.Out = hostOut.load();
  }
  netArm();
}

void Host::netStop() {
  std::lock_guard lock(netMu);
  if (netTimer) netTimer->Stop();
  netTimer = nullptr;
}

void Host::netArm() {
  std::lock_guard lock(netMu);
  if (!running.load() || partyOver.load()) return;
  netTimer = timers.After(kNetTickMs, [self = weak_from_this()] {
    enter(self, [](Host& host) {
      if (!host.running.load() || host.partyOver.load()) return;
      const int64_t t = host.now();
      try {
        host.netStep(t);
      } catch (...) {
        // A failing tick must not end automatic rest and the views: the next one is armed, and
        // the members still get a view every 10 s.
        host.netTickFailed(failureWhat(std::current_exception()));
        if (t - host.lastNetsAt.load() >= kViewEveryMs) {
          try {
            host.broadcastNets(t);
          } catch (...) {
            host.netTickFailed(failureWhat(std::current_exception()));
          }
        }
      }
      host.netArm();
    });
  });
}

void Host::netTickFailed(const std::string& what) {
  const int64_t t = now();
  const int64_t last = netWarnAt.load();
  if (last != kNoValue && t - last < kTickWarnEveryMs) {
    netWarnMissed.fetch_add(1);
    return;
  }
  const int missed = netWarnMissed.exchange(0);
  netWarnAt.store(t);
  std::string text = "internal error in the network tick: " + what;
  if (last != kNoValue) {
    text +=
        " (this line stands for " + std::to_string(missed + 1) + " failures since the last one)";
  }
  if (auto* warn = companion<HostWarnListener>()) {
    warn->OnHostWarn(text);
  } else {
    hostNote(text);
  }
}

void Host::netStep(int64_t t) {
  std::vector<std::string> songTexts;
  netbook::TickVerdict verdict;
  const int old = lastPartyGrade.load();
  int grade = netbook::P_OK;
  std::string gradeText;
  restDone acted;
  bool restable = true;
  {
    std::lock_guard lock(netMu);
    netRefreshLocked(t);
    if (health.RoomPicture(roomSpeaker, t) != lastRoomPicture) netsSoon.store(true);
    if (netTickSeam) netTickSeam();
    verdict = health.Tick(t);
    grade = health.lastParty;
    for (const netbook::Song& w : health.justClosed)
      songTexts.push_back(windowText(health, w));
    // Read before the verdict's rest, which changes who plays.
    if (grade != old) {
      gradeText = std::string("📶 the party's network: ") + gradeWord(old) + " → " +
                  gradeWord(grade) + " (" + std::to_string(health.SharedRecent(t)) +
                  " of the last " + std::to_string(kRecentSongs) +
                  " songs started badly on 2+ devices; " + std::to_string(health.Active()) +
                  " playing";
      if (onHotspot(health)) gradeText += "; on a phone's hotspot";
      gradeText += ")";
    }
    // The verdict is carried out in the hold that made it: a master's rest of the same device
    // let in between would be taken over as the network's, and the book could end it.
    if (verdict.action == netbook::kTickRest) {
      acted = restLocked(verdict.id, true, /*automatic=*/true, "", t);
      const netbook::Dev* d = health.Entry(verdict.id);
      if (d == nullptr || !d->Resting) health.MoveRefused();
    } else if (verdict.action == netbook::kTickBack) {
      acted = restLocked(verdict.id, false, /*automatic=*/true, "", t);
    } else if (grade != old && grade == netbook::P_OVERLOADED) {
      restable = health.AnyRestable(t);
    }
  }
  for (const std::string& text : songTexts)
    netLine(0, "", "", "", text);

  const bool gradeChanged = grade != old;
  if (gradeChanged) {
    lastPartyGrade.store(grade);
    const int32_t ev = grade == netbook::P_OVERLOADED ? 7 : old == netbook::P_OVERLOADED ? 9 : 0;
    netLine(ev, "", "", "", gradeText);
  }

  if (verdict.action == netbook::kTickRest || verdict.action == netbook::kTickBack) {
    restTold(acted, verdict.id, verdict.action == netbook::kTickRest, /*automatic=*/true, "",
             verdict.why);
  } else if (!restable) {
    netLine(8, "", "", "",
            "📶 the connection is overloaded and no device here can rest (in trouble, and not "
            "the host, the master, the singer, a kept one, the hotspot, one on its own data or "
            "an older app; never under " +
                std::to_string(kHeardFrom) + " heard) — the master decides");
  }

  if (gradeChanged || verdict.action != netbook::kTickNothing || netsSoon.load() ||
      t - lastNetsAt.load() >= kViewEveryMs) {
    netsSoon.store(false);
    broadcastNets(t);
  }
}

// ---- the roster ----

void Host::netJoin(remote& r) {
  const int64_t t = now();
  {
    std::lock_guard lock(netMu);
    const bool canRest = r.canRest.load();
    netbook::Dev& e = health.MemberJoin(r.id, r.Name(), r.ip, /*isHost=*/false, r.id == djId.Load(),
                                        canRest, t, r.freshJoin);
    e.Peer = r.peer;
    // A rest of this id handled between the tag and this call is the book's too.
    if (r.rest.load() && !e.Resting && canRest) {
      e.Resting = true;
      e.RestedAuto = r.restAuto.load();
      e.RestAt = t;
      if (!e.RestedAuto && health.backId.ok && health.backId.id == r.id) health.backId = {};
    }
    const bool resting = e.Resting && canRest;
    r.rest.store(resting);
    r.restAuto.store(resting && e.RestedAuto);
    // An app that cannot rest would never come back from it.
    if (e.Resting && !canRest) {
      e.Resting = false;
      e.RestedAuto = false;
      health.RestEnded(r.id, t);
    }
  }
  if (r.rest.load()) {
    const std::string name = r.Name();
    netLine(0, r.id, name, "",
            "😴 " + name +
                " is back on a new line and still RESTS (a dropped line is no way out of a rest)");
  }
}

void Host::netRefreshLocked(int64_t t) {
  const std::string holder = djId.Load();
  netbook::Dev& self = health.MemberJoin(hostId, hostName.Load(), hostIp, /*isHost=*/true,
                                         holder == hostId, /*canRest=*/true, t, /*fresh=*/false);
  self.Out = hostOut.load();
  std::vector<std::string> present;
  for (const std::shared_ptr<LineConn>& line : snapshotConns()) {
    const std::shared_ptr<remote> r = line->Tag<remote>();
    if (!r) continue;
    present.push_back(r->id);
    // A line is tagged before netJoin enters it: one that said hello as a fresh join and is
    // entered here first is still a fresh join, whose automatic rest is not taken back.
    netbook::Dev& e = health.MemberJoin(r->id, r->Name(), r->ip, /*isHost=*/false, r->id == holder,
                                        r->canRest.load(), t, r->freshJoin);
    e.Peer = r->peer;
    e.Out = r->out.load();
  }
  const std::vector<std::string> roster = health.order;  // Leave changes the order
  for (const std::string& id : roster) {
    if (id != hostId && std::find(present.begin(), present.end(), id) == present.end())
      health.Leave(id, t);
  }
  std::string singer;
  {
    std::lock_guard lock(karaokeMu);
    singer = karaoke.SingerId;
  }
  for (auto& [id, d] : health.devs)
    d.Singer = !singer.empty() && id == singer;
}

// ---- reports ----

void Host::noteNet(remote& r, const netbook::Report& report) {
  const int64_t t = now();
  const int64_t last = r.lastNetAt.load();
  std::optional<netbook::Report> prev;
  if (report.Flip || (last != 0 && t - last < kFullReportGapMs)) {
    netbook::Report flip = report;
    flip.Flip = true;
    {
      std::lock_guard lock(netMu);
      if (const netbook::Dev* d = health.Entry(r.id); d != nullptr && d->Last) prev = *d->Last;
      if (health.Flip(r.id, t, flip)) netsSoon.store(true);
    }
    wireNet(r.id, prev, flip);
    return;
  }
  r.lastNetAt.store(t);
  r.canRest.store(true);
  {
    std::lock_guard lock(netMu);
    bool wasQuiet = false;
    if (const netbook::Dev* d = health.Entry(r.id); d != nullptr && d->Last) {
      prev = *d->Last;
      wasQuiet = d->Last->QuietNow;
    }
    netbook::Dev& e = health.MemberJoin(r.id, r.Name(), r.ip, /*isHost=*/false, r.id == djId.Load(),
                                        /*canRest=*/true, t, /*fresh=*/false);
    e.Peer = r.peer;
    health.Report(r.id, t, report);
    if (report.QuietNow != wasQuiet) netsSoon.store(true);
  }
  wireNet(r.id, prev, report);
}

void Host::HostNet(const netbook::Report& report) {
  const int64_t t = now();
  std::optional<netbook::Report> prev;
  {
    std::lock_guard lock(netMu);
    bool wasQuiet = false;
    if (const netbook::Dev* d = health.Entry(hostId); d != nullptr && d->Last) {
      prev = *d->Last;
      wasQuiet = d->Last->QuietNow;
    }
    if (report.Flip) {
      if (health.Flip(hostId, t, report)) netsSoon.store(true);
    } else {
      health.MemberJoin(hostId, hostName.Load(), hostIp, /*isHost=*/true, djId.Load() == hostId,
                        /*canRest=*/true, t, /*fresh=*/false);
      health.Report(hostId, t, report);
      if (report.QuietNow != wasQuiet) netsSoon.store(true);
    }
  }
  wireNet(hostId, prev, report);
}

// ---- the view and the events ----

void Host::broadcastNets(int64_t t) {
  lastNetsAt.store(t);
  std::string old;
  std::string speaker;
  wire::Object view;
  {
    std::lock_guard lock(netMu);
    netRefreshLocked(t);
    old = roomSpeaker;
    const netbook::optId pick = health.roomSpeaker(old, t);
    speaker = pick.ok ? pick.id : "";
    roomSpeaker = speaker;
    lastRoomPicture = health.RoomPicture(speaker, t);
    view = netbook::BuildView(health, t, speaker);
    broadcast(view);
  }
  if (!speaker.empty() && speaker != old) {
    netLine(0, "", "", "",
            "👥 nobody the room could hear is heard (silent out of step, or playing nothing) — " +
                listedName(speaker) +
                " speaks for the room (silent, playing, the nearest the schedule)");
  } else if (speaker.empty() && !old.empty()) {
    netLine(0, "", "", "", "👥 the room hears a device again — nobody needs to speak for it");
  }
  if (auto* net = companion<NetListener>()) net->OnNets(netbook::ViewFromJSON(&view));
}

void Host::sendNetsTo(LineConn& line) {
  std::lock_guard lock(netMu);
  send(line, netbook::BuildView(health, now(), roomSpeaker));
}

void Host::netLine(int32_t ev, const std::string& id, const std::string& name,
                   const std::string& by, const std::string& text) {
  if (auto* net = companion<NetListener>()) net->OnHostNetEvent(ev, id, name, by, text);
  if (ev == 0 || partyOver.load()) return;
  wire::Object event{{"type", "nets"}, {"ev", ev}};
  if (!id.empty()) event["id"] = id;
  if (!name.empty()) event["name"] = wire::Text(name, 24);
  if (!by.empty()) event["by"] = wire::Text(by, 24);
  const std::string eventText = wire::Encode(event);
  const std::string said = saidText(ev, name, by);
  const std::string saidLine =
      said.empty() ? ""
                   : wire::Encode(wire::Object{{"type", "said"}, {"text", wire::Text(said, 160)}});
  const std::shared_ptr<LineConn> deck = djConn.Load();
  for (const std::shared_ptr<LineConn>& line : snapshotConns()) {
    const std::shared_ptr<remote> r = line->Tag<remote>();
    if (!r) continue;
    if (r->canRest.load()) {
      line->Send(eventText);
    } else if (!saidLine.empty() && (ev != 8 || line == deck)) {
      line->Send(saidLine);
    }
  }
}

}  // namespace palimbrosa::party

// The host's wall judge: who may raise, change or split a screen wall, the door for guests under
// the master lock, applying an accepted wall and telling everyone, and the relays of the wall's
// other lines (countdowns, trims, screen sizes, guides, full screen, join asks).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/wallcells.h"
#include "party/host.h"
#include "party/wall_lines.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

// A countdown's wall forms at most this far ahead.
constexpr int64_t kWallPrepAheadMs = 15000;
// The same screen size from one device goes out once in this time.
constexpr int64_t kMdimSameMs = 499;
// Join asks are kept this long, in a book of fewer than 64.
constexpr int64_t kAskKeepMs = 90000;
constexpr size_t kAskBook = 64;
// Devices that took themselves out are kept this long, in a book of at most 63.
constexpr int64_t kNoKeepMs = 90000;
constexpr size_t kNoBook = 63;
// A door note is written once in this time per guest and code, in a book of fewer than 64.
constexpr int64_t kNoteEveryMs = 30000;
constexpr size_t kNoteBook = 64;

constexpr const char* kWallDenyPanel =
    "🔒 The phone that raised this wall, or the master, changes it — ⏏ Split takes this phone "
    "out of it.";
constexpr const char* kWallDenyStanding =
    "🔒 A wall already stands in this party — the phone that raised it, or the master, changes "
    "it. Tap 🧲 to ask to join.";

using Cells = std::vector<int>;

template <typename T>
wire::List wallList(const std::vector<T>& xs) {
  return wire::List(xs.begin(), xs.end());
}

bool wallHas(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A wall of devices that are not in the party would wait for their sizes for ever.
bool wallAllPresent(const Host& host, const std::vector<std::string>& ids) {
  return std::all_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return host.hasMember(id); });
}

// Drops the entries older than keepMs or in the future, and all of them once the book still
// holds more than most.
void wallPrune(wallTimes& book, int64_t now, int64_t keepMs, size_t most) {
  std::erase_if(book, [&](const auto& e) { return e.second > now || now - e.second > keepMs; });
  if (book.size() > most) book.clear();
}

}  // namespace

bool Host::guestUnderLock(const std::string& id) const {
  return !id.empty() && masterLocked.load() && id != djId.Load() && id != hostId;
}

void Host::cmdMerge(const LineCall& c) {
  const remote& member = *c.member;
  const std::string& sender = member.id;
  wallAsk ask = wallAskOf(c.msg);
  ask.on = wire::OptBool(&c.msg, "on", false);
  if (ask.on && (!wallPanelsOf(c.msg, ask) || !wallAllPresent(*this, ask.ids))) return;

  std::lock_guard judging(wallDoor);
  if (wallLeaveFrom(c.line, member, ask)) return;
  const bool inIds = wallHas(ask.ids, sender);
  const bool locked = masterLocked.load();
  const bool deck = sender == djId.Load();
  bool isPanel = false;
  bool standing = false;
  bool isRaiser = false;
  wallLayout last;
  wallIdSet panels;
  {
    std::lock_guard lock(wallMu);
    isPanel = wallIds.contains(sender);
    standing = wallOn;
    isRaiser = wallOn && wallBy == sender && isPanel;
    last = wallLast;
    panels = wallIds;
  }
  const bool mayRaise = inIds && (isRaiser || !locked || deck || !standing);
  const bool maySplit = !locked || isPanel || !standing || deck;

  // A guest's "off" with no wall standing: its own screen is told it is out of any wall.
  if (!ask.on && !standing && locked && !isPanel && !deck) {
    wallOffTo(c.line, ask.seam);
    return;
  }
  const auto cellsOr = [&](const Cells& cells) {
    return ask.on ? std::optional<Cells>(cells) : std::nullopt;
  };
  if (ask.on ? mayRaise : maySplit) {
    const int64_t t = now();
    wallVerdict v;
    if (ask.on && guestUnderLock(sender)) {
      v = wallGuestMerge(door, sender, ask, standing, panels, last, t);
      if (v.code != kWallOk) {
        door.starts.raised(sender, ask.ids);
        wallDeny(c.line, member, v.code, t);
        return;
      }
      if (!v.onlyAskers) door.moves.move(sender, t);
    }
    broadcastMergeDoor(ask.on, ask.ids, cellsOr(ask.gx), cellsOr(ask.gy), ask.seam, sender,
                       ask.fill, ask.fillPct);
    if (ask.on) door.starts.raised(sender, ask.ids);
    if (v.counted) door.startBy = sender;
    return;
  }
  // The lock refused it: a wall stands and the sender neither holds the deck nor raised it.
  if (ask.on && inIds && locked) {
    door.starts.raised(sender, ask.ids);
    wallLockDeny(c.line, isPanel);
  }
}

void Host::cmdWprep(const LineCall& c) {
  const std::string& sender = c.member->id;
  wallAsk ask = wallAskOf(c.msg);
  ask.on = true;
  if (!wallPanelsOf(c.msg, ask) || !wallAllPresent(*this, ask.ids)) return;
  const int64_t t0 = wire::OptInt64(&c.msg, "t0", 0);

  std::lock_guard judging(wallDoor);
  const int64_t t = now();
  const bool locked = masterLocked.load();
  bool isPanel = false;
  bool standing = false;
  bool isRaiser = false;
  wallIdSet panels;
  {
    std::lock_guard lock(wallMu);
    isPanel = wallIds.contains(sender);
    standing = wallOn;
    isRaiser = wallOn && wallBy == sender && isPanel;
    panels = wallIds;
  }
  int64_t ahead = 0;
  if (__builtin_sub_overflow(t0, t, &ahead) || ahead < 1 || ahead > kWallPrepAheadMs ||
      !wallHas(ask.ids, sender))
    return;
  if (!(isRaiser || !locked || sender == djId.Load() || !standing)) {
    if (locked) wallLockDeny(c.line, isPanel);
    return;
  }
  int code = kWallOk;
  if (guestUnderLock(sender)) {
    code = wallGuestCountdown(door, sender, ask.ids, panels, t0, t);
  } else {
    // Anyone else's countdown holds the guests' back as well, uncounted.
    door.starts.prepBy = sender;
    door.starts.prepT0 = t0;
    door.starts.prepCounted = false;
  }
  if (code != kWallOk) {
    wallDeny(c.line, *c.member, code, t);
    return;
  }
  const auto n = static_cast<int64_t>(ask.ids.size());
  wire::Object line{{"type", "wprep"},
                    {"ids", wallList(ask.ids)},
                    {"gx", wallList(ask.gx)},
                    {"gy", wallList(ask.gy)},
                    {"seam", ask.seam},
                    {"t0", t0},
                    {"by", sender}};
  // Relayed only as the panels' cells, so no member's whim rides to everyone on the host's line.
  if (auto ro = engine::ParseCells(wire::OptArray(&c.msg, "ro"), n)) line["ro"] = wallList(*ro);
  if (auto rx = engine::ParseCells(wire::OptArray(&c.msg, "rx"), n)) line["rx"] = wallList(*rx);
  broadcast(line);
  const Cells words =
      engine::RoCombine(wire::OptArray(&c.msg, "ro"), wire::OptArray(&c.msg, "rx"), n)
          .value_or(Cells{});
  std::lock_guard told(wallEvMu);
  listener->OnWallPrep(ask.ids, ask.gx, ask.gy, words, t0);
}

void Host::wallDeny(LineConn& line, const remote& member, int code, int64_t t) {
  const int64_t waitMs = wallWaitMs(door, member.id, code, t);
  const std::string reason = wallDoorLine(code, waitMs);
  if (reason.empty()) return;
  send(line, wire::Object{{"type", "deny"}, {"reason", reason}});
  wallDoorNote(member, code, waitMs, t);
}

void Host::wallLockDeny(LineConn& line, bool isPanel) {
  if (isPanel) {
    send(line, wire::Object{{"type", "deny"}, {"reason", kWallDenyPanel}});
    return;
  }
  send(line, wire::Object{{"type", "deny"}, {"reason", kWallDenyStanding}});
  std::lock_guard lock(wallMu);
  tellWallLocked(line);
}

void Host::wallOffTo(LineConn& line, int seam) {
  send(line, wire::Object{{"type", "merge"}, {"on", false}, {"ids", wire::List{}}, {"seam", seam}});
}

void Host::wallDoorNote(const remote& member, int code, int64_t waitMs, int64_t t) {
  const std::string key = member.id + "/" + std::to_string(code);
  if (auto it = door.said.find(key);
      it != door.said.end() && t >= it->second && t - it->second < kNoteEveryMs)
    return;
  if (door.said.size() >= kNoteBook) door.said.clear();
  door.said[key] = t;
  hostNote(fmt::format("🧲 {}'s wall waits: {} — told so", member.Name(),
                       wallDoorWords(code, waitMs)));
}

void Host::markNoDoor(const std::string& id, const std::string& raiserId, int64_t t) {
  if (id.empty() || raiserId.empty()) return;
  wallPrune(door.noAt, t, kNoKeepMs, kNoBook);
  door.noAt[id] = t;
  std::erase_if(door.noTo, [&](const auto& e) { return !door.noAt.contains(e.first); });
  door.noTo[id] = raiserId;
}

void Host::BroadcastMerge(bool on, const std::vector<std::string>& ids,
                          const std::optional<Cells>& gx, const std::optional<Cells>& gy, int seam,
                          const std::string& by, bool fill, int fillPct) {
  std::lock_guard applying(wallDoor);
  broadcastMergeDoor(on, ids, gx, gy, seam, by, fill, fillPct);
}

void Host::broadcastMergeDoor(bool on, const std::vector<std::string>& ids,
                              const std::optional<Cells>& gx, const std::optional<Cells>& gy,
                              int seam, const std::string& by, bool fill, int fillPct) {
  wire::Object line{{"type", "merge"}, {"on", on}, {"ids", wallList(ids)}, {"seam", seam}};
  if (gx && gy) {
    line["gx"] = wallList(*gx);
    line["gy"] = wallList(*gy);
  }
  if (fill) {
    line["fill"] = true;
    line["fillp"] = fillPct;
  }
  if (!by.empty()) line["by"] = by;
  const int64_t t = now();

  std::unique_lock lk(wallMu);
  const bool stood = wallOn;
  const std::string oldBy = wallBy;
  const bool keepsOne = std::any_of(ids.begin(), ids.end(),
                                    [&](const std::string& id) { return wallIds.contains(id); });
  if (!on || !stood || !keepsOne) resetWallVisualsLocked();
  // A guest's wall split by someone else: its next start is a full wait away.
  if (!on && stood && !oldBy.empty() && !by.empty() && by != oldBy && oldBy == door.startBy &&
      guestUnderLock(oldBy))
    door.starts.emptied(oldBy, t);
  if (on && by == hostId) door.starts.raised(by, ids);
  if (on) {
    for (const std::string& id : ids)
      if (!wallIds.contains(id)) door.askedAt.erase(id);
  }
  if (!on || !stood) door.startBy.clear();

  setWallOnLocked(on);
  wallIds.clear();
  wallBy.clear();
  wallLast = wallLayout{{}, {}, {}, seam, by, fill, fillPct};
  if (on) {
    // The raiser stays while it is a panel; else the one who asked, else the first panel.
    if (stood && wallHas(ids, oldBy)) {
      wallBy = oldBy;
    } else if (wallHas(ids, by)) {
      wallBy = by;
    } else if (!ids.empty()) {
      wallBy = ids[0];
    }
    wallIds.insert(ids.begin(), ids.end());
    wallLast.ids = ids;
    const bool fits = gx && gy && gx->size() == ids.size() && gy->size() == ids.size();
    wallLast.gx = fits ? *gx : wallRow(ids.size());
    wallLast.gy = fits ? *gy : Cells(ids.size(), 0);
  }
  broadcast(line);
  if (on) stateWallVisualsLocked();
  const int vis = wallVis;
  const std::string visBy = wallVisBy;

  tellWall(lk, [&] {
    {
      // Every device's next size goes out at once, for the new wall to plan with.
      std::lock_guard sizes(mdimMu);
      mdimLast.clear();
    }
    listener->OnMergeSet(on, ids, gx.value_or(Cells{}), gy.value_or(Cells{}), seam, by, fill,
                         fillPct);
    if (on) listener->OnWallState(vis, visBy);
  });
}

void Host::tellWallLocked(LineConn& line) {
  if (!wallOn || wallIds.size() != wallLast.ids.size() || wallIds.size() < 2) return;
  const size_t n = wallLast.ids.size();
  const bool fits = wallLast.gx.size() == n && wallLast.gy.size() == n;
  wire::Object m{{"type", "merge"},
                 {"on", true},
                 {"ids", wallList(wallLast.ids)},
                 {"gx", wallList(fits ? wallLast.gx : wallRow(n))},
                 {"gy", wallList(fits ? wallLast.gy : Cells(n, 0))},
                 {"seam", wallLast.seam}};
  if (wallLast.fill) {
    m["fill"] = true;
    m["fillp"] = wallLast.fillPct;
  }
  if (wallIds.contains(wallBy)) m["by"] = wallBy;
  send(line, m);
}

void Host::cmdWcal(const LineCall& c) {
  const std::string& sender = c.member->id;
  const std::string id = wire::Text(wire::OptString(&c.msg, "id", ""), 64);
  std::unique_lock lk(wallMu);
  if (!wallOn || !wallIds.contains(sender) || !wallIds.contains(id)) return;
  // Under the lock only the deck holder and the raiser trim another panel.
  if (masterLocked.load() && sender != id && sender != djId.Load() && sender != wallBy) return;
  // Trim and Scale take a NaN reading to their defaults as well.
  wcalLocked(lk, id, wire::Trim(wire::OptFloat(&c.msg, "vo", 0)),
             wire::Trim(wire::OptFloat(&c.msg, "ho", 0)),
             wire::Scale(wire::OptFloat(&c.msg, "sc", 100)));
}

void Host::HostWallCal(const std::string& id, double vo, double ho, double sc) {
  std::unique_lock lk(wallMu);
  if (!wallOn || !wallIds.contains(hostId) || !wallIds.contains(id)) return;
  wcalLocked(lk, id, wire::Trim(vo), wire::Trim(ho), wire::Scale(sc));
}

void Host::wcalLocked(std::unique_lock<std::mutex>& lk, const std::string& id, double vo, double ho,
                      double sc) {
  broadcast(wire::Object{{"type", "wcal"}, {"id", id}, {"vo", vo}, {"ho", ho}, {"sc", sc}});
  tellWall(lk, [&] { listener->OnWallCal(id, vo, ho, sc); });
}

void Host::mdimFrom(const LineCall& c) {
  if (const std::optional<wallDim> d = wallDimOf(c.msg))
    BroadcastMdim(c.member->id, d->w, d->h, d->r, d->ra, d->rs, d->um);
}

void Host::BroadcastMdim(const std::string& id, int32_t w, int32_t h, int32_t r, int32_t ra,
                         int32_t rs, int32_t um) {
  const std::string key = fmt::format("{}x{}/{}/{}/{}/{}", w, h, r, ra, rs, um);
  const int64_t t = now();
  {
    std::lock_guard lock(mdimMu);
    mdimSeen& seen = mdimLast[id];
    if (seen.key == key && t >= seen.at && t - seen.at <= kMdimSameMs) return;
    seen = mdimSeen{key, t};
  }
  wire::Object line = wallDimLine("mdim", wallDim{w, h, r, ra, rs, um});
  line["id"] = id;
  // The host's own size comes from its own page, which needs no telling.
  if (id == hostId) {
    broadcast(line);
    return;
  }
  std::unique_lock lk(wallMu);
  broadcast(line);
  tellWall(lk, [&] { listener->OnMergeDim(id, w, h, r, ra, rs, um); });
}

void Host::guidesFrom(const LineCall& c) {
  std::unique_lock lk(wallMu);
  if (!wallOn || !wallIds.contains(c.member->id)) return;
  guidesLocked(lk, wire::OptBool(&c.msg, "on", false));
}

void Host::BroadcastGuides(bool on) {
  std::unique_lock lk(wallMu);
  guidesLocked(lk, on);
}

void Host::guidesLocked(std::unique_lock<std::mutex>& lk, bool on) {
  broadcast(wire::Object{{"type", "guides"}, {"on", on}});
  tellWall(lk, [&] { listener->OnWallGuides(on); });
}

void Host::BroadcastFullscreen(bool on) {
  std::lock_guard told(wallEvMu);
  broadcast(wire::Object{{"type", "fullscreen"}, {"on", on}});
  listener->OnFullscreenAsked(on);
}

void Host::mergeAskFrom(const LineCall& c) {
  const std::string& id = c.member->id;
  std::lock_guard judging(wallDoor);
  {
    std::lock_guard lock(wallMu);
    if (!wallOn || wallIds.contains(id) || wallIds.size() >= kWallMaxPanels) return;
  }
  broadcastMergeAskDoor(id, c.member->Name());
}

void Host::BroadcastMergeAsk(const std::string& id, const std::string& name) {
  std::lock_guard judging(wallDoor);
  broadcastMergeAskDoor(id, name);
}

void Host::broadcastMergeAskDoor(const std::string& id, const std::string& name) {
  if (!id.empty()) {
    const int64_t t = now();
    wallPrune(door.askedAt, t, kAskKeepMs, kAskBook - 1);
    door.askedAt[id] = t;
  }
  std::lock_guard told(wallEvMu);
  broadcast(wire::Object{{"type", "merge_ask"}, {"id", id}, {"name", name}});
  listener->OnMergeAsk(id, name);
}

}  // namespace palimbrosa::party

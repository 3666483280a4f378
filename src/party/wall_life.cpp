// The standing wall's life on the host beyond its layout: its colours, its adoption by a PC that
// takes the party over, forgetting it when a panel has left the party, the clean-up when a line
// closes, and a panel taking itself out while the others stay.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/wallcells.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

// The colour counts of this many senders are remembered; a later sender's are never stale.
constexpr size_t kWallVisSenders = 24;

bool amongIds(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

void Host::setWallOnLocked(bool on) {
  wallOn = on;
  // The grading's in-step band narrows while screens show one picture.
  SetWallOn(on);
}

void Host::resetWallVisualsLocked() {
  wallVis = -1;
  wallVisBy.clear();
  wallVisSq.clear();
}

void Host::stateWallVisualsLocked() {
  wire::Object line{{"type", "wvis"}, {"st", 1}, {"w", wallVis}, {"on", wallVis == 1}};
  if (!wallVisBy.empty()) line["by"] = wallVisBy;
  broadcast(line);
}

void Host::BroadcastWallVisuals(bool on, const std::string& by, int64_t sq) {
  wallVisuals(on, by, sq, false);
}

void Host::wvisFrom(const LineCall& c) {
  wallVisuals(wire::OptBool(&c.msg, "on", false), c.member->id, wire::OptInt(&c.msg, "sq", 0),
              true);
}

void Host::wallVisuals(bool on, const std::string& by, int64_t sq, bool fromPanel) {
  wire::Object line{{"type", "wvis"}, {"on", on}, {"w", on ? 1 : 0}};
  if (!by.empty()) line["by"] = by;
  std::unique_lock lk(wallMu);
  if (fromPanel && (!wallOn || !wallIds.contains(by))) return;
  if (sq > 0 && !by.empty()) {
    if (auto it = wallVisSq.find(by); it != wallVisSq.end()) {
      // A request sent again, or overtaken by a later one of the same sender.
      if (it->second >= sq) return;
      it->second = sq;
    } else if (wallVisSq.size() < kWallVisSenders) {
      wallVisSq[by] = sq;
    }
  }
  if (wallOn) {
    wallVis = on ? 1 : 0;
    wallVisBy = by;
  }
  broadcast(line);
  tellWall(lk, [&] { listener->OnWallVisuals(on, by); });
}

void Host::SeedWall(bool on, const std::vector<std::string>& ids, const std::string& by) {
  std::lock_guard judging(wallDoor);
  std::lock_guard lock(wallMu);
  setWallOnLocked(on && ids.size() >= 2);
  wallBy.clear();
  wallIds.clear();
  wallLast.ids.clear();
  wallLast.gx.clear();
  wallLast.gy.clear();
  door.startBy.clear();
  if (wallOn) {
    wallBy = amongIds(ids, by) ? by : ids[0];
    wallIds.insert(ids.begin(), ids.end());
    // No cells: the wall is told to newcomers as a row.
    wallLast.ids = ids;
  }
  resetWallVisualsLocked();
}

void Host::SeedWallVisuals(int w, const std::string& by) {
  std::lock_guard lock(wallMu);
  if (!wallOn || (w != 0 && w != 1)) return;
  wallVis = w;
  wallVisBy = by;
}

void Host::forgetWallLocked() {
  setWallOnLocked(false);
  wallBy.clear();
  wallIds.clear();
  wallLast.ids.clear();
  wallLast.gx.clear();
  wallLast.gy.clear();
  door.startBy.clear();
  resetWallVisualsLocked();
}

bool Host::ForgetWallIfIs(const std::vector<std::string>& ids) {
  std::lock_guard judging(wallDoor);
  std::lock_guard lock(wallMu);
  if (!wallOn || wallIds.size() != ids.size()) return false;
  for (const std::string& id : ids)
    if (!wallIds.contains(id)) return false;
  forgetWallLocked();
  return true;
}

bool Host::ForgetWallIfHas(const std::string& id) {
  std::lock_guard judging(wallDoor);
  std::lock_guard lock(wallMu);
  if (!wallOn || !wallIds.contains(id)) return false;
  forgetWallLocked();
  return true;
}

void Host::forgetWallWords(const std::string& id) {
  {
    // Its next size goes out at once when it comes back.
    std::lock_guard lock(mdimMu);
    mdimLast.erase(id);
  }
  std::lock_guard lock(wallMu);
  wallVisSq.erase(id);
}

bool Host::wallLeaveFrom(LineConn& line, const remote& member, const wallAsk& ask) {
  const std::string& sender = member.id;
  const int64_t t = now();
  std::unique_lock lk(wallMu);
  if (!ask.on) {
    if (!wallLeft.contains(sender)) return false;
    if (!wallLeftAt(wallLeft, sender, t) || wallIds.contains(sender)) {
      wallLeft.erase(sender);
      return false;
    }
    // Its own screen going dark after it left: the wall stays for the others.
    lk.unlock();
    wallOffTo(line, ask.seam);
    hostNote(fmt::format(
        "🧲 {}'s own \"off\" after leaving the wall: answered to it alone — the wall stays",
        listedName(sender)));
    return true;
  }

  const bool allPanels = std::all_of(ask.ids.begin(), ask.ids.end(),
                                     [&](const std::string& id) { return wallIds.contains(id); });
  if (!wallOn || !wallIds.contains(sender) || amongIds(ask.ids, sender) || ask.ids.size() < 2 ||
      wallIds.size() != ask.ids.size() + 1 || !allPanels)
    return false;

  // The standing layout without the leaver, when it is whole and still sound.
  std::vector<std::string> ids;
  std::optional<std::vector<int>> gx, gy;
  int seam = wallLast.seam;
  bool fill = wallLast.fill;
  int fillPct = wallLast.fillPct;
  const size_t n = wallIds.size();
  if (wallLast.ids.size() == n && wallLast.gx.size() == n && wallLast.gy.size() == n) {
    std::vector<int> xs, ys;
    for (size_t i = 0; i < n; ++i) {
      if (wallLast.ids[i] == sender) continue;
      ids.push_back(wallLast.ids[i]);
      xs.push_back(wallLast.gx[i]);
      ys.push_back(wallLast.gy[i]);
    }
    gx = engine::Canon(xs);
    gy = engine::Canon(ys);
  }
  if (ids.size() != ask.ids.size() || !engine::Sane(gx, gy)) {
    // Else the panels as asked, in their order and cells.
    ids = ask.ids;
    gx = engine::Canon(ask.gx);
    gy = engine::Canon(ask.gy);
    if (gx->size() != ids.size() || gy->size() != ids.size() || !engine::Sane(gx, gy)) {
      gx = wallRow(ids.size());
      gy = std::vector<int>(ids.size(), 0);
    }
    seam = ask.seam;
    fill = ask.fill;
    fillPct = ask.fillPct;
  }
  const std::string newRaiser = amongIds(ids, wallBy) ? wallBy : ids[0];
  const bool wasRaiser = sender == wallBy;
  wallLeftNote(wallLeft, sender, t);
  lk.unlock();

  // The new raiser cannot pull the leaver straight back in.
  markNoDoor(sender, newRaiser, t);
  if (wasRaiser) {
    hostNote(fmt::format(
        "🧲 {} takes itself out of the wall it raised: {} panels stay — the wall is {}'s now",
        listedName(sender), ids.size(), listedName(newRaiser)));
  } else {
    hostNote(fmt::format("🧲 {} takes itself out of the wall: {} panels stay", listedName(sender),
                         ids.size()));
  }
  broadcastMergeDoor(true, ids, gx, gy, seam, newRaiser, fill, fillPct);
  return true;
}

}  // namespace palimbrosa::party

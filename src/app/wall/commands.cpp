// The person's wall commands from the page. None changes the record: each becomes a request to
// the host, whose broadcast comes back through the wall lines like every device's.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "app/app.h"
#include "app/wall/wall.h"
#include "engine/wallcells.h"

namespace palimbrosa::app {

namespace {

// Counted from the last accepted move, not the last try: with moves at 0, 600 and 700 ms, the
// second is dropped and the third passes.
constexpr int64_t kArrangeGapMs = 700;

// No cells stays nullopt instead of becoming an empty list, so the client's message keeps the two
// apart.
std::optional<std::vector<int32_t>> wide(const Cells& c) {
  if (!c) return std::nullopt;
  return std::vector<int32_t>(c->begin(), c->end());
}

// The phones' one-decimal rounding: half up, towards +∞.
double tenthHalfUp(double v) {
  // std::round would take halves away from zero. Here -0.25 gives x = -2.5, floor -3, a remainder
  // of 0.5, and so -0.2 rather than -0.3.
  const double x = v * 10;
  double f = std::floor(x);
  if (x - f >= 0.5) f += 1;
  return f / 10;
}

// NaN fails both range tests, so it is caught first; otherwise it would pass through as a trim.
double trimOffset(double v) {
  if (std::isnan(v)) return 0;
  if (v > 400) return 400;
  if (v < -400) return -400;
  return tenthHalfUp(v);
}

// NaN falls back to 100, the untrimmed size, not to a limit of the range.
double trimSize(double v) {
  if (std::isnan(v)) return 100;
  if (v > 140) return 140;
  if (v < 80) return 80;
  return tenthHalfUp(v);
}

}  // namespace

// The one way out for every change to the wall's panels, cells, seam or fill. A host broadcasts
// under its own id, a client asks the host, and with neither role nothing is sent.
void Wall::sendMergeSet(bool on, const std::vector<std::string>& ids, const Cells& gx,
                        const Cells& gy, int seam, bool fill, int fillPct) {
  const std::string me = app.ownId();
  const App::netOut net = app.netOutNow();
  const int pct = std::clamp(fillPct, 0, 100);
  if (net.role == 1 && net.host) {
    net.host->BroadcastMerge(on, ids, gx, gy, seam, me, fill, pct);
  } else if (net.role == 2 && net.client) {
    net.client->SendMerge(on, ids, wide(gx), wide(gy), seam, fill, pct);
  }
}

void Wall::startWall(const std::vector<std::string>& pageIds, const Cells& gx, const Cells& gy,
                     int seam) {
  const std::string me = app.ownId();
  std::set<std::string> known{me};
  {
    // Outside a party even this PC's own id is removed, so the empty set below means there is no
    // party.
    std::lock_guard lock(app.mu);
    if (app.role == 0) {
      known.clear();
    } else {
      for (const wire::Member& m : app.members)
        if (!m.Id.empty()) known.insert(m.Id);
    }
  }
  if (known.empty()) return app.toastKey("WALL_PARTY_FIRST");
  std::vector<std::string> ids;
  for (const std::string& id : pageIds)
    if (!id.empty() && known.contains(id) && std::find(ids.begin(), ids.end(), id) == ids.end())
      ids.push_back(id);
  Cells cx = gx, cy = gy;
  // The page's cells fit only the list exactly as it sent it.
  if (ids.size() != pageIds.size() || !cx || !cy || cx->size() != ids.size() ||
      cy->size() != ids.size()) {
    // Cells pair with ids by index, so one dropped duplicate or stranger would shift each later
    // panel into its neighbour's cell.
    cx.reset();
    cy.reset();
  }
  // The page may leave this PC out. It then goes first, and the cells are dropped because they
  // hold no place for it.
  if (std::find(ids.begin(), ids.end(), me) == ids.end()) {
    ids.insert(ids.begin(), me);
    cx.reset();
    cy.reset();
  }
  if (ids.size() < 2) return app.toastKey("WALL_PICK_ONE");
  if (ids.size() > kWallMaxPanels) return app.toastKey("WALL_MAX", {{"n", kWallMaxPanels}});
  // Without usable cells the panels form one row in list order: three get gx 0, 1, 2 and gy 0, 0,
  // 0.
  if (!engine::Sane(cx, cy)) {
    cx.emplace(ids.size());
    cy.emplace(ids.size(), 0);
    for (size_t i = 0; i < ids.size(); ++i)
      (*cx)[i] = static_cast<int>(i);
  }
  app.rec->Note("HUMAN", fmt::format("🧲 merging {} screens into one picture", ids.size()));
  // A new wall always starts fitted.
  sendMergeSet(true, ids, cx, cy, std::clamp(seam, 0, 200), false, 50);
}

void Wall::arrangeWall(const Cells& gx, const Cells& gy, int seam, bool seamGiven) {
  const std::string me = app.ownId();
  int idx = -1;
  bool tooSoon = false;
  std::vector<std::string> ids;
  int curSeam = 0, pct = 0;
  bool fill = false;
  {
    // The gap is tested and stamped under one lock, so two quick moves can't both pass. A layout
    // refused further down has already used up its turn.
    std::lock_guard lock(app.mu);
    wallState& s = recLocked();
    idx = s.indexOf(me);
    const int64_t t = app.now();
    tooSoon = t - s.lastArrangeAt < kArrangeGapMs;
    if (!tooSoon) s.lastArrangeAt = t;
    ids = s.ids;
    curSeam = s.seam;
    fill = s.fill;
    pct = s.fillPct;
  }
  if (idx < 0) return;
  if (tooSoon) {
    app.rec->Note("PARTY", "🗺 move dropped — one rearrangement at a time");
    return;
  }
  if (!gx || !gy || gx->size() != ids.size() || gy->size() != ids.size() || !engine::Sane(gx, gy))
    return app.toastKey("WALL_LAYOUT");
  const int useSeam = seamGiven ? std::clamp(seam, 0, 200) : curSeam;
  auto allAs = [](const std::vector<int>& c) {
    return std::all_of(c.begin(), c.end(), [&](int v) { return v == c.front(); });
  };
  // Equal gy values mean one row, equal gx values one column: gx 0, 1 with gy 0, 0 is a row.
  const char* shape = allAs(*gy) ? "a row" : allAs(*gx) ? "a stack" : "a grid";
  app.rec->Note("HUMAN", std::string("🗺 the wall is re-arranged: ") + shape);
  sendMergeSet(true, ids, gx, gy, useSeam, fill, pct);
}

// This PC need not be a panel to split the wall; it is enough that one is up.
void Wall::splitWall() {
  int seam = 0;
  {
    std::lock_guard lock(app.mu);
    const wallState& s = recLocked();
    if (!s.on) return;
    seam = s.seam;
  }
  app.rec->Note("HUMAN", "🧲 the wall is split back into separate screens");
  sendMergeSet(false, {}, std::nullopt, std::nullopt, seam, false, 50);
}

// The fill has no message of its own: the whole wall is sent again from a copy taken under the
// lock, with just the fill changed.
void Wall::setWallFill(bool on, int pct, bool pctGiven) {
  const std::string me = app.ownId();
  wallState w;
  {
    std::lock_guard lock(app.mu);
    const wallState& s = recLocked();
    if (s.indexOf(me) < 0) return;
    w = s;
  }
  const int usePct = pctGiven ? std::clamp(pct, 0, 100) : w.fillPct;
  app.rec->Note("HUMAN", on ? "⤢ the wall fills the screens (the edges crop)"
                            : "⤢ the wall fits inside the screens (the whole picture)");
  sendMergeSet(true, w.ids, w.gx, w.gy, w.seam, on, usePct);
}

void Wall::setWallGuides(bool on) {
  const std::string me = app.ownId();
  {
    std::lock_guard lock(app.mu);
    if (recLocked().indexOf(me) < 0) return;
  }
  const App::netOut net = app.netOutNow();
  if (net.role == 1 && net.host) {
    net.host->BroadcastGuides(on);
  } else if (net.role == 2 && net.client) {
    net.client->send({{"type", "cmd_guides"}, {"on", on}});
  }
}

// Only for a device outside a standing wall. The host adds its name here, while a client's request
// carries none.
void Wall::askJoinWall() {
  const std::string me = app.ownId();
  size_t panels = 0;
  {
    std::lock_guard lock(app.mu);
    const wallState& s = recLocked();
    if (!s.on || s.indexOf(me) >= 0) return;
    panels = s.ids.size();
  }
  if (panels >= kWallMaxPanels) return app.toastKey("WALL_FULL", {{"n", kWallMaxPanels}});
  const App::netOut net = app.netOutNow();
  if (net.role == 1 && net.host) {
    std::string name;
    app.settings->Read([&](const SettingsFields& s) { name = s.Name; });
    net.host->BroadcastMergeAsk(me, name);
  } else if (net.role == 2 && net.client) {
    net.client->sendSimple("cmd_merge_ask");
  }
}

// Only the wall's initiator may let a device in. All is tested again here, since the wall may have
// filled or come down after the ask.
void Wall::acceptWallJoin(const std::string& id) {
  const std::string me = app.ownId();
  wallState w;
  {
    std::lock_guard lock(app.mu);
    const wallState& s = recLocked();
    if (!s.on || s.initiator != me || id.empty() || s.indexOf(id) >= 0 ||
        s.ids.size() >= kWallMaxPanels)
      return;
    w = s;
  }
  // The first free cell in row order.
  std::optional<std::pair<int, int>> free;
  // The scan runs along y = 0 first, so a fifth panel joining a 2 by 2 wall gets (2,0), not a new
  // row.
  for (int y = 0; y < kWallMaxPanels && !free; ++y)
    for (int x = 0; x < kWallMaxPanels && !free; ++x) {
      bool taken = false;
      for (size_t i = 0; i < w.gx.size() && i < w.gy.size(); ++i)
        taken = taken || (w.gx[i] == x && w.gy[i] == y);
      if (!taken) free = {x, y};
    }
  if (!free) return;
  w.ids.push_back(id);
  w.gx.push_back(free->first);
  w.gy.push_back(free->second);
  if (!engine::Sane(w.gx, w.gy)) return;
  sendMergeSet(true, w.ids, w.gx, w.gy, w.seam, w.fill, w.fillPct);
}

// Both this PC and the trimmed device must be panels. The values are limited before sending, so
// 401 leaves as 400.
void Wall::wallCal(const std::string& id, double vo, double ho, double sc) {
  const std::string me = app.ownId();
  {
    std::lock_guard lock(app.mu);
    const wallState& s = recLocked();
    if (s.indexOf(me) < 0 || s.indexOf(id) < 0) return;
  }
  vo = trimOffset(vo);
  ho = trimOffset(ho);
  sc = trimSize(sc);
  const App::netOut net = app.netOutNow();
  if (net.role == 1 && net.host) {
    net.host->HostWallCal(id, vo, ho, sc);
  } else if (net.role == 2 && net.client) {
    net.client->send({{"type", "cmd_wcal"}, {"id", id}, {"vo", vo}, {"ho", ho}, {"sc", sc}});
  }
}

// Works only while hosting; on a client the call does nothing.
void Wall::hostFullscreen(bool on) {
  const App::netOut net = app.netOutNow();
  if (net.role == 1 && net.host) net.host->BroadcastFullscreen(on);
}

}  // namespace palimbrosa::app

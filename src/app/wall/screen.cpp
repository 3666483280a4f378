// This PC's stage as a wall panel: the viewport the stage page measures, the screen's diagonal
// the person gives, the size and density announced to the party, and the other panels' sizes.
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "app/app.h"
#include "app/wall/wall.h"

namespace palimbrosa::app {

namespace {
// A stage change bigger than this, either way, is a new screen rather than a settling window.
constexpr int kBigChangePx = 50;
// A drift from the announced size up to this is rounding, not news for the panels.
constexpr int kDriftPx = 2;
constexpr int64_t kRecheckMs = 700;
}  // namespace

// Records the measured stage, then announces and renders if this PC is a panel. A size outside
// 1..20000 is dropped whole, before anything is stored.
void Wall::noteViewport(int w, int h, int sw, int sh, double dpr) {
  if (w < 1 || w > 20000 || h < 1 || h > 20000) return;
  const std::string me = app.ownId();
  bool big = false;
  bool changed = false;
  bool held = false;
  int idx = -1;
  {
    std::lock_guard lock(app.mu);
    wallState& r = recLocked();
    // Compared with the stored stage before it is overwritten. The first measurement counts as big
    // when either side is over 50, because the stored size starts at 0.
    big = std::abs(w - r.vpW) > kBigChangePx || std::abs(h - r.vpH) > kBigChangePx;
    r.vpW = w;
    r.vpH = h;
    if (dpr > 0.2 && dpr < 8) r.dpr = dpr;
    if (sw > 0 && sh > 0) {
      r.scrW = sw;
      r.scrH = sh;
    }
    // A big change ends the hold early, so the new stage is announced and drawn at once.
    if (big && r.holdUntil != 0) r.holdUntil = 0;
    idx = r.indexOf(me);
    held = r.holdUntil != 0;
    // The announced size times scale gives back the css px it stood for: 1600 at scale 1.5 is
    // 2400, so a stage of 2403 is news and 2402 is not. With nothing announced the product is 0.
    changed = std::abs(w - static_cast<int>(r.annW * r.scale)) > kDriftPx ||
              std::abs(h - static_cast<int>(r.annH * r.scale)) > kDriftPx;
  }
  if (idx < 0) {
    if (big) pushWall();
    return;
  }
  if (held) return;
  // Announcing comes before rendering, because it puts this PC's new size and scale into the
  // record the render plans from.
  if (changed) announceMyDims();
  applyWallRender(false);
  if (!big) return;
  app.timers().After(kRecheckMs, [this, me] {
    {
      std::lock_guard lock(app.mu);
      const wallState& r = recLocked();
      // The wall may have come down or gone on hold during the delay, so both are checked again.
      if (r.indexOf(me) < 0 || r.holdUntil != 0) return;
    }
    announceMyDims();
    applyWallRender(false);
  });
}

// Works out the wire size, stores it as this PC's own entry in the record and sends it to the
// party. If the stage does not fit, nothing is sent.
void Wall::announceMyDims() {
  const std::string me = app.ownId();
  wireSize d;
  bool first = false;
  bool warn = false;
  int vpW = 0, vpH = 0;
  double screenIn = 0;
  {
    std::lock_guard lock(app.mu);
    wallState& r = recLocked();
    d = r.wireDims();
    vpW = r.vpW;
    vpH = r.vpH;
    screenIn = r.screenIn;
    if (d.ok) {
      // annW is 0 until the first success after a reset, so the note on how the density was found
      // is written once per reset.
      first = r.annW == 0;
      r.annFailNoted = false;
      r.annW = d.w;
      r.annH = d.h;
      r.annUm = d.um;
      r.scale = d.scale;
      (*r.dims)[me] = {d.w, d.h};
      r.um[me] = d.um;
    } else {
      // One warning per run of failures; the next size that fits clears the flag.
      warn = !r.annFailNoted;
      r.annFailNoted = true;
    }
  }
  if (!d.ok) {
    if (warn)
      app.rec->Note("WARN",
                    fmt::format("🧲 this stage ({}x{}) does not fit the merge wire — the "
                                "wall cannot include this PC",
                                vpW, vpH));
    return;
  }
  if (first) {
    const std::string how =
        screenIn > 0
            ? "measured from the screen size you gave"
            : "assuming a css pixel here is 170 µm (nobody has said how big this screen is)";
    app.rec->Note("PARTY", fmt::format("📏 this stage is {}x{} css px → announcing {}x{} at {} "
                                       "µm/px — {}",
                                       vpW, vpH, d.w, d.h, d.um, how));
  }
  // Role 1 broadcasts with this PC's id; role 2 sends through its client connection, without an
  // id. In any other case the size stays in the local record.
  const App::netOut net = app.netOutNow();
  if (net.role == 1 && net.host) {
    net.host->BroadcastMdim(me, d.w, d.h, -1, -1, -1, d.um);
  } else if (net.role == 2 && net.client) {
    net.client->SendMdim(d.w, d.h, -1, -1, -1, d.um);
  }
}

void Wall::setWallScreen(double inches) {
  // 0 clears the size; otherwise 5 to 120 inches is accepted, the same range baseUm uses.
  if (!(inches == 0 || (inches >= 5 && inches <= 120))) return;
  const std::string me = app.ownId();
  double um = 0;
  int idx = -1;
  {
    std::lock_guard lock(app.mu);
    wallState& r = recLocked();
    if (inches == r.screenIn) return;
    r.screenIn = inches;
    // Counts as nothing announced, so the next announcement explains again where its density comes
    // from.
    r.annW = 0;
    um = r.baseUm();
    idx = r.indexOf(me);
  }
  if (inches > 0) {
    app.rec->Note("HUMAN", fmt::format("📏 this screen is {:.1f}\" across — one css pixel here is "
                                       "{:.0f} µm; the wall can plan in millimetres",
                                       inches, um));
  } else {
    app.rec->Note("HUMAN", "📏 screen size cleared — the wall plans in css px again");
  }
  if (idx >= 0) {
    announceMyDims();
    applyWallRender(false);
  }
  pushWall();
}

void Wall::wallDim(const std::string& id, int w, int h, int um) {
  if (id.empty() || w <= 0 || h <= 0) return;
  const std::string me = app.ownId();
  if (id == me) return;
  // A density outside 60..500 counts as unknown, but the size is still taken: 40 becomes 0.
  const int known = um >= 60 && um <= 500 ? um : 0;
  {
    std::lock_guard lock(app.mu);
    wallState& r = recLocked();
    if (!r.on) return;
    auto d = r.dims->find(id);
    auto u = r.um.find(id);
    const int had = u == r.um.end() ? 0 : u->second;
    // A repeated line stops here, without a note or another render.
    if (d != r.dims->end() && d->second == std::pair{w, h} && had == known) return;
    (*r.dims)[id] = {w, h};
    if (known > 0) {
      r.um[id] = known;
    } else {
      // An old density must not outlive an announcement without one, or the wall would go on
      // planning in millimetres with it.
      r.um.erase(id);
    }
  }
  const std::string density =
      known > 0 ? fmt::format(" at {} µm/px", known) : std::string(" (density unknown)");
  app.rec->Note("PARTY", fmt::format("🧲 {} announces {}x{}{}", id.substr(0, 8), w, h, density));
  applyWallRender(false);
}

}  // namespace palimbrosa::app

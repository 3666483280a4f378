/*
 * Keeps the wall record's reset rules and derives values from it: a panel's index, the size and
 * density to announce, and the provisional sound panel. The derived values are computed afresh on
 * each call and change nothing. wireDims builds on baseUm, and agreedSound runs the grid planner
 * on made-up equal screens.
 */
#include "app/wall/wallstate.h"

#include <algorithm>
#include <cmath>

#include "engine/wallcells.h"
#include "engine/wallplan.h"

namespace palimbrosa::app {

namespace {
constexpr double kAssumedUm = 170;
// The screen every panel is taken to be while the sizes are still on their way: a PC's stage.
constexpr int32_t kAlikeW = 1600;
constexpr int32_t kAlikeH = 900;
}  // namespace

void wallState::defaults() {
  // An engaged dims marks the defaults as made. clear() engages it again, so they do not run a
  // second time and the seam survives.
  if (dims) return;
  dims.emplace();
  um.clear();
  soundIdx = -1;
  lastIdx = -1;
  seam = 24;
  fillPct = 50;
  scale = 1;
  cover = 1;
  coverX = 1;
  cal = {0, 0, 100};
}

// lastIdx is left alone on purpose of the next render, which reads from it that this PC was a
// panel.
void wallState::clear() {
  on = false;
  ids.clear();
  gx.clear();
  gy.clear();
  initiator.clear();
  dims.emplace();
  um.clear();
  annW = annH = annUm = 0;
  fill = false;
  fillPct = 50;
  soundKey.clear();
  soundIdx = -1;
  soundFrom = 0;
  soundProvisional = false;
  noteKey.clear();
  holdUntil = 0;
  forcePending = false;
  guides = false;
  cover = coverX = 1;
  cal = {0, 0, 100};
  mmTrue = mmNoted = visSaid = visOn = false;
  visBy.clear();
  awaited.clear();
  awaitUntil = 0;
}

int wallState::indexOf(const std::string& id) const {
  if (!on || id.empty()) return -1;
  auto it = std::find(ids.begin(), ids.end(), id);
  return it == ids.end() ? -1 : static_cast<int>(it - ids.begin());
}

int wallState::visWord() const {
  if (!visSaid) return -1;
  return visOn ? 1 : 0;
}

double wallState::baseUm() const {
  if (screenIn >= 5 && screenIn <= 120 && scrW > 0 && scrH > 0) {
    // 25400 µm to the inch over the diagonal in px: 24 inches at 1920x1080 is about 277 µm.
    const double d = std::hypot(static_cast<double>(scrW), static_cast<double>(scrH));
    if (d > 0) return 25400 * screenIn / d;
  }
  return kAssumedUm;
}

wireSize wallState::wireDims() const {
  wireSize out;
  if (vpW <= 0 || vpH <= 0) return out;
  // The longer side decides the factor, which is never below 1: 2400x1350 gives 1.5 and so
  // 1600x900, and 170 µm becomes 255. A small stage is not enlarged.
  const double c = std::max({1.0, vpW / 1600.0, vpH / 1600.0});
  // The small addend keeps an exact 1600 from becoming 1599.
  const int w = static_cast<int>(std::floor(vpW / c + 0.000000001));
  const int h = static_cast<int>(std::floor(vpH / c + 0.000000001));
  if (w < 100 || w > 1600 || h < 100 || h > 1600) return out;
  const double scale = static_cast<double>(vpW) / w;
  const double um = std::round(baseUm() * scale);
  if (um < 60 || um > 500) return out;
  return {w, h, static_cast<int>(um), true, scale};
}

int wallState::agreedSound() const {
  const size_t n = ids.size();
  if (n == 0) return -1;
  std::vector<int32_t> cx(n), cy(n, 0);
  if (gx.size() == n && gy.size() == n && engine::Sane(gx, gy)) {
    cx.assign(gx.begin(), gx.end());
    cy.assign(gy.begin(), gy.end());
  } else {
    for (size_t i = 0; i < n; ++i)
      cx[i] = static_cast<int32_t>(i);
  }
  const std::vector<int32_t> ws(n, kAlikeW), hs(n, kAlikeH);
  return engine::PlanGrid(ws, hs, cx, cy, seam, false, 0).Sound;
}

}  // namespace palimbrosa::app

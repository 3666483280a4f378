/*
 * Connects the app's wall calls to its Wall object and guards that object's record. The AppCalls
 * methods carry the page's commands and the host's lines to self().wall(), adapting arguments on
 * the way; the request for fullscreen is the exception and goes straight to the page as a message.
 * The methods ending in Locked expect the caller to hold app.mu, and they all reach the record
 * through recLocked.
 */
#include "app/wall/wall.h"

#include "app/app.h"

namespace palimbrosa::app {

Wall::Wall(App& app) : app(app) {}

// The one way to the record: the defaults are made before it is handed out, so dims can be
// dereferenced without a check. The reference is valid to use only while app.mu is held.
wallState& Wall::recLocked() {
  ws.defaults();
  return ws;
}

const wallState& Wall::stateLocked() {
  return recLocked();
}

int Wall::ownPlaceLocked() {
  return recLocked().indexOf(app.ownId());
}

void Wall::clearLocked() {
  recLocked().clear();
}

// ---- the page's wall commands and the host's wall lines, answered by the facet ----
void AppCalls::noteViewport(int w, int h, int sw, int sh, double dpr) {
  self().wall().noteViewport(w, h, sw, sh, dpr);
}
void AppCalls::setWallScreen(double inches) {
  self().wall().setWallScreen(inches);
}
void AppCalls::startWall(const std::vector<std::string>& ids, const Cells& gx, const Cells& gy,
                         int seam) {
  self().wall().startWall(ids, gx, gy, seam);
}
void AppCalls::arrangeWall(const Cells& gx, const Cells& gy, int seam, bool seamGiven) {
  self().wall().arrangeWall(gx, gy, seam, seamGiven);
}
void AppCalls::splitWall() {
  self().wall().splitWall();
}
void AppCalls::setWallFill(bool on, int pct, bool pctGiven) {
  self().wall().setWallFill(on, pct, pctGiven);
}
void AppCalls::setWallGuides(bool on) {
  self().wall().setWallGuides(on);
}
void AppCalls::askJoinWall() {
  self().wall().askJoinWall();
}
void AppCalls::acceptWallJoin(const std::string& id) {
  self().wall().acceptWallJoin(id);
}
void AppCalls::wallCal(const std::string& id, double voff, double hoff, double scale) {
  self().wall().wallCal(id, voff, hoff, scale);
}
void AppCalls::hostFullscreen(bool on) {
  self().wall().hostFullscreen(on);
}

void AppCalls::OnMergeSet(bool on, const std::vector<std::string>& ids,
                          const std::vector<int32_t>& gx, const std::vector<int32_t>& gy,
                          int32_t seam, const std::string& by, bool fill, int32_t fillPct) {
  // The cells arrive as int32_t and mergeSet takes vectors of int, so both lists are copied.
  self().wall().mergeSet(on, ids, std::vector<int>(gx.begin(), gx.end()),
                         std::vector<int>(gy.begin(), gy.end()), seam, by, fill, fillPct);
}
void AppCalls::OnMergeAsk(const std::string& id, const std::string& name) {
  self().wall().mergeAsk(id, name);
}
void AppCalls::OnMergeDim(const std::string& id, int32_t w, int32_t h, int32_t, int32_t, int32_t,
                          int32_t um) {
  // A PC has no rotation or roll to follow: only the size and the density count.
  self().wall().wallDim(id, w, h, um);
}
void AppCalls::OnWallVisuals(bool on, const std::string& by) {
  // Both visuals lines end in wallVisHeard. This one turns its bool into 1 or 0 and passes false
  // for fromState; OnWallState passes its number on unchanged, with true.
  self().wall().wallVisHeard(on ? 1 : 0, by, false);
}
void AppCalls::OnWallState(int32_t state, const std::string& by) {
  self().wall().wallVisHeard(state, by, true);
}
void AppCalls::OnWallGuides(bool on) {
  self().wall().wallGuides(on);
}
void AppCalls::OnWallPrep(const std::vector<std::string>& ids, const std::vector<int32_t>& gx,
                          const std::vector<int32_t>& gy, const std::vector<int32_t>&, int64_t t0) {
  // The fourth list is not used here; the panels, their cells and t0 are passed on.
  self().wall().wallPrep(ids, gx, gy, t0);
}
void AppCalls::OnWallCal(const std::string& id, double vo, double ho, double sc) {
  self().wall().wallCalHeard(id, vo, ho, sc);
}
void AppCalls::OnFullscreenAsked(bool on) {
  self().emit({{"m", "fullscreenAsked"}, {"on", on}});
}

}  // namespace palimbrosa::app

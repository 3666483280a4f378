// This PC's slice of the wall: the plan from every panel's announced size, the slice in this
// stage's css px, the sound panel kept per panel list, and the page's two wall messages.
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "app/app.h"
#include "app/wall/wall.h"
#include "engine/wallcells.h"
#include "engine/wallplan.h"

namespace palimbrosa::app {

namespace {

// A wall render waits this long for a panel's size before it draws on assumed ones.
constexpr int64_t kForceRenderMs = 2000;
// The size drawn for a panel nobody knows, before this PC has announced its own.
constexpr int kAssumedW = 360;
constexpr int kAssumedH = 780;

// Halves go away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
int roundAway(double x) {
  return static_cast<int>(std::round(x));
}
double hundredths(double x) {
  return std::round(x * 100) / 100;
}

// A row: every panel side by side.
void rowCells(size_t n, std::vector<int>& gx, std::vector<int>& gy) {
  // Three panels give gx 0, 1, 2 and gy 0, 0, 0. Whatever the vectors held is replaced, so cells
  // of the wrong length may be passed in.
  gx.resize(n);
  gy.assign(n, 0);
  for (size_t i = 0; i < n; ++i)
    gx[i] = static_cast<int>(i);
}

// What one render found, for its notes after the lock.
struct rendered {
  bool out = false;  // this PC is no panel
  bool wasPanel = false;
  bool held = false;
  bool missing = false;  // a size is missing and the render waits for it
  bool armForce = false;
  bool changed = false;
  bool unitNote = false;
  bool allMm = false;
  bool assumed = false;
  int a = -1, n = 0, dx = 0, dy = 0, width = 0, seam = 0;
  bool sound = false;
  double cover = 1, coverX = 1;
};

}  // namespace

// Runs in two phases. Under app.mu it settles on one outcome (no panel, held, waiting for a size,
// or drawn), updates the record and copies what is needed later into r. Notes, the timer and the
// pushes follow once the lock is released, because announceMyDims, pushWallView and pushWall take
// app.mu themselves.
void Wall::applyWallRender(bool force) {
  const std::string me = app.ownId();
  rendered r;
  {
    std::lock_guard lock(app.mu);
    wallState& s = recLocked();
    const int a = s.indexOf(me);
    if (a < 0) {
      r.out = true;
      // The last index tells leaving a wall from not having been in one. It is reset right after,
      // so repeated renders outside a wall do not repeat the note.
      r.wasPanel = s.lastIdx >= 0;
      s.lastIdx = -1;
      s.forcePending = false;
      s.soundKey.clear();
      s.noteKey.clear();
      s.soundIdx = -1;
      s.cover = s.coverX = 1;
      s.lastView.clear();
      s.view = {};
    } else if (s.holdUntil != 0) {
      r.held = true;
    } else {
      const size_t n = s.ids.size();
      std::vector<int32_t> ws(n), hs(n), ums(n);
      bool missing = false;
      for (size_t k = 0; k < n; ++k) {
        auto d = s.dims->find(s.ids[k]);
        int w = 0, h = 0;
        if (d != s.dims->end()) std::tie(w, h) = d->second;
        if (w < 1 || h < 1) {
          missing = true;
          if (force) {
            r.assumed = true;
            if (s.annW > 0) {
              w = s.annW;
              h = s.annH;
            } else {
              w = kAssumedW;
              h = kAssumedH;
            }
          }
        }
        ws[k] = w;
        hs[k] = h;
        auto u = s.um.find(s.ids[k]);
        // 0 stands for an unknown density; a single 0 in ums is enough to plan the whole wall in
        // px instead of millimetres.
        ums[k] = u == s.um.end() ? 0 : u->second;
      }
      if (missing && !force) {
        r.missing = true;
        // Read before the flag is set on the next line: the render that begins the wait arms the
        // timer, and later ones that still miss a size share it.
        r.armForce = !s.forcePending;
        s.forcePending = true;
      } else {
        // A drawn wall ends the wait. A timer armed earlier finds the flag down and returns
        // without drawing.
        s.forcePending = false;
        r.allMm = std::all_of(ums.begin(), ums.end(), [](int32_t u) { return u > 0; });
        std::vector<int> gx = s.gx, gy = s.gy;
        // Cells that do not match the panel count, or that Sane rejects, are replaced by a row in
        // the local copies; the record keeps what it was given.
        if (gx.size() != n || gy.size() != n || !engine::Sane(gx, gy)) rowCells(n, gx, gy);
        const std::vector<int32_t> cx(gx.begin(), gx.end()), cy(gy.begin(), gy.end());
        const engine::WallPlan plan =
            r.allMm ? engine::PlanMm(ws, hs, cx, cy, s.seam, std::span<const int32_t>(ums), a,
                                     s.fill, s.fillPct)
                    : engine::PlanGrid(ws, hs, cx, cy, s.seam, s.fill, s.fillPct);
        // True for the first plan and whenever the unit flips, so the note about millimetres or
        // css px is not repeated on each render.
        r.unitNote = s.mmTrue != r.allMm || !s.mmNoted;
        s.mmTrue = r.allMm;
        s.mmNoted = true;

        std::string panelKey;
        for (const std::string& id : s.ids)
          panelKey += id;
        // Panels "ab" and "cd" in a row give the panel key "abcd" and the layout key
        // "abcd|0,1,|0,0,". Moving cells changes the layout key but not the panel key, so a
        // rearranged wall keeps its sound panel.
        std::string layoutKey = panelKey + "|";
        for (int c : gx)
          layoutKey += std::to_string(c) + ",";
        layoutKey += "|";
        for (int c : gy)
          layoutKey += std::to_string(c) + ",";
        // An empty noteKey means no layout has been drawn yet. That first layout does not count as
        // a change, so it does not zero the calibration offsets below.
        const bool layoutChanged = layoutKey != s.noteKey && !s.noteKey.empty();
        s.noteKey = layoutKey;

        if (s.soundKey != panelKey) {
          s.soundKey.clear();
          s.soundIdx = -1;
        }
        s.soundProvisional = false;
        // Assumed sizes never fix the choice: soundKey stays empty, and a later render with real
        // sizes makes it. Provisional marks a render whose sizes were known but which came before
        // soundFrom.
        if (!r.assumed && s.soundKey.empty()) {
          if (app.now() >= s.soundFrom) {
            s.soundKey = panelKey;
            s.soundIdx = plan.Sound;
          } else {
            s.soundProvisional = true;
          }
        }
        // Before the choice every panel sounds the one they all agree on without the sizes, so a
        // panel that heard a size the others have not yet never sounds beside it.
        const int sounding =
            s.soundIdx >= 0 && s.soundIdx < static_cast<int>(n) ? s.soundIdx : s.agreedSound();

        // A plan may give each panel its own picture width; without that list, all share WallW.
        const double f = plan.WallWs && a < static_cast<int>(plan.WallWs->size())
                             ? (*plan.WallWs)[a]
                             : plan.WallW;
        // The picture's height at 16:9, since 9 * 0.0625 is 9/16: a width of 1600 gives 900.
        const double ph = std::round(9 * f * 0.0625);
        const double pdx = a < static_cast<int>(plan.Dx.size()) ? plan.Dx[a] : 0;
        const double pdy = a < static_cast<int>(plan.Dy.size()) ? plan.Dy[a] : 0;
        // The share of a screen side of length m that the picture covers, given where the picture
        // starts on it. With m 900, start -100 and len 900 it shows from 0 to 800, so the result
        // is about 0.89. A picture wholly off the screen gives 0, and a side below 1 counts as
        // covered, which avoids dividing by zero.
        auto coverage = [](double m, double start, double len) {
          if (m < 1) return 1.0;
          const double shown = std::max(0.0, std::min(m, start + len) - std::max(start, 0.0));
          return shown / m;
        };
        // pdx and pdy say where this panel lies within the picture; negated, they say where the
        // picture starts on the panel.
        s.cover = coverage(hs[a], -pdy, ph);
        s.coverX = coverage(ws[a], -pdx, f);

        // The plan is in announced px, and scale is css px per announced px. A stage 2400 wide
        // announced as 1600 has scale 1.5, so an offset of 800 becomes 1200.
        const double sc = s.scale > 0 ? s.scale : 1;
        r.a = a;
        r.n = static_cast<int>(n);
        r.dx = roundAway(pdx * sc);
        r.dy = roundAway(pdy * sc);
        r.width = roundAway(sc * f);
        r.seam = s.seam;
        r.sound = a == sounding;
        r.cover = s.cover;
        r.coverX = s.coverX;
        s.lastIdx = a;
        // A new layout makes the old offsets meaningless, so they go back to 0; the size
        // percentage in cal[2] stays.
        if (layoutChanged) s.cal[0] = s.cal[1] = 0;
        s.view = {r.n, r.dx, r.dy, r.width, r.seam, r.sound ? 1 : 0};
        const std::string text =
            fmt::format("{}/{}|{},{}|{}|{}|{}", a, r.n, r.dx, r.dy, r.width, r.seam, r.sound);
        // Coverage is not part of the text, so a change in coverage alone writes no note. The
        // pushes at the end do not depend on this flag.
        r.changed = text != s.lastView;
        s.lastView = text;
      }
    }
  }
  // A held render tells the page nothing; the last view stands until a render after the hold.
  if (r.held) return;
  if (r.out) {
    if (r.wasPanel)
      app.rec->Note("PARTY", "🧲 out of the wall — this PC is a whole screen again");
    // The record now has index -1 and an empty view, which this message carries to the page.
    pushWallView();
    pushWall();
    return;
  }
  if (r.missing) {
    // The missing size may be this PC's own, so it is announced again while the wait runs.
    announceMyDims();
    if (r.armForce) {
      app.timers().After(kForceRenderMs, [this] {
        {
          std::lock_guard lock(app.mu);
          wallState& s = recLocked();
          // The flag is checked again because the wall may have been drawn or left during the
          // wait. The lock has to end before the forced render, which takes it again.
          if (!s.forcePending) return;
          s.forcePending = false;
        }
        applyWallRender(true);
      });
    }
    pushWall();
    return;
  }
  if (r.changed) {
    std::string note =
        fmt::format("🧲 panel {} of {} — slice at {},{} of a {} px wall, seam {}, {}", r.a + 1,
                    r.n, r.dx, r.dy, r.width, r.seam, r.sound ? "sound here" : "muted");
    // Either side below 80% adds the hint: a cover of 0.75 reads as 75% down.
    if (r.cover < 0.8 || r.coverX < 0.8)
      note += fmt::format(
          " — the picture covers {}% across and {}% down this screen (the rest is "
          "where the neighbours' picture is; ⤢ fill closes it)",
          static_cast<int>(r.coverX * 100), static_cast<int>(r.cover * 100));
    app.rec->Note("PARTY", note);
  }
  if (r.unitNote)
    app.rec->Note("PARTY", r.allMm ? "📏 wall planned in millimetres — every panel announced its "
                                     "density"
                                   : "📏 wall planned in css px — a panel's density is unknown");
  if (r.assumed)
    app.rec->Note("WARN",
                  "🧲 wall drawn on assumed sizes — a panel never announced its screen");
  pushWallView();
  pushWall();
}

// Sends the slice the last render stored, together with the current calibration and guides, so it
// can be called without planning the wall again.
void Wall::pushWallView() {
  wire::Object m;
  {
    std::lock_guard lock(app.mu);
    const wallState& s = recLocked();
    m = {{"m", "wallView"},  {"idx", s.lastIdx},   {"n", s.view[0]},    {"dx", s.view[1]},
         {"dy", s.view[2]},  {"wallW", s.view[3]}, {"seam", s.view[4]}, {"sound", s.view[5] == 1},
         {"voff", s.cal[0]}, {"hoff", s.cal[1]},   {"scale", s.cal[2]}, {"guides", s.guides}};
  }
  app.emit(m);
}

void Wall::pushWall() {
  const std::string me = app.ownId();
  wire::Object m;
  {
    std::lock_guard lock(app.mu);
    const wallState& s = recLocked();
    const int idx = s.indexOf(me);
    wire::List ids, gx, gy, can, waiting;
    for (const std::string& id : s.ids)
      ids.emplace_back(id);
    for (int c : s.gx)
      gx.emplace_back(c);
    for (int c : s.gy)
      gy.emplace_back(c);
    // The members that could be added as panels. With no wall standing indexOf gives -1 for
    // everyone, so all members with an id except this PC are listed.
    for (const wire::Member& mem : app.members)
      if (!mem.Id.empty() && s.indexOf(mem.Id) < 0 && mem.Id != me) can.emplace_back(mem.Id);
    wire::Object dims;
    for (const auto& [id, wh] : *s.dims)
      dims[id] = wire::List{wh.first, wh.second};
    for (const std::string& id : s.ids) {
      auto d = s.dims->find(id);
      if (d == s.dims->end() || d->second.first < 1) waiting.emplace_back(id);
    }
    // The cells come straight from the record, which may hold fewer of them than panels; then the
    // page gets -1 for both.
    const bool inCell =
        idx >= 0 && idx < static_cast<int>(s.gx.size()) && idx < static_cast<int>(s.gy.size());
    m = {{"m", "wall"},
         {"on", s.on},
         {"ids", std::move(ids)},
         {"gx", std::move(gx)},
         {"gy", std::move(gy)},
         {"idx", idx},
         {"n", static_cast<int>(s.ids.size())},
         {"myGx", inCell ? s.gx[idx] : -1},
         {"myGy", inCell ? s.gy[idx] : -1},
         {"seam", s.seam},
         {"fill", s.fill},
         {"fillPct", s.fillPct},
         {"initiator", s.initiator},
         {"mine", s.on && !me.empty() && s.initiator == me},
         {"sound", s.view[5] == 1},
         {"soundIdx", s.soundIdx},
         {"cover", hundredths(s.cover)},
         {"coverX", hundredths(s.coverX)},
         {"mm", s.mmTrue},
         {"guides", s.guides},
         {"can", std::move(can)},
         {"max", kWallMaxPanels},
         {"dims", std::move(dims)},
         {"waiting", std::move(waiting)},
         {"vp", wire::Object{{"w", s.vpW},
                             {"h", s.vpH},
                             {"dpr", s.dpr},
                             {"scale", std::round(s.scale * 1000) / 1000},
                             {"annW", s.annW},
                             {"annH", s.annH},
                             {"um", s.annUm},
                             {"screenIn", s.screenIn}}}};
  }
  app.emit(m);
}

}  // namespace palimbrosa::app

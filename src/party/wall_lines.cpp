/*
 * Turns received objects into checked wall requests, layouts and screen sizes, and writes a size
 * back out as a line. A member's request takes two steps on one ask: wallAskOf fills the seam and
 * fill, then wallPanelsOf adds the panels and cells or refuses it. The caller sets ask.on itself.
 * Nothing here takes a lock or keeps state between calls.
 */
#include "party/wall_lines.h"

#include <algorithm>

#include "engine/wallcells.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

// A request's seam and fill where it gives none.
constexpr int kWallAskSeam = 24;
constexpr int kWallAskFillPct = 50;

}  // namespace

std::optional<std::vector<std::string>> wallPanelIds(const wire::Object& m) {
  const wire::List* list = wire::OptArray(&m, "ids");
  if (list == nullptr || list->size() < 2 || list->size() > kWallMaxPanels) return std::nullopt;
  std::vector<std::string> ids;
  for (size_t i = 0; i < list->size(); ++i) {
    std::string id = wire::Text(wire::ArrString(*list, static_cast<int64_t>(i), ""), 64);
    // Compared after the guard, so two ids that become equal only there also refuse the whole
    // list.
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) return std::nullopt;
    ids.push_back(std::move(id));
  }
  return ids;
}

wallAsk wallAskOf(const wire::Object& m) {
  wallAsk ask;
  // Out-of-range numbers are pulled to the nearest end, not refused: a seam of 500 becomes 200.
  ask.seam = std::clamp(wire::OptInt(&m, "seam", kWallAskSeam), 0, 200);
  ask.fill = wire::OptBool(&m, "fill", false);
  ask.fillPct = std::clamp(wire::OptInt(&m, "fillp", kWallAskFillPct), 0, 100);
  return ask;
}

bool wallPanelsOf(const wire::Object& m, wallAsk& ask) {
  std::optional<std::vector<std::string>> ids = wallPanelIds(m);
  if (!ids) return false;
  const auto n = static_cast<int64_t>(ids->size());
  auto gx = engine::ParseCells(wire::OptArray(&m, "gx"), n);
  auto gy = engine::ParseCells(wire::OptArray(&m, "gy"), n);
  // One usable list is not enough: with gx but no gy, both are dropped for the row. ask is written
  // only once nothing can fail.
  if (gx && gy) {
    if (!engine::Sane(gx, gy)) return false;
    ask.gx = std::move(*gx);
    ask.gy = std::move(*gy);
  } else {
    ask.gx = wallRow(ids->size());
    ask.gy = std::vector<int>(ids->size(), 0);
  }
  ask.ids = std::move(*ids);
  return true;
}

std::pair<std::vector<int>, std::vector<int>> wallLayoutOf(const wire::Object& m, size_t n) {
  auto gx = engine::ParseCells(wire::OptArray(&m, "gx"), static_cast<int64_t>(n));
  auto gy = engine::ParseCells(wire::OptArray(&m, "gy"), static_cast<int64_t>(n));
  // Sane has to be false when either list is missing, since both are dereferenced here.
  if (engine::Sane(gx, gy)) return {std::move(*gx), std::move(*gy)};
  return {wallRow(n), std::vector<int>(n, 0)};
}

std::vector<int> wallRolesOf(const wire::Object& m, size_t n) {
  return engine::RoCombine(wire::OptArray(&m, "ro"), wire::OptArray(&m, "rx"),
                           static_cast<int64_t>(n))
      .value_or(std::vector<int>(n, 2));
}

std::optional<wallDim> wallDimOf(const wire::Object& m) {
  wallDim d;
  d.w = wire::OptInt(&m, "w", 0);
  d.h = wire::OptInt(&m, "h", 0);
  if (d.w < 100 || d.w > 1600 || d.h < 100 || d.h > 1600) return std::nullopt;
  d.r = wire::OptInt(&m, "r", -1);
  if (d.r < 0 || d.r > 3) d.r = -1;
  d.rs = wire::OptInt(&m, "rs", -1);
  if (d.rs == 0 || d.rs == 1) {
    d.ra = wire::OptInt(&m, "ra", -1);
    // An angle of 360 with rs 1 clears both, while the size itself still stands.
    if (d.ra < 0 || d.ra > 359) d.ra = d.rs = -1;
  } else {
    d.rs = -1;
  }
  d.um = wire::OptInt(&m, "um", 0);
  if (d.um < 60 || d.um > 500) d.um = 0;
  return d;
}

wire::Object wallDimLine(std::string_view type, const wallDim& d) {
  wire::Object line{{"type", type}, {"w", d.w}, {"h", d.h}};
  // Ranges are checked again because BroadcastMdim builds its wallDim from plain arguments,
  // without wallDimOf.
  if (d.r >= 0 && d.r <= 3) line["r"] = d.r;
  if ((d.rs == 0 || d.rs == 1) && d.ra >= 0 && d.ra <= 359) {
    line["ra"] = d.ra;
    line["rs"] = d.rs;
  }
  if (d.um >= 60 && d.um <= 500) line["um"] = d.um;
  return line;
}

}  // namespace palimbrosa::party

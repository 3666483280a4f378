// The readers of the screen wall's lines, which take a peer's text, on both sides: the panels and
// cells of a wall that a member asks for ("cmd_merge", "cmd_wprep") or the host announces
// ("merge", "wprep"), and a screen's size ("cmd_mdim", "mdim") with its one writer. Each is a
// pure function of the received object, shared by the handlers and the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "party/wall_door.h"
#include "wire/value.h"

namespace palimbrosa::party {

// A wall has 2 to this many panels.
inline constexpr size_t kWallMaxPanels = 4;

// The panels under "ids": 2 to 4 ids, none empty after the guard and none twice.
std::optional<std::vector<std::string>> wallPanelIds(const wire::Object& m);

// The seam and fill of a member's request, as for every wall request.
wallAsk wallAskOf(const wire::Object& m);
// The panels and cells of a member's request into ask: a missing or unusable cell list gives
// the row, two usable ones that put two panels in one cell make the request invalid (false).
bool wallPanelsOf(const wire::Object& m, wallAsk& ask);

// The host's cells of n panels as a member reads them: a layout that is not sound (a list
// unusable, or two panels in one cell) becomes one row, so a member never refuses a wall for
// its layout.
std::pair<std::vector<int>, std::vector<int>> wallLayoutOf(const wire::Object& m, size_t n);
// One word per panel from "ro" and "rx"; 2 for every panel when ro is unusable.
std::vector<int> wallRolesOf(const wire::Object& m, size_t n);

// A screen's size: width and height in 100..1600 px, r in 0..3 (-1 none), ra in 0..359 with rs
// 0 or 1 (both -1 when either is unusable), and um, the µm of a px, in 60..500 (0 none).
struct wallDim {
  int32_t w = 0;
  int32_t h = 0;
  int32_t r = -1;
  int32_t ra = -1;
  int32_t rs = -1;
  int32_t um = 0;

  friend bool operator==(const wallDim&, const wallDim&) = default;
};
// nullopt when the width or the height is out of its range.
std::optional<wallDim> wallDimOf(const wire::Object& m);
// The line of that type ("cmd_mdim", "mdim") for a size, its unset parts left out.
wire::Object wallDimLine(std::string_view type, const wallDim& d);

}  // namespace palimbrosa::party

// The screen wall's one plan: how wide the picture is, where each panel's slice starts inside
// it and which panel keeps the sound. Every panel, phone or PC, plans for itself from the same
// announced sizes, and the slices meet only when all of them reach the same figures; so each
// step keeps the phones' arithmetic: the single-precision steps are float operations, each
// rounded on its own (the package builds without contraction or fast math), the others double;
// the phones' int sums and differences wrap at 32 bits, and a distance squared at 64.
//
// Pure functions with no state and no lock, safe on any thread. With at most 4 panels a plan
// allocates only its result's lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace palimbrosa::engine {

struct WallPlan {
  // The picture's width in the plan's unit; for PlanMm in the asking panel's announced pixels.
  int32_t WallW = 0;
  // Each panel's top-left corner from the picture's left and top edges, in that panel's unit;
  // negative where the panel starts outside the picture.
  std::vector<int32_t> Dx;
  std::vector<int32_t> Dy;
  // The panel whose cell centre lies nearest the wall's centre; the first of a tie.
  int32_t Sound = 0;
  // Each panel's picture width in its own announced pixels; only when PlanMm planned in
  // micrometres.
  std::optional<std::vector<int32_t>> WallWs;
};

// The wall from every panel's size (ws, hs), column and row cells (gx, gy) and the seam, all in
// one unit; only the first entries that all four lists have are used. Without fill the 16:9
// picture fits inside the wall; fill (fillPct clamped to 0..100) grows it towards covering the
// wall, never beyond the wall's width ÷ 0.55.
WallPlan PlanGrid(std::span<const int32_t> ws, std::span<const int32_t> hs,
                  std::span<const int32_t> gx, std::span<const int32_t> gy, int32_t seam, bool fill,
                  int32_t fillPct);

// The same plan made in micrometres, so that screens of different densities (ums: micrometres
// per announced pixel) show the picture at one physical size; the seam takes the first panel's
// density. index is the asking panel. Plans as PlanGrid in the given unit, without WallWs, when
// ums is missing or has a density below 1, index is outside the panels, or a list's length
// differs from ws's.
WallPlan PlanMm(std::span<const int32_t> ws, std::span<const int32_t> hs,
                std::span<const int32_t> gx, std::span<const int32_t> gy, int32_t seam,
                std::optional<std::span<const int32_t>> ums, int32_t index, bool fill,
                int32_t fillPct);

// The picture's height for its width in the plan's unit: 9/16 of it in single precision,
// rounded half up.
int32_t PictureH(int32_t wallW);

namespace detail {

// The planners' two roundings, half up (an exact .5 goes towards +∞), as the phones round:
// a float to int, saturated (Math.round(float)); a double to the low 32 bits of its saturated
// 64-bit rounding ((int) Math.round(double)). NaN gives 0.
int32_t R32(float x);
int32_t R64(double x);

}  // namespace detail

}  // namespace palimbrosa::engine

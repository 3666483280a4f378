#include "engine/wallplan.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory_resource>

#include "engine/wallcells.h"
#include "jrt/numbers.h"

namespace palimbrosa::engine {
namespace {

using ScratchList = std::pmr::vector<int32_t>;

// The phones' int arithmetic: sums, differences and products wrap at 32 bits, and halving cuts
// towards zero (half of -5 is -2).
int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t wrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
int32_t halfOf(int32_t x) {
  return x / 2;
}

// ex² + ey² as the phones' long: each square fits, their sum may wrap.
int64_t distanceSquared(int32_t ex, int32_t ey) {
  const auto x2 = static_cast<uint64_t>(int64_t{ex} * ex);
  const auto y2 = static_cast<uint64_t>(int64_t{ey} * ey);
  return static_cast<int64_t>(x2 + y2);
}

// The wall across one direction: its columns (or rows), each as wide (high) as its largest
// panel, laid out one after another with a seam between neighbours.
struct WallAxis {
  ScratchList cells;  // the distinct cell numbers, ascending
  ScratchList size;   // each column's width
  ScratchList at;     // where each column starts
  int32_t total = 0;  // the wall's width: the columns and the seams between them

  size_t placeOf(int32_t cell) const {
    return static_cast<size_t>(std::lower_bound(cells.begin(), cells.end(), cell) - cells.begin());
  }
};

WallAxis axisOf(std::span<const int32_t> cells, std::span<const int32_t> sizes, int32_t seam,
                std::pmr::memory_resource* scratch) {
  const std::pmr::polymorphic_allocator<int32_t> alloc(scratch);
  WallAxis axis{distinctSorted(cells, alloc), ScratchList(alloc), ScratchList(alloc)};
  const size_t count = axis.cells.size();
  axis.size.assign(count, 0);
  for (size_t k = 0; k < cells.size(); ++k) {
    int32_t& size = axis.size[axis.placeOf(cells[k])];
    size = std::max(size, sizes[k]);
  }
  axis.at.assign(count, 0);
  for (size_t c = 0; c + 1 < count; ++c)
    axis.at[c + 1] = wrapAdd(wrapAdd(axis.at[c], axis.size[c]), seam);
  int32_t sum = 0;
  for (int32_t size : axis.size)
    sum = wrapAdd(sum, size);
  axis.total = wrapAdd(sum, wrapMul(seam, static_cast<int32_t>(count) - 1));
  return axis;
}

// Room for the working lists of a wall of 4 panels; a longer list spills to the heap.
constexpr size_t kScratchBytes = 512;

}  // namespace

int32_t detail::R32(float x) {
  return jrt::RoundF(x);
}

int32_t detail::R64(double x) {
  return jrt::L2I(jrt::RoundD(x));
}

int32_t PictureH(int32_t wallW) {
  return detail::R32(static_cast<float>(wallW) * 9.0f * 0.0625f);
}

WallPlan PlanGrid(std::span<const int32_t> ws, std::span<const int32_t> hs,
                  std::span<const int32_t> gx, std::span<const int32_t> gy, int32_t seam, bool fill,
                  int32_t fillPct) {
  using detail::R32;
  const size_t n = std::min({ws.size(), hs.size(), gx.size(), gy.size()});
  std::array<std::byte, kScratchBytes> buffer;
  std::pmr::monotonic_buffer_resource scratch(buffer.data(), buffer.size());
  const WallAxis cols = axisOf(gx.first(n), ws.first(n), seam, &scratch);
  const WallAxis rows = axisOf(gy.first(n), hs.first(n), seam, &scratch);
  const int32_t wallW = cols.total;
  const int32_t wallH = rows.total;

  // The widest 16:9 picture the wall's height allows, and the picture that fits both ways.
  int32_t widest = wallW;
  if (wallH >= 1) widest = std::max(R32(static_cast<float>(wallH) * 16.0f / 9.0f), 1);
  int32_t t = std::min(wallW, widest);

  if (fill) {
    // Fill grows the picture towards covering the wall, never beyond the wall's width ÷ 0.55.
    const int32_t cap = R32(static_cast<float>(wallW) / 0.55f);
    const int32_t pct = std::clamp(fillPct, 0, 100);
    const int32_t reach = wrapSub(std::min(std::max(widest, wallW), std::max(cap, wallW)), t);
    t = wrapAdd(t, R32(static_cast<float>(pct) / 100.0f * static_cast<float>(reach)));
    t = std::max(t, 1);
  }
  const int32_t left = halfOf(wrapSub(wallW, t));
  const int32_t top = halfOf(wrapSub(wallH, PictureH(t)));

  WallPlan plan;
  plan.WallW = t;
  plan.Dx.resize(n);
  plan.Dy.resize(n);
  int64_t best = std::numeric_limits<int64_t>::max();
  for (size_t k = 0; k < n; ++k) {
    const size_t c = cols.placeOf(gx[k]);
    const size_t r = rows.placeOf(gy[k]);
    // Each panel centred in its cell, the picture centred on the wall.
    plan.Dx[k] = wrapSub(wrapAdd(halfOf(wrapSub(cols.size[c], ws[k])), cols.at[c]), left);
    plan.Dy[k] = wrapSub(wrapAdd(halfOf(wrapSub(rows.size[r], hs[k])), rows.at[r]), top);
    const int32_t ex = wrapSub(wrapAdd(halfOf(cols.size[c]), cols.at[c]), halfOf(wallW));
    const int32_t ey = wrapSub(wrapAdd(halfOf(rows.size[r]), rows.at[r]), halfOf(wallH));
    const int64_t d = distanceSquared(ex, ey);
    if (d < best) {
      best = d;
      plan.Sound = static_cast<int32_t>(k);
    }
  }
  return plan;
}

WallPlan PlanMm(std::span<const int32_t> ws, std::span<const int32_t> hs,
                std::span<const int32_t> gx, std::span<const int32_t> gy, int32_t seam,
                std::optional<std::span<const int32_t>> ums, int32_t index, bool fill,
                int32_t fillPct) {
  using detail::R64;
  const size_t n = ws.size();
  const bool known = ums && ums->size() == n && index >= 0 && static_cast<size_t>(index) < n &&
                     hs.size() == n && gx.size() == n && gy.size() == n &&
                     std::all_of(ums->begin(), ums->end(), [](int32_t um) { return um >= 1; });
  if (!known) return PlanGrid(ws, hs, gx, gy, seam, fill, fillPct);
  const std::span<const int32_t> um = *ums;

  std::array<std::byte, kScratchBytes> buffer;
  std::pmr::monotonic_buffer_resource scratch(buffer.data(), buffer.size());
  ScratchList wsMm(n, &scratch);
  ScratchList hsMm(n, &scratch);
  for (size_t i = 0; i < n; ++i) {
    wsMm[i] = R64(static_cast<double>(ws[i]) * um[i]);
    hsMm[i] = R64(static_cast<double>(hs[i]) * um[i]);
  }
  WallPlan plan =
      PlanGrid(wsMm, hsMm, gx, gy, R64(static_cast<double>(seam) * um[0]), fill, fillPct);

  // Back to each panel's own pixels.
  std::vector<int32_t>& widths = plan.WallWs.emplace(n);
  for (size_t j = 0; j < n; ++j) {
    plan.Dx[j] = R64(plan.Dx[j] / static_cast<double>(um[j]));
    plan.Dy[j] = R64(plan.Dy[j] / static_cast<double>(um[j]));
    widths[j] = std::max(R64(plan.WallW / static_cast<double>(um[j])), 1);
  }
  plan.WallW = widths[static_cast<size_t>(index)];
  return plan;
}

}  // namespace palimbrosa::engine

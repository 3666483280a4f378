// The screen wall's grid cells as the page and the party lines carry them, and the checks and
// forms every device gives a layout before it plans one. Pure functions, safe on any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wire/value.h"

namespace palimbrosa::engine {

// Exactly n cells, each an integer 0..3 (numeric text counts); none otherwise, and none for n 0
// or a missing list.
std::optional<std::vector<int>> ParseCells(const wire::List* list, int64_t n);

// A layout a wall can stand on: both lists present, of one non-zero length, every cell 0..3,
// and no two panels in one cell.
bool Sane(const std::optional<std::vector<int>>& gx, const std::optional<std::vector<int>>& gy);

// The distinct values in ascending order: the wall's columns (or rows) from its panels' cells.
// The planners pass an allocator of their own so that they allocate nothing but their result.
template <typename Alloc = std::allocator<int>>
std::vector<int, Alloc> distinctSorted(std::span<const int> list, const Alloc& alloc = Alloc()) {
  std::vector<int, Alloc> values(list.begin(), list.end(), alloc);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// Each cell replaced by its place among the distinct cells ({3, 1, 3} becomes {1, 0, 1}), so
// every device stores and compares a layout in one form. None stays none.
std::optional<std::vector<int>> Canon(const std::optional<std::vector<int>>& cells);

// One 2-bit word per panel from a wall prepare's "ro" and "rx" lists (each read as n cells):
// bit 0 is ro's low bit, bit 1 is set when rx is unusable or says 0 for the panel. None when
// ro is unusable; the readers then take 2 for every panel.
std::optional<std::vector<int>> RoCombine(const wire::List* ro, const wire::List* rx, int64_t n);

}  // namespace palimbrosa::engine

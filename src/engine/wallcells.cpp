/*
 * Reads grid cells from wire lists, checks a layout and brings it into its common form. Parsing is
 * all or nothing, and the word lists for a wall prepare are built on the same parser. The range
 * 0..3 is tested in one helper, which parsing and the layout check share.
 */
#include "engine/wallcells.h"

#include "wire/codec.h"

namespace palimbrosa::engine {
namespace {

bool isCell(int c) {
  return c >= 0 && c <= 3;
}

}  // namespace

std::optional<std::vector<int>> ParseCells(const wire::List* list, int64_t n) {
  if (!list || n <= 0 || static_cast<int64_t>(list->size()) != n) return std::nullopt;
  std::vector<int> cells;
  cells.reserve(list->size());
  for (int64_t i = 0; i < n; i++) {
    // An entry that cannot be read becomes -1, which fails the cell test and so rejects the whole
    // list.
    int32_t c = wire::ArrInt(*list, i, -1);
    if (!isCell(c)) return std::nullopt;
    cells.push_back(c);
  }
  return cells;
}

bool Sane(const std::optional<std::vector<int>>& gx, const std::optional<std::vector<int>>& gy) {
  if (!gx || !gy || gx->empty() || gx->size() != gy->size()) return false;
  const size_t n = gx->size();
  for (size_t i = 0; i < n; ++i) {
    if (!isCell((*gx)[i]) || !isCell((*gy)[i])) return false;
    // Compared with each earlier panel: gx {0, 1, 0} with gy {0, 0, 0} fails at the third, which
    // shares the first one's cell.
    for (size_t j = 0; j < i; ++j)
      if ((*gx)[j] == (*gx)[i] && (*gy)[j] == (*gy)[i]) return false;
  }
  return true;
}

std::optional<std::vector<int>> Canon(const std::optional<std::vector<int>>& cells) {
  if (!cells) return std::nullopt;
  // Gaps close and order stays, so {0, 3} and {1, 2} both become {0, 1}.
  const std::vector<int> distinct = distinctSorted(std::span<const int>(*cells));
  std::vector<int> places;
  places.reserve(cells->size());
  for (int c : *cells)
    places.push_back(
        static_cast<int>(std::lower_bound(distinct.begin(), distinct.end(), c) - distinct.begin()));
  return places;
}

std::optional<std::vector<int>> RoCombine(const wire::List* ro, const wire::List* rx, int64_t n) {
  std::optional<std::vector<int>> words = ParseCells(ro, n);
  if (!words) return std::nullopt;
  const std::optional<std::vector<int>> rxCells = ParseCells(rx, n);
  // ro {3, 0} with rx {0, 1} gives {3, 0}; without a usable rx it gives {3, 2}.
  for (size_t i = 0; i < words->size(); ++i)
    (*words)[i] = ((*words)[i] & 1) | ((!rxCells || (*rxCells)[i] == 0) ? 2 : 0);
  return words;
}

}  // namespace palimbrosa::engine

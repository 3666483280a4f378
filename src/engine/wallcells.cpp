#include "engine/wallcells.h"

#include "wire/codec.h"

namespace palimbrosa::engine {

std::optional<std::vector<int>> ParseCells(const wire::List* list, int64_t n) {
  if (!list || n <= 0 || static_cast<int64_t>(list->size()) != n) return std::nullopt;
  std::vector<int> cells;
  cells.reserve(list->size());
  for (int64_t i = 0; i < n; i++) {
    int32_t c = wire::ArrInt(*list, i, -1);
    if (c < 0 || c > 3) return std::nullopt;
    cells.push_back(c);
  }
  return cells;
}

}  // namespace palimbrosa::engine

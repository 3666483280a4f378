// The screen wall's grid cells as the page and the party lines carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "wire/value.h"

namespace palimbrosa::engine {

// Exactly n cells, each an integer 0..3 (numeric text counts); none otherwise, and none for n 0
// or a missing list.
std::optional<std::vector<int>> ParseCells(const wire::List* list, int64_t n);

}  // namespace palimbrosa::engine

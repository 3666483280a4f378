// A hostile host's line of one type whose "list" holds n entries: first, then empty objects. An
// empty object costs the host 3 bytes, so 65,526 of them fill a whole party line.
#pragma once

#include <string>
#include <string_view>

namespace palimbrosa::wire::testing {

inline constexpr int kLineOfEmpties = 65526;

inline std::string EmptiesLine(std::string_view type, std::string_view first, int n) {
  std::string line = R"({"type":")" + std::string(type) + R"(","list":[)" + std::string(first);
  line.reserve(line.size() + 3 * static_cast<size_t>(n) + 3);
  for (int i = 1; i < n; i++)
    line += ",{}";
  return line + "]}\n";
}

}  // namespace palimbrosa::wire::testing

#include "party/appversion.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace palimbrosa::party {

namespace {

// The parts of a version, or none when the text is not one. Only ASCII passes, so bytes and
// UTF-16 units count alike.
std::vector<int64_t> splitAv(std::string_view s) {
  if (s.empty() || s.size() > 12) return {};
  std::vector<int64_t> parts;
  int64_t part = 0;
  bool digits = false;
  for (char c : s) {
    if (c == '.') {
      if (!digits) return {};
      parts.push_back(part);
      part = 0;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      part = part * 10 + (c - '0');
      if (part > 1000000) return {};
      digits = true;
    } else {
      return {};
    }
  }
  if (!digits) return {};
  parts.push_back(part);
  return parts;
}

}  // namespace

bool AvAtLeast(std::string_view have, std::string_view want) {
  std::vector<int64_t> h = splitAv(have), w = splitAv(want);
  if (h.empty()) return false;
  for (size_t i = 0; i < std::max(h.size(), w.size()); i++) {
    int64_t a = i < h.size() ? h[i] : 0, b = i < w.size() ? w[i] : 0;
    if (a != b) return a > b;
  }
  return true;
}

}  // namespace palimbrosa::party

#include "games/text.h"

#include <algorithm>

#include "jrt/text.h"
#include "jrt/utf8.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

constexpr int kViewSeats = 6;

// Units a received text may not carry into a screen: controls, and the direction marks that
// would turn the text around or spill into its neighbours. U+200E (a plain mark) stays.
bool droppedFromText(char16_t u) {
  return u < 0x20 || u == 0x7F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

}  // namespace

std::string clean(std::string_view s, int n) {
  if (s.empty() || n <= 0) return {};
  // Ids and most names are printable ASCII: one unit per byte and nothing to drop, so the cut is
  // all there is to do, without building the units.
  const size_t keep = static_cast<size_t>(n);
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return std::string(s.substr(0, std::min(s.size(), keep)));
  std::u16string units = jrt::Units(s);
  size_t kept = 0;
  for (const char16_t u : units) {
    if (kept == keep) break;
    if (!droppedFromText(u)) units[kept++] = u;
  }
  if (kept > 0 && jrt::detail::IsHighSurrogate(units[kept - 1])) --kept;
  return fromUnits(std::u16string_view(units).substr(0, kept));
}

std::string fromUnits(std::u16string_view units) {
  using jrt::detail::IsHighSurrogate;
  using jrt::detail::IsLowSurrogate;
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (IsHighSurrogate(u) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      jrt::detail::AppendUTF8(out, jrt::detail::FromSurrogates(u, units[i + 1]));
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      jrt::detail::AppendUTF8(out, jrt::detail::kReplacement);
    } else {
      jrt::detail::AppendUTF8(out, u);
    }
  }
  return out;
}

std::vector<std::string> viewIDs(const wire::List* list) {
  std::vector<std::string> ids;
  if (list == nullptr) return ids;
  const int count = static_cast<int>(std::min<size_t>(list->size(), kViewSeats));
  ids.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    ids.push_back(clean(wire::ArrString(*list, i, ""), kPlayerIdUnits));
  return ids;
}

std::vector<std::string> viewNames(const wire::List* list, int n) {
  std::vector<std::string> names;
  if (n <= 0) return names;
  names.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    names.push_back(list == nullptr ? std::string("?")
                                    : clean(wire::ArrString(*list, i, "?"), kNameUnits));
  return names;
}

}  // namespace palimbrosa::games

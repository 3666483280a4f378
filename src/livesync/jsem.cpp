#include "livesync/jsem.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "jrt/utf8.h"

namespace palimbrosa::livesync {
namespace {

// Double.doubleToLongBits: every NaN folds to the one canonical NaN.
int64_t javaBits(double x) {
  if (std::isnan(x)) return 0x7ff8000000000000;
  return std::bit_cast<int64_t>(x);
}

// Double.compare(a, b) < 0.
bool javaLess(double a, double b) {
  if (a < b) return true;
  if (a > b) return false;
  return javaBits(a) < javaBits(b);
}

}  // namespace

void sortDoubles(std::span<double> v) {
  std::sort(v.begin(), v.end(), javaLess);
}

bool idLess(std::string_view a, std::string_view b) {
  const int order = jrt::Compare(a, b);
  if (order != 0) return order < 0;
  return a < b;
}

int jdigit(char32_t c) {
  if (c > 0xFFFF) return -1;
  return jrt::Digit(static_cast<char16_t>(c), 10);
}

std::string guardText(std::string_view text, int max) {
  const std::u16string units = jrt::Units(jtrim(text));
  std::u16string kept;
  const size_t cap = max > 0 ? static_cast<size_t>(max) : 0;
  kept.reserve(std::min(units.size(), cap));
  for (char16_t u : units) {
    if (kept.size() >= cap) break;
    if (u == '\n' || u == '\t') {
      kept += u' ';
    } else if (u >= 0x20) {
      kept += u;
    }
  }
  // A cut between the halves of a pair leaves a high surrogate alone at the end; nothing else
  // can leave one unpaired, since whole characters are kept or dropped.
  if (!kept.empty() && jrt::detail::IsHighSurrogate(kept.back())) kept.pop_back();
  return std::string(jtrim(jrt::FromUnits(kept)));
}

}  // namespace palimbrosa::livesync

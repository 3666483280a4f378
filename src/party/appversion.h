// The app versions that members announce in their hello, compared part by part.
#pragma once

#include <string_view>

namespace palimbrosa::party {

// Whether the dotted version have is at least want. A version is at most 12 units of digits and
// points with no empty part and no part above 1000000; a have that is not one is never enough,
// and a want that is not one is met by any valid have. Missing parts count as 0.
bool AvAtLeast(std::string_view have, std::string_view want);

}  // namespace palimbrosa::party

// The member's short forms for reading a host line's fields: a guarded text or name of a key,
// the empty text when the key cannot be read as a text.
#pragma once

#include <string>
#include <string_view>

#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party::detail {

inline std::string TextOf(const wire::Object& m, std::string_view key, int cap) {
  return wire::Text(wire::OptString(&m, key, ""), cap);
}

inline std::string NameOf(const wire::Object& m, std::string_view key, int cap) {
  return wire::Name(wire::OptString(&m, key, ""), cap);
}

}  // namespace palimbrosa::party::detail

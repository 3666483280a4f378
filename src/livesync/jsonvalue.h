// The lenient readers of one JSON value that the stored anchor and brain are read with. Each
// takes a value of a decoded object as the text held it (nullptr for a missing key), so an
// integer keeps its exact digits and a number too large for a double is known as such; JSON
// null, lists and objects are never accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wire/value.h"

namespace palimbrosa::livesync {

// true or false, or a JSON string that says so in any case ("TRUE").
std::optional<bool> optBool(const wire::Value* v);
// An integer as written when it fits 64 bits; any other number, or a JSON string read as a
// double, narrowed by the (long) cast. A number too large for a double reads as a bound.
std::optional<int64_t> optLong(const wire::Value* v);
// As optLong, but an integer keeps its low 32 bits (4294967297 reads 1), doubles narrow by the
// (int) cast, and a number too large for a double is refused.
std::optional<int64_t> optInt(const wire::Value* v);
// A number, or a JSON string read as a double; def for anything else and for a number too large
// for a double.
double optDouble(const wire::Value* v, double def);
// A JSON string's text, true or false as that word, an integer in decimal, another number as
// Double.toString prints it (refused when too large for a double).
std::optional<std::string> optString(const wire::Value* v);

// The value of key in o, or nullptr.
const wire::Value* field(const wire::Object& o, std::string_view key);

}  // namespace palimbrosa::livesync

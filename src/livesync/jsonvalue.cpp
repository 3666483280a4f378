/*
 * Reads loosely typed JSON values into C++ types, giving nullopt or the caller's default where a
 * value does not fit. The pointer from field can go straight into a reader, since each tests for
 * nullptr first. The numeric readers take Int themselves and leave other number kinds to
 * bigNumber.
 */
#include "livesync/jsonvalue.h"

#include <cmath>

#include "livesync/jsem.h"
#include "wire/codec.h"

namespace palimbrosa::livesync {
namespace {

using Kind = wire::Value::Kind;

// A number that did not fit an int64, as a double; the decoder turns a number too large for a
// double into an infinity, which no JSON text can otherwise spell.
std::optional<double> bigNumber(const wire::Value& v) {
  // Int lands in the default branch, so callers must handle it before asking here.
  switch (v.kind()) {
    case Kind::Double:
      return v.asDouble();
    case Kind::Float:
      return static_cast<double>(v.asFloat());
    case Kind::Uint:
      return static_cast<double>(v.asUint());
    default:
      return std::nullopt;
  }
}

}  // namespace

// The pointer aims into o and is good only while that entry exists.
const wire::Value* field(const wire::Object& o, std::string_view key) {
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

std::optional<bool> optBool(const wire::Value* v) {
  if (v == nullptr) return std::nullopt;
  return wire::toBool(*v);
}

std::optional<int64_t> optLong(const wire::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == Kind::Int) return v->asInt();
  if (v->kind() == Kind::Text) {
    const auto d = jparseDouble(v->text());
    if (!d) return std::nullopt;
    return d2l(*d);
  }
  // Unlike the other readers this has no isfinite test, so an infinity reaches the cast and
  // becomes a bound.
  if (const auto d = bigNumber(*v)) return d2l(*d);
  return std::nullopt;
}

std::optional<int64_t> optInt(const wire::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == Kind::Int) return jrt::L2I(v->asInt());
  // A string's double goes to the cast without the isfinite test used below: "7.9" reads 7.
  if (v->kind() == Kind::Text) {
    const auto d = jparseDouble(v->text());
    if (!d) return std::nullopt;
    return d2i(*d);
  }
  if (const auto d = bigNumber(*v); d && std::isfinite(*d)) return d2i(*d);
  return std::nullopt;
}

double optDouble(const wire::Value* v, double def) {
  if (v == nullptr) return def;
  if (v->kind() == Kind::Int) return static_cast<double>(v->asInt());
  if (v->kind() == Kind::Text) return jparseDouble(v->text()).value_or(def);
  if (const auto d = bigNumber(*v); d && std::isfinite(*d)) return *d;
  return def;
}

std::optional<std::string> optString(const wire::Value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case Kind::Text:
      return v->text();
    case Kind::Bool:
      return v->asBool() ? "true" : "false";
    case Kind::Int:
      return std::to_string(v->asInt());
    default:
      break;
  }
  // An unsigned number beyond int64 passes through a double here, so it prints in
  // Double.toString's form and not as its plain digits.
  if (const auto d = bigNumber(*v); d && std::isfinite(*d)) return jdoubleString(*d);
  return std::nullopt;
}

}  // namespace palimbrosa::livesync

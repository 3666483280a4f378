// The forgiving typed readers. A value a phone sends in any form its JSON library writes (a
// number, a number inside a text, a boolean inside a text) reads the same here as on the phone,
// so the narrowing and parsing are the phone-exact ones.
#include <utf8proc.h>
#include <charconv>
#include <cstdint>

#include "jrt/numbers.h"
#include "jrt/utf8.h"
#include "wire/codec.h"

namespace palimbrosa::wire {
namespace {

constexpr int64_t kMaxSafeInteger = int64_t{1} << 53;

// A base-10 signed 64-bit integer: an optional sign and ASCII digits only, within range.
std::optional<int64_t> ParseBase10(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-') return std::nullopt;
  }
  int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Integers the page and the phones can hold exactly are taken as written; anything else is
// read the way the phone reads a double and narrowed as it narrows one.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (const auto v = ParseBase10(s); v && *v >= -kMaxSafeInteger && *v <= kMaxSafeInteger) return v;
  const auto d = jrt::ParseDouble(s);
  if (!d) return std::nullopt;
  return jrt::D2L(*d);
}

// Does the code point fold (Unicode simple case folding) to the lower-case ASCII letter?
bool FoldsTo(char32_t cp, char letter) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp) == char32_t(letter);
  utf8proc_int32_t folded[4];
  int boundclass = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), folded, 4,
                                                     UTF8PROC_CASEFOLD, &boundclass);
  // A fold to more than one character is a full fold, not a simple one.
  return n == 1 && folded[0] == letter;
}

bool EqualFold(std::string_view s, std::string_view word) {
  size_t i = 0;
  for (char letter : word) {
    if (i >= s.size()) return false;
    const jrt::detail::Rune r = jrt::detail::DecodeRune(s, i);
    if (!FoldsTo(r.cp, letter)) return false;
    i += static_cast<size_t>(r.size);
  }
  return i == s.size();
}

const Value* Find(const Object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

const Value* At(const List& l, int64_t i) {
  if (i < 0 || static_cast<uint64_t>(i) >= l.size()) return nullptr;
  return &l[static_cast<size_t>(i)];
}

template <typename T, typename Reader>
T ReadOr(const Value* v, Reader read, T def) {
  if (v == nullptr) return def;
  auto r = read(*v);
  return r ? T(std::move(*r)) : def;
}

}  // namespace

std::optional<std::string> toString(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return std::nullopt;
    case Value::Kind::Bool:
      return v.asBool() ? "true" : "false";
    case Value::Kind::Int:
      return std::to_string(v.asInt());
    case Value::Kind::Uint:
      return std::to_string(v.asUint());
    case Value::Kind::Double:
      return jrt::DoubleString(v.asDouble());
    case Value::Kind::Float:
      return jrt::FloatString(v.asFloat());
    case Value::Kind::Text:
    case Value::Kind::NumberText:
      return v.text();
    case Value::Kind::List:
    case Value::Kind::Object:
      return EncodeValue(v);
  }
  return std::nullopt;
}

std::optional<double> toFloat(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return static_cast<double>(v.asInt());
    case Value::Kind::Uint:
      return static_cast<double>(v.asUint());
    case Value::Kind::Double:
      return v.asDouble();
    case Value::Kind::Float:
      return static_cast<double>(v.asFloat());
    case Value::Kind::Text:
    case Value::Kind::NumberText:
      return jrt::ParseDouble(v.text());
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> toInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return v.asInt();
    case Value::Kind::Uint:
      return static_cast<int64_t>(v.asUint());
    case Value::Kind::Double:
      return jrt::D2L(v.asDouble());
    case Value::Kind::Float:
      return jrt::D2L(static_cast<double>(v.asFloat()));
    case Value::Kind::Text:
    case Value::Kind::NumberText:
      return parseInt64(v.text());
    default:
      return std::nullopt;
  }
}

std::optional<int32_t> toInt(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return jrt::L2I(v.asInt());
    case Value::Kind::Uint:
      return jrt::L2I(static_cast<int64_t>(v.asUint()));
    case Value::Kind::Double:
      return jrt::D2I(v.asDouble());
    case Value::Kind::Float:
      return jrt::D2I(static_cast<double>(v.asFloat()));
    case Value::Kind::NumberText:
      // A number as written keeps its low 32 bits, like an integer; a text is clamped.
      if (const auto i = ParseBase10(v.text())) return jrt::L2I(*i);
      [[fallthrough]];
    case Value::Kind::Text: {
      const auto d = jrt::ParseDouble(v.text());
      if (!d) return std::nullopt;
      return jrt::D2I(*d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> toBool(const Value& v) {
  if (v.kind() == Value::Kind::Bool) return v.asBool();
  if (v.kind() != Value::Kind::Text) return std::nullopt;
  if (EqualFold(v.text(), "true")) return true;
  if (EqualFold(v.text(), "false")) return false;
  return std::nullopt;
}

std::string ArrString(const List& l, int64_t i, std::string_view def) {
  return ReadOr(At(l, i), toString, std::string(def));
}
int32_t ArrInt(const List& l, int64_t i, int32_t def) {
  return ReadOr(At(l, i), toInt, def);
}
int64_t ArrInt64(const List& l, int64_t i, int64_t def) {
  return ReadOr(At(l, i), toInt64, def);
}
const Object* ArrObject(const List& l, int64_t i) {
  const Value* v = At(l, i);
  return v == nullptr ? nullptr : v->ifObject();
}

bool Has(const Object* o, std::string_view key) {
  return Find(o, key) != nullptr;
}
bool IsNull(const Object* o, std::string_view key) {
  const Value* v = Find(o, key);
  return v == nullptr || v->isNull();
}
std::string OptString(const Object* o, std::string_view key, std::string_view def) {
  return ReadOr(Find(o, key), toString, std::string(def));
}
int32_t OptInt(const Object* o, std::string_view key, int32_t def) {
  return ReadOr(Find(o, key), toInt, def);
}
int64_t OptInt64(const Object* o, std::string_view key, int64_t def) {
  return ReadOr(Find(o, key), toInt64, def);
}
double OptFloat(const Object* o, std::string_view key, double def) {
  return ReadOr(Find(o, key), toFloat, def);
}
bool OptBool(const Object* o, std::string_view key, bool def) {
  return ReadOr(Find(o, key), toBool, def);
}
const Object* OptObject(const Object* o, std::string_view key) {
  const Value* v = Find(o, key);
  return v == nullptr ? nullptr : v->ifObject();
}
const List* OptArray(const Object* o, std::string_view key) {
  const Value* v = Find(o, key);
  return v == nullptr ? nullptr : v->ifList();
}

Value nullable(std::string_view s) {
  return s.empty() ? Value() : Value(s);
}

}  // namespace palimbrosa::wire

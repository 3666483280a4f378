// A decoded message: a tree of JSON values. Objects keep their keys in byte order, which is the
// order Encode writes them in. A number read from text stays its own text (a "number text") until
// the decoder normalises it, so nothing is rounded on the way in.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palimbrosa::wire {

class Value;
using List = std::vector<Value>;
// std::less<> keeps lookups by string_view; std::string orders its bytes as unsigned, so the
// map's order is the byte order Encode needs.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Double, Float, Text, NumberText, List, Object };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned u) : v_(uint64_t{u}) {}
  Value(unsigned long u) : v_(uint64_t{u}) {}
  Value(unsigned long long u) : v_(uint64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(f) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Object o) : v_(std::move(o)) {}

  // A number kept as the text it was read from.
  static Value Number(std::string text) {
    Value v;
    v.v_ = NumberText{std::move(text)};
    return v;
  }

  // Deeply nested trees are copied, compared and taken apart without recursion, so a
  // 10000-deep message cannot exhaust a small thread stack.
  Value(const Value& other);
  Value& operator=(const Value& other);
  // The moves are defined in value.cpp: inlined, GCC 12 at -O2 takes the variant's storage for
  // read before it is written and warns (-Wmaybe-uninitialized) at every push of a temporary.
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isObject() const { return kind() == Kind::Object; }
  bool isList() const { return kind() == Kind::List; }

  // Accessors: only for the matching kind.
  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  uint64_t asUint() const { return std::get<uint64_t>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  float asFloat() const { return std::get<float>(v_); }
  // The text of a Text or of a NumberText.
  const std::string& text() const;
  const List& list() const { return std::get<List>(v_); }
  List& list() { return std::get<List>(v_); }
  const Object& object() const { return std::get<Object>(v_); }
  Object& object() { return std::get<Object>(v_); }

  // Pointers for optional access: nullptr when the kind differs.
  const Object* ifObject() const { return std::get_if<Object>(&v_); }
  const List* ifList() const { return std::get_if<List>(&v_); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct NumberText {
    std::string text;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  std::variant<std::monostate, bool, int64_t, uint64_t, double, float, std::string, NumberText,
               List, Object>
      v_;
};

}  // namespace palimbrosa::wire

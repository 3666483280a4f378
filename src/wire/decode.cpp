// Decode and DecodeArray: the JSON parser's events build the value tree directly, with an
// explicit stack of open lists and objects, so neither parsing nor building recurses.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "wire/codec.h"
#include "wire/prepass.h"

namespace palimbrosa::wire {
namespace {

// Nothing we or the phones send nests more than a few levels; the bound keeps a hostile line
// from building a tree so deep that every later walk over it pays for it.
constexpr size_t kMaxDepth = 10000;

// The parser's error text without its library tag, its line and column (which count in the
// mended text) and the echo of what it last read (which may be a whole long text).
std::string ParserProblem(const std::string& what) {
  std::string_view s = what;
  if (s.rfind("[json.exception.", 0) == 0) {
    const size_t tag = s.find("] ");
    if (tag != std::string_view::npos) s.remove_prefix(tag + 2);
  }
  if (s.rfind("parse error", 0) == 0) {
    const size_t colon = s.find(": ");
    if (colon != std::string_view::npos) s.remove_prefix(colon + 2);
  }
  const size_t echo = s.find("; last read:");
  if (echo != std::string_view::npos) s = s.substr(0, echo);
  // A refused number is quoted whole, and a number can be as long as the line.
  constexpr size_t kMaxProblem = 200;
  if (s.size() > kMaxProblem) return std::string(s.substr(0, kMaxProblem)) + "...";
  return std::string(s);
}

class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(const std::vector<detail::Prepared::Overflow>& overflows)
      : overflows_(overflows) {}

  bool null() { return Add(Value()); }
  bool boolean(bool b) { return Add(Value(b)); }
  bool number_integer(json::number_integer_t i) { return Add(Number(Value(int64_t{i}))); }
  bool number_unsigned(json::number_unsigned_t u) {
    // Above the signed range the text is read as a double, which the conversion rounds exactly
    // as parsing the digits would.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Add(Number(Value(static_cast<int64_t>(u))));
    return Add(Number(Value(static_cast<double>(u))));
  }
  bool number_float(json::number_float_t d, const std::string& /*lexeme*/) {
    return Add(Number(Value(d)));
  }
  bool string(std::string& s) { return Add(Value(std::move(s))); }
  bool binary(json::binary_t& /*unused*/) { return false; }  // JSON text has no binary values
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(size_t /*unknown*/) { return Open(Value(Object{})); }
  bool end_object() { return Close(); }
  bool start_array(size_t /*unknown*/) { return Open(Value(List{})); }
  bool end_array() { return Close(); }
  bool parse_error(size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& e) {
    // The parser counts the bytes it has read, the offending one included.
    errorAt_ = position > 0 ? position - 1 : 0;
    problem_ = ParserProblem(e.what());
    return false;
  }

  Value& root() { return root_; }
  // Where the parser stopped, when it says so.
  std::optional<size_t> errorAt() const { return errorAt_; }
  const std::string& problem() const { return problem_; }

 private:
  // An overflowing number reached the parser as a stand-in; its place in the text says which.
  Value Number(Value parsed) {
    const int64_t ordinal = numbers_++;
    if (nextOverflow_ < overflows_.size() && overflows_[nextOverflow_].ordinal == ordinal) {
      const bool negative = overflows_[nextOverflow_++].negative;
      return Value(negative ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity());
    }
    return parsed;
  }

  // Places v in the innermost open list or object (or as the root) and returns where it landed.
  Value* Place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = open_.back();
    if (parent->isList()) {
      List& l = parent->list();
      l.push_back(std::move(v));
      return &l.back();
    }
    // A repeated key keeps its last value.
    auto [it, inserted] = parent->object().insert_or_assign(std::move(key_), std::move(v));
    key_.clear();
    return &it->second;
  }

  bool Add(Value v) {
    Place(std::move(v));
    return true;
  }

  bool Open(Value container) {
    if (open_.size() >= kMaxDepth) {
      problem_ = "lists and objects nested more than " + std::to_string(kMaxDepth) + " deep";
      return false;
    }
    // The parent does not change while this child is open, so the pointer stays valid.
    open_.push_back(Place(std::move(container)));
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  const std::vector<detail::Prepared::Overflow>& overflows_;
  size_t nextOverflow_ = 0;
  int64_t numbers_ = 0;
  Value root_;
  std::vector<Value*> open_;
  std::string key_;
  std::optional<size_t> errorAt_;
  std::string problem_;
};

base::Result<Value> DecodeValue(std::string_view text) {
  // A byte order mark is not white space; the parser would skip it silently.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0)
    return base::Fail("wire: bad JSON at byte 0: a byte order mark is not allowed");
  const detail::Prepared prepared = detail::Prepare(text);
  const std::string_view source = prepared.Source(text);
  TreeBuilder builder(prepared.overflows);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(source.data(), source.data() + source.size(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    return base::Fail(std::string("wire: cannot decode: ") + e.what());
  }
  if (!ok) {
    if (!builder.errorAt()) return base::Fail("wire: bad JSON: " + builder.problem());
    const size_t at = prepared.OriginalOffset(*builder.errorAt());
    return base::Fail("wire: bad JSON at byte " + std::to_string(at) + ": " + builder.problem());
  }
  return std::move(builder.root());
}

}  // namespace

base::Result<Object> Decode(std::string_view text) {
  base::Result<Value> v = DecodeValue(text);
  if (!v.ok()) return base::Fail(v.error());
  if (!v->isObject()) return base::Fail("wire: not a JSON object");
  return std::move(v->object());
}

base::Result<List> DecodeArray(std::string_view text) {
  base::Result<Value> v = DecodeValue(text);
  if (!v.ok()) return base::Fail(v.error());
  if (!v->isList()) return base::Fail("wire: not a JSON array");
  return std::move(v->list());
}

}  // namespace palimbrosa::wire

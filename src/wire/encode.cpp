// Encode, EncodeValue and Quote. The bytes are fixed: the phones and the page compare and
// re-read what we write, so the layout of every number and escape is decided here, not by a
// library. Trees are walked with an explicit stack.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "jrt/utf8.h"
#include "wire/codec.h"
#include "wire/prepass.h"

namespace palimbrosa::wire {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the bytes that are written as they are
  const auto flush = [&](size_t upto) { out.append(s.substr(run, upto - run)); };
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A bad byte reads as U+FFFD, which goes out escaped. U+2028 and U+2029 end lines in some
      // readers of JSON, so they never travel raw either.
      const jrt::detail::Rune r = jrt::detail::DecodeRune(s, i);
      if (!r.bad() && r.cp != 0x2028 && r.cp != 0x2029) {
        i += static_cast<size_t>(r.size);
        continue;
      }
      flush(i);
      AppendUnicodeEscape(out, static_cast<unsigned>(r.cp));
      i += static_cast<size_t>(r.size);
      run = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        AppendUnicodeEscape(out, c);
    }
    ++i;
    run = i;
  }
  flush(i);
  out += '"';
}

template <typename Int>
void AppendInteger(std::string& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The shortest digits that read back as the same value, laid out as JavaScript prints numbers:
// plain from 1e-6 up to 1e21, else mantissa and exponent. A float keeps its own shortest digits.
template <typename Float>
bool AppendFloat(std::string& out, Float x) {
  if (!std::isfinite(x)) return false;
  if (x == 0) {
    // The sign of a negative zero is kept so that it reads back as the same double.
    out += std::signbit(x) ? "-0" : "0";
    return true;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, r.ptr - buf);  // [-]d[.ddd]e(+|-)dd
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // the decimal point sits after n digits
  if (x < 0) out += '-';
  if (k <= n && n <= 21) {
    out += digits;
    out.append(n - k, '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, n);
    out += '.';
    out.append(digits, n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(-n, '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    AppendInteger(out, std::abs(n - 1));
  }
  return true;
}

// Writes a value that is neither a list nor an object; false when it cannot be encoded.
bool AppendScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return true;
    case Value::Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return true;
    case Value::Kind::Int:
      AppendInteger(out, v.asInt());
      return true;
    case Value::Kind::Uint:
      AppendInteger(out, v.asUint());
      return true;
    case Value::Kind::Double:
      return AppendFloat(out, v.asDouble());
    case Value::Kind::Float:
      return AppendFloat(out, v.asFloat());
    case Value::Kind::Text:
      AppendQuoted(out, v.text());
      return true;
    case Value::Kind::NumberText: {
      // A number kept as its text goes out as that text; one that is not a JSON number can
      // only travel as a text.
      const std::string& t = v.text();
      if (!t.empty() && detail::JsonNumberLength(t) == t.size()) {
        out += t;
      } else {
        AppendQuoted(out, t);
      }
      return true;
    }
    case Value::Kind::List:
    case Value::Kind::Object:
      break;
  }
  return false;
}

// A list or object whose opening bracket is written: where the walk stands in it.
struct Open {
  const List* list = nullptr;  // else obj
  const Object* obj = nullptr;
  size_t index = 0;
  Object::const_iterator it;
};

// Writes next, when there is one, and the rest of everything open on the stack; false when a
// value cannot be encoded.
bool AppendTree(std::string& out, const Value* next, std::vector<Open>& stack) {
  while (true) {
    if (next != nullptr) {
      if (const List* l = next->ifList()) {
        out += '[';
        stack.push_back({l, nullptr, 0, {}});
      } else if (const Object* o = next->ifObject()) {
        out += '{';
        stack.push_back({nullptr, o, 0, o->begin()});
      } else if (!AppendScalar(out, *next)) {
        return false;
      }
      next = nullptr;
    }
    if (stack.empty()) return true;
    Open& top = stack.back();
    if (top.list != nullptr) {
      if (top.index == top.list->size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (top.index > 0) out += ',';
      next = &(*top.list)[top.index++];
    } else {
      if (top.it == top.obj->end()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (top.it != top.obj->begin()) out += ',';
      AppendQuoted(out, top.it->first);
      out += ':';
      next = &top.it->second;
      ++top.it;
    }
  }
}

}  // namespace

std::optional<std::string> EncodeValue(const Value& v) {
  std::string out;
  std::vector<Open> stack;
  if (!AppendTree(out, &v, stack)) return std::nullopt;
  return out;
}

std::string Encode(const Object& o) {
  // Walking the map in place: wrapping it in a Value would copy the whole tree.
  std::string out = "{";
  std::vector<Open> stack{{nullptr, &o, 0, o.begin()}};
  if (!AppendTree(out, nullptr, stack)) return "{}";
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace palimbrosa::wire

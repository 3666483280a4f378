// The readers of game lines, which take a peer's text: the host's checks of a member's
// "cmd_game" (whom it names, its payload's raw text and whether that may be carried) and the
// member's reading of the host's "game".
#include <algorithm>

#include "jrt/text.h"
#include "jrt/utf8.h"
#include "party/games.h"
#include "wire/codec.h"

namespace palimbrosa::party {
namespace {

constexpr size_t kGameToRead = 12;
constexpr int kGameIdUnits = 64;
constexpr int kGameMaxDepth = 64;
constexpr int kGameMaxUnits = 12000;
constexpr int kGameFromUnits = 64;
constexpr size_t kGameNpos = std::string_view::npos;

bool gameBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t gameSkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && gameBlank(s[i]))
    ++i;
  return i;
}

// Just past the string literal that opens at i, or npos.
size_t gameStringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kGameNpos;
}

// Just past the JSON value that starts at i, or npos; containers are walked without recursion.
size_t gameValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return kGameNpos;
  if (s[i] == '"') return gameStringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = gameStringEnd(s, i);
        if (i == kGameNpos) return kGameNpos;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return kGameNpos;
  }
  size_t j = i;
  while (j < s.size() && !gameBlank(s[j]) && s[j] != ',' && s[j] != '}' && s[j] != ']')
    ++j;
  return j == i ? kGameNpos : j;
}

// The literal's text names key; a key written with escapes is read as the codec reads it.
bool gameKeyIs(std::string_view literal, std::string_view key) {
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  auto read = wire::DecodeArray("[" + std::string(literal) + "]");
  return read.ok() && !read.value().empty() && read.value()[0].kind() == wire::Value::Kind::Text &&
         read.value()[0].text() == key;
}

// Every byte that starts no valid UTF-8 sequence becomes U+FFFD.
std::string gameMendUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const jrt::detail::Rune r = jrt::detail::DecodeRune(s, i);
    if (r.bad()) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.size)));
    }
    i += static_cast<size_t>(r.size);
  }
  return out;
}

}  // namespace

std::pair<std::optional<std::vector<std::string>>, bool> gameTargets(const wire::Object& msg) {
  auto it = msg.find("to");
  if (it == msg.end()) return {std::nullopt, true};
  const wire::List* to = it->second.ifList();
  if (to == nullptr) return {std::nullopt, false};
  std::vector<std::string> ids;
  for (size_t i = 0; i < to->size() && i < kGameToRead; ++i) {
    const wire::Value& v = (*to)[i];
    if (v.kind() != wire::Value::Kind::Text) continue;
    const int units = jrt::Len(v.text());
    if (units < 1 || units > kGameIdUnits || std::find(ids.begin(), ids.end(), v.text()) != ids.end())
      continue;
    ids.push_back(v.text());
  }
  if (ids.empty()) return {std::nullopt, false};
  return {std::move(ids), true};
}

std::pair<std::string_view, bool> rawValue(std::string_view line, std::string_view key) {
  size_t i = gameSkipBlanks(line, 0);
  if (i >= line.size() || line[i] != '{') return {{}, false};
  i = gameSkipBlanks(line, i + 1);
  std::string_view found;
  bool have = false;
  if (i < line.size() && line[i] == '}') return {{}, false};
  for (;;) {
    if (i >= line.size() || line[i] != '"') return {{}, false};
    const size_t keyEnd = gameStringEnd(line, i);
    if (keyEnd == kGameNpos) return {{}, false};
    const std::string_view literal = line.substr(i, keyEnd - i);
    i = gameSkipBlanks(line, keyEnd);
    if (i >= line.size() || line[i] != ':') return {{}, false};
    i = gameSkipBlanks(line, i + 1);
    const size_t end = gameValueEnd(line, i);
    if (end == kGameNpos) return {{}, false};
    // The codec keeps the last of a repeated key, so the relay carries that one too.
    if (gameKeyIs(literal, key)) {
      found = line.substr(i, end - i);
      have = true;
    }
    i = gameSkipBlanks(line, end);
    if (i < line.size() && line[i] == ',') {
      i = gameSkipBlanks(line, i + 1);
      continue;
    }
    if (i < line.size() && line[i] == '}') break;
    return {{}, false};
  }
  return {found, have};
}

std::pair<std::string, const char*> gameText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  bool escaped = false;
  bool wide = false;  // a byte outside ASCII came
  int depth = 0;
  int deepest = 0;
  int units = 0;  // right for valid UTF-8: a lead byte counts one unit, a four-byte lead two
  for (const char ch : raw) {
    const auto b = static_cast<unsigned char>(ch);
    if (!inString && gameBlank(ch)) continue;
    out.push_back(ch);
    if (b >= 0x80) wide = true;
    if (!jrt::detail::isContinuation(b)) units += b >= 0xF0 ? 2 : 1;
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        inString = false;
      }
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '{' || ch == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (ch == '}' || ch == ']') {
      --depth;
    }
  }
  if (out.size() < 2 || out.front() != '{' || out.back() != '}' || depth != 0 || inString)
    return {std::string(), kGameNotObject};
  if (deepest > kGameMaxDepth) return {std::string(), kGameTooDeep};
  if (wide) {
    std::string mended = gameMendUtf8(out);
    if (mended != out) {
      out = std::move(mended);
      units = jrt::Len(out);
    }
  }
  if (units > kGameMaxUnits) return {std::string(), kGameTooLong};
  return {std::move(out), nullptr};
}

std::string gameRelayLine(std::string_view from, std::string_view payload) {
  std::string line = R"({"type":"game","from":)";
  line.reserve(line.size() + from.size() + payload.size() + 16);
  line += wire::Quote(from);
  line += R"(,"g":)";
  line += payload;
  line += '}';
  return line;
}

std::optional<GameLine> readGameLine(const wire::Object& m) {
  // The sender is an id, never a number read as its decimal text.
  const auto sender = m.find("from");
  if (sender == m.end() || sender->second.kind() != wire::Value::Kind::Text) return std::nullopt;
  std::string from = sender->second.text();
  const int units = jrt::Len(from);
  const wire::Object* g = wire::OptObject(&m, "g");
  if (units < 1 || units > kGameFromUnits || g == nullptr) return std::nullopt;
  return GameLine{std::move(from), g};
}

}  // namespace palimbrosa::party

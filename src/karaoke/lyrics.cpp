#include "karaoke/lyrics.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "jrt/text.h"
#include "karaoke/textparts.h"
#include "karaoke/titlematch.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::karaoke {

namespace {

// The line ends of LRC text; a carriage return alone ends no line.
const RE2& lrcBreak() {
  static const RE2 re("\\r?\\n");
  return re;
}
// One time tag: minutes, seconds and an optional fraction of one to three digits.
const RE2& lrcTag() {
  static const RE2 re("\\[(\\d{1,3}):(\\d{1,2})(?:[.:](\\d{1,3}))?\\]");
  return re;
}
// A bracketed part of any of the three kinds, with the white space before it.
const RE2& anyBrackets() {
  static const RE2 re("[ \\t\\n\\x0B\\f\\r]*[\\(\\[\\{][^\\)\\]\\}]*[\\)\\]\\}]");
  return re;
}
// "feat" or "ft" and everything after it, keeping a final line end (group 1).
const RE2& featTail() {
  static const RE2 re("(?:" + detail::asciiCI("feat") + "|" + detail::asciiCI("ft") +
                      ")\\.?[ \\t\\n\\x0B\\f\\r][^\\n\\r\\x{85}\\x{2028}\\x{2029}]*"
                      "((?:\\r\\n|[\\n\\r\\x{85}\\x{2028}\\x{2029}])?)\\z");
  return re;
}
const RE2& pipeSplit() {
  static const RE2 re("[ \\t\\n\\x0B\\f\\r]*\\|[ \\t\\n\\x0B\\f\\r]*");
  return re;
}
// A dash, en dash, em dash or colon with white space on both sides.
const RE2& dashSplit() {
  static const RE2 re("[ \\t\\n\\x0B\\f\\r]+[-\\x{2013}\\x{2014}:][ \\t\\n\\x0B\\f\\r]+");
  return re;
}
// Runs of edge characters (white space, dashes, colon, quotes) at either end of a piece; the
// tail keeps a final line end (group 1).
const RE2& junkHead() {
  static const RE2 re("^[ \\t\\n\\x0B\\f\\r\\-\\x{2013}\\x{2014}:\"'`]+");
  return re;
}
const RE2& junkTail() {
  static const RE2 re(
      "[ \\t\\n\\x0B\\f\\r\\-\\x{2013}\\x{2014}:\"'`]+"
      "((?:\\r\\n|[\\n\\r\\x{85}\\x{2028}\\x{2029}])?)\\z");
  return re;
}

const std::vector<std::string_view> kQueryDecor = {
    "official", "music",  "video",   "audio",      "hd",         "hq",
    "4k",       "lyrics", "lyric",   "visualiser", "visualizer", "remastered",
    "mv",       "full",   "version", "clip",       "officiel",   "officielle"};

constexpr int kQueryUnits = 80;

int64_t digits(re2::StringPiece d) {
  int64_t n = 0;
  for (char c : d)
    n = n * 10 + (c - '0');
  return n;
}

// A tag's time in ms; a fraction of one digit counts tenths, of two hundredths.
int64_t tagMs(const re2::StringPiece* m) {
  int64_t ms = digits(m[1]) * 60000 + digits(m[2]) * 1000;
  if (m[3].data() != nullptr) {
    static constexpr int64_t kScale[] = {0, 100, 10, 1};
    ms += digits(m[3]) * kScale[m[3].size()];
  }
  return ms;
}

}  // namespace

namespace detail {

void sortLines(Lines& lines) {
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.Ms < b.Ms; });
}

std::string clean(std::string_view piece) {
  std::string s(piece);
  RE2::Replace(&s, junkHead(), "");
  s = replaceKeep(junkTail(), s, "");
  s = replaceAll(spaceRun(), s, " ");
  return wire::Text(jrt::Trim(s), kQueryUnits);
}

}  // namespace detail

std::string Query::FreeText() const {
  return Artist.empty() ? Track : Artist + " " + Track;
}

Lines Parse(std::string_view text) {
  Lines out;
  if (text.empty()) return out;
  std::vector<int64_t> times;
  for (const std::string& line : detail::javaSplit(lrcBreak(), text, 0)) {
    if (out.size() >= kMaxLines) break;
    const re2::StringPiece whole(line);
    re2::StringPiece m[4];
    size_t at = 0;
    times.clear();
    // Tags count only while they follow each other from the line's first character.
    while (at < line.size() && lrcTag().Match(whole, at, line.size(), RE2::ANCHOR_START, m, 4)) {
      times.push_back(tagMs(m));
      at += m[0].size();
    }
    if (times.empty()) continue;
    const std::string words = wire::Text(std::string_view(line).substr(at), kLineUnits);
    for (int64_t ms : times) {
      if (out.size() >= kMaxLines) break;
      out.push_back(Line{ms, words});
    }
  }
  detail::sortLines(out);
  return out;
}

wire::List ToJSON(const Lines& lines) {
  wire::List out;
  int cost = 0;
  for (size_t i = 0; i < lines.size() && i < kMaxLines; i++) {
    cost += 24 + jrt::Len(lines[i].Text);
    if (cost > kJSONCost) break;
    out.emplace_back(wire::Object{{"t", lines[i].Ms}, {"x", lines[i].Text}});
  }
  return out;
}

Lines FromJSON(const wire::List& array) {
  Lines out;
  for (const wire::Value& v : array) {
    if (out.size() >= kMaxLines) break;
    const wire::Object* o = v.ifObject();
    if (o == nullptr) continue;
    auto t = o->find("t");
    if (t == o->end()) continue;
    std::optional<int64_t> ms = wire::toInt64(t->second);
    if (!ms || *ms < 0 || *ms > kMaxLineMs) continue;
    std::string words;
    if (auto x = o->find("x"); x != o->end()) words = wire::toString(x->second).value_or("");
    out.push_back(Line{*ms, wire::Text(words, kLineUnits)});
  }
  detail::sortLines(out);
  return out;
}

Query QueryFromTitle(std::string_view title) {
  std::string s = detail::replaceAll(anyBrackets(), title, " ");
  s = detail::removeWords(s, kQueryDecor);
  s = detail::replaceKeep(featTail(), s, " ", detail::boundary);
  s = std::string(jrt::Trim(detail::replaceAll(detail::spaceRun(), s, " ")));
  std::vector<std::string> pieces = detail::javaSplit(pipeSplit(), s, 0);
  if (pieces.size() > 1) s = pieces[0] + " - " + pieces[1];
  pieces = detail::javaSplit(dashSplit(), s, 2);
  if (pieces.size() == 2) {
    Query q{detail::clean(pieces[0]), detail::clean(pieces[1])};
    if (!q.Artist.empty() && !q.Track.empty()) return q;
  }
  return Query{"", detail::clean(s)};
}

bool Usable(const Lines& lines) {
  return lines.size() > 3 && lines.back().Ms > 1000;
}

}  // namespace palimbrosa::karaoke

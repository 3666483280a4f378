/*
 * Searches YouTube and turns the raw answer into a short list of videos, using text patterns
 * instead of a JSON or HTML parser, so the same code reads both API answers and the results page.
 * Callers go through the searchYouTube cell. SearchYouTube tries up to three requests in turn;
 * judged pairs each answer's text with an error, and parseBlocks cuts the text at a marker and
 * reads id, title, length and channel from each piece. Songs::search wraps this for the page and
 * sends the result as a message.
 */
#include "app/songs/search.h"

#include <re2/re2.h>

#include "app/app.h"
#include "app/core/proxy.h"
#include "app/core/web.h"
#include "app/songs/songs.h"
#include "jrt/text.h"
#include "jrt/utf8.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {

// Callers Load the function for each look-up instead of naming SearchYouTube, so whatever the cell
// holds at that moment is what runs.
base::Cell<SearchFunc> searchYouTube{SearchFunc(SearchYouTube)};

namespace {

using wire::Object;

constexpr int kStatusLineCap = 120;
constexpr int kQueryUnits = 200;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of four hex digits at s[i..i+4), or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; k++) {
    int d = hexValue(s[k]);
    if (d < 0) return -1;
    // For "00e9" the value goes 0, 0, 14, 233.
    v = v * 16 + d;
  }
  return v;
}

// A run of text that counts views, watchers, age or subscribers.
bool countsSomething(const std::string& s) {
  // Matches whole words only: "2 years ago" is caught, "Viewpoint" is not.
  static const RE2 words(R"((?i)\b(views?|watching|ago|subscribers?)\b)");
  return RE2::PartialMatch(s, words);
}

// True for a whole text like "3:45" or "1.5", which is a length or a count and not a title. A text
// with three parts, such as "1:02:03", does not match.
bool numberPair(const std::string& s) {
  static const RE2 pair(R"(\d+[:.]\d+)");
  return RE2::FullMatch(s, pair);
}

// Prefers the title's simpleText and otherwise takes the first text run that is not a number pair
// or a count. The patterns step over backslash pairs, so an escaped quote inside a title does not
// end it.
std::string titleOf(std::string_view block) {
  static const RE2 simple(R"re("title":\{"simpleText":"((?:[^"\\]|\\.){2,160})")re");
  static const RE2 run(R"re("text":"((?:[^"\\]|\\.){2,160})")re");
  std::string raw;
  if (RE2::PartialMatch(block, simple, &raw)) {
    std::string t(jrt::Trim(unescape(raw)));
    if (jrt::detail::CodePoints(t) >= 2) return t;
  }
  re2::StringPiece in(block.data(), block.size());
  while (RE2::FindAndConsume(&in, run, &raw)) {
    std::string t(jrt::Trim(unescape(raw)));
    if (jrt::detail::CodePoints(t) >= 2 && !numberPair(t) && !countsSomething(t)) return t;
  }
  return "";
}

// Gives seconds, or 0 when the block shows no length. The time must start within 220 characters of
// the key, so that one belonging to a later field is not picked up; 12 is the length of the quoted
// key.
int64_t durationOf(std::string_view block) {
  static const RE2 length(R"re((?s)^.{0,220}?"simpleText":"((?:\d{1,2}:)?\d{1,2}:\d{2})")re");
  const size_t at = block.find("\"lengthText\"");
  if (at == std::string_view::npos) return 0;
  std::string raw;
  if (!RE2::PartialMatch(block.substr(at + 12), length, &raw)) return 0;
  return parseDuration(raw);
}

std::string channelOf(std::string_view block) {
  static const RE2 owner(
      R"re("(?:ownerText|shortBylineText|longBylineText)":\{"runs":\[\{"text":"((?:[^"\\]|\\.){1,80})")re");
  std::string raw;
  if (!RE2::PartialMatch(block, owner, &raw)) return "";
  return wire::Text(unescape(raw), 80);
}

// A failed request gives no text, only the error. A status outside 200 to 299 gives both, and
// SearchYouTube still looks for videos in that body.
webAnswer judged(base::Result<playable::Response> got) {
  if (!got.ok()) return {"", got.error()};
  if (got->status >= 200 && got->status <= 299) return {std::move(got->body), ""};
  // The reason phrase is the site's own text: guarded before it reaches the log and the page.
  return {std::move(got->body), "youtube answered " + wire::Text(got->statusLine, kStatusLineCap)};
}

}  // namespace

Object Hit::ToJSON() const {
  Object o{{"videoId", VideoId}, {"title", Title}, {"durationSec", DurationSec}};
  if (!Channel.empty()) o["channel"] = Channel;
  return o;
}

std::string unescape(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      const jrt::detail::Rune r = jrt::detail::DecodeRune(s, i);
      out.append(s.substr(i, static_cast<size_t>(r.size)));
      i += static_cast<size_t>(r.size);
      continue;
    }
    if (i + 1 >= s.size()) {
      out += '\\';
      break;
    }
    const char c = s[i + 1];
    if (c == 'n' || c == 't') {
      out += ' ';
      i += 2;
    } else if (c == 'u') {
      if (i + 6 > s.size()) {
        out += 'u';
        i += 2;
        continue;
      }
      const int v = hex4(s, i + 2);
      if (v < 0) {
        out += '?';
        i += 2;  // the four characters are read as text
        continue;
      }
      char32_t cp = static_cast<char32_t>(v);
      i += 6;
      if (jrt::detail::IsHighSurrogate(cp) && i + 6 <= s.size() && s[i] == '\\' &&
          s[i + 1] == 'u') {
        const int low = hex4(s, i + 2);
        if (low >= 0 && jrt::detail::IsLowSurrogate(static_cast<char32_t>(low))) {
          cp = jrt::detail::FromSurrogates(cp, static_cast<char32_t>(low));
          i += 6;
        }
      }
      // A surrogate left without its partner has no valid UTF-8 form, so the replacement character
      // is written.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = jrt::detail::kReplacement;
      jrt::detail::AppendUTF8(out, cp);
    } else {
      const jrt::detail::Rune r = jrt::detail::DecodeRune(s, i + 1);
      out.append(s.substr(i + 1, static_cast<size_t>(r.size)));
      i += 1 + static_cast<size_t>(r.size);
    }
  }
  return out;
}

// Reads "h:mm:ss" from the left, multiplying by 60 at each colon: "1:02:03" goes 1, 62, 3723. An
// empty part counts as 0, and a character other than a digit or colon makes the whole result 0.
int64_t parseDuration(std::string_view text) {
  int64_t total = 0;
  size_t start = 0;
  while (true) {
    const size_t end = std::min(text.find(':', start), text.size());
    int64_t part = 0;
    for (size_t k = start; k < end; k++) {
      if (text[k] < '0' || text[k] > '9') return 0;
      if (part > 1'000'000'000) return 0;  // no real length is this long
      part = part * 10 + (text[k] - '0');
    }
    // Checked before the multiplication, so the total stays far below the int64_t limit.
    if (total > 1'000'000'000) return 0;
    total = total * 60 + part;
    if (end == text.size()) return total;
    start = end + 1;
  }
}

// Returns at most max videos, in text order and without repeats. Text before the first splitter is
// ignored, and if no block gives a video, the whole text is scanned for bare ids instead.
std::vector<Hit> parseBlocks(std::string_view text, int max, std::string_view splitter) {
  std::vector<Hit> hits;
  if (text.empty() || max <= 0) return hits;
  static const RE2 videoId(R"re("videoId":"([A-Za-z0-9_-]{11})")re");
  auto kept = [&](const std::string& id) {
    for (const Hit& h : hits)
      if (h.VideoId == id) return true;
    return false;
  };
  if (!splitter.empty()) {
    size_t at = text.find(splitter);
    while (at != std::string_view::npos && static_cast<int>(hits.size()) < max) {
      const size_t from = at + splitter.size();
      const size_t next = text.find(splitter, from);
      std::string_view piece = text.substr(from, next == std::string_view::npos ? next : next - from);
      // Moved on before the checks below, since a continue would otherwise look at the same block
      // for ever.
      at = next;
      std::string_view block = piece.substr(0, kBlockCap);
      std::string id;
      if (!RE2::PartialMatch(block, videoId, &id) || kept(id)) continue;
      Hit h;
      h.VideoId = id;
      std::string title = titleOf(block);
      h.Title = wire::Text(title.empty() ? id : title, 160);
      h.DurationSec = durationOf(block);
      h.Channel = channelOf(block);
      hits.push_back(std::move(h));
    }
  }
  if (!hits.empty()) return hits;
  re2::StringPiece in(text.data(), text.size());
  std::string id;
  while (static_cast<int>(hits.size()) < max && RE2::FindAndConsume(&in, videoId, &id)) {
    if (kept(id)) continue;
    Hit h;
    h.VideoId = id;
    // No title is known here, so the id stands in; a title equal to the id tells callers, such as
    // the rescue look-up, that it is missing.
    h.Title = id;
    hits.push_back(std::move(h));
  }
  return hits;
}

Object innerTubeContext() {
  return Object{{"context", Object{{"client", Object{{"clientName", "WEB"},
                                                      {"clientVersion", kClientVersion},
                                                      {"hl", "en"}}}}}};
}

webAnswer innerTubeAt(const playable::Client& client, const std::string& base,
                      const std::string& endpoint, const Object& body) {
  const std::string origin = Sites.Load().videoOrigin;
  playable::Request r;
  r.method = "POST";
  r.url = base + endpoint + "?prettyPrint=false";
  r.body = wire::Encode(body);
  // The client version here and the one in the body from innerTubeContext come from the same
  // constant, so they agree.
  r.headers = {{"Content-Type", "application/json"},
               {"User-Agent", kUserAgent},
               {"Accept-Language", "en-US,en;q=0.9"},
               {"Origin", origin},
               {"Referer", origin + "/"},
               {"X-YouTube-Client-Name", "1"},
               {"X-YouTube-Client-Version", kClientVersion}};
  r.maxBody = kAnswerCap;
  return judged(client.Do(r));
}

webAnswer innerTube(const std::string& endpoint, const Object& body) {
  return innerTubeAt(*lookupClient(), Sites.Load().videoApi, endpoint, body);
}

webAnswer searchHTML(const std::string& q, bool longList) {
  playable::Request r;
  r.url = Sites.Load().videoResults + "?search_query=" + playable::queryEscape(q);
  if (longList) r.url += "&sp=" + playable::queryEscape(kLongFilter);
  r.headers = {{"User-Agent", kUserAgent}, {"Accept-Language", "en-US,en;q=0.9"}};
  r.maxBody = kAnswerCap;
  return judged(lookupClient()->Do(r));
}

// Tries the API with the filter, the API without it, then the results page, and returns the first
// answer with videos. A filtered search can therefore end with unfiltered hits.
searchOutcome SearchYouTube(const std::string& q, int max, const std::string& params) {
  static constexpr std::string_view splitter = "\"videoRenderer\"";
  std::string firstError;
  auto tried = [&](const webAnswer& a) {
    // Keeps the first error only. It is returned if no attempt finds a video; an empty error with
    // no hits means the requests went through and nothing was found.
    if (firstError.empty()) firstError = a.error;
    return parseBlocks(a.text, max, splitter);
  };
  Object body = innerTubeContext();
  body["query"] = q;
  if (!params.empty()) {
    Object filtered = body;
    filtered["params"] = params;
    if (auto hits = tried(innerTube("search", filtered)); !hits.empty()) return {hits, ""};
  }
  if (auto hits = tried(innerTube("search", body)); !hits.empty()) return {hits, ""};
  if (auto hits = tried(searchHTML(q, !params.empty())); !hits.empty()) return {hits, ""};
  return {{}, firstError};
}

std::string searchRoute() {
  std::shared_ptr<winProxy> desk = DesktopProxy.Load();
  if (desk) {
    desk->load();
    if (desk->enabled) {
      const std::string shown = proxyForLog(desk->forScheme("https"));
      if (!shown.empty()) return "desktop proxy " + shown;
    }
  }
  return "direct (no desktop proxy configured)";
}

// Runs one search for the page and emits one answer, tagged with forTag. An empty query gives an
// empty list, while a search without results gives null hits, with an error beside it if the
// search failed. q echoes the text as asked, not the shortened query.
void Songs::search(const std::string& asked, bool longList, const std::string& forTag) {
  Object out{{"m", "searchResults"}, {"for", forTag}, {"q", asked}};
  const std::string q = wire::Text(asked, kQueryUnits);
  if (q.empty()) {
    out["hits"] = wire::List{};
    return app.emit(out);
  }
  const searchOutcome found = searchYouTube.Load()(q, kSearchMax, longList ? kLongFilter : "");
  if (!found.error.empty()) {
    app.rec->Note("WARN", "search could not reach YouTube (" + searchRoute() + "): " + found.error);
    out["error"] = found.error;
  } else if (found.hits.empty()) {
    app.rec->Note("UI", "search found nothing for \u201c" + q + "\u201d");
  }
  if (found.hits.empty()) {
    out["hits"] = nullptr;
  } else {
    wire::List hits;
    for (const Hit& h : found.hits) hits.emplace_back(h.ToJSON());
    out["hits"] = std::move(hits);
  }
  app.emit(out);
}

}  // namespace palimbrosa::app

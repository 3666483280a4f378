/*
 * Asks the site's "next" endpoint what follows a song and turns the answer into a short list of
 * hits, the Mix first and the related list when the Mix is empty. The answer is never decoded as a
 * whole: markers find where each entry starts, brace counting finds where it ends, and patterns
 * pull the id, title, length and channel out of that piece. The strings inside are still
 * JSON-escaped and are unescaped by UTF-16 units. A separate filter then drops heard, live and
 * endless hits, working only on the fields the parsers filled in. Nothing is kept from one call to
 * the next.
 */
#include "app/songs/radiolists.h"

#include <chrono>
#include <thread>

#include "app/songs/patterns.h"
#include "jrt/text.h"
#include "jrt/utf8.h"
#include "wire/guard.h"

namespace palimbrosa::app {

namespace {

constexpr int kListRetryMs = 800;
// How far past a badge's marker its text is looked for, in UTF-16 units.
constexpr int kBadgeWindowUnits = 600;

// The first capture of re in text, or nothing.
std::optional<std::string> first(std::string_view text, const RE2& re) {
  std::string got;
  if (!RE2::PartialMatch(text, re, &got)) return std::nullopt;
  return got;
}

bool taken(const std::vector<Hit>& hits, const std::string& id) {
  for (const Hit& h : hits)
    if (h.VideoId == id) return true;
  return false;
}

// A block title: the first named candidate of at least two units, else the first plain text
// run that names something; failing all, the best seen so far, however short.
std::string blockTitle(std::string_view block) {
  const Patterns& p = patterns();
  std::string best;
  for (const RE2* re : {&p.simpleTitle, &p.labelTitle, &p.runsTitle}) {
    if (auto raw = first(block, *re)) {
      best = ytText(*raw);
      if (jrt::Len(best) >= 2) return best;
    }
  }
  // FindAndConsume moves this view forward past each match, so the loop walks the runs in order
  // and ends with the block. Runs that are a bare number, a view count or an age are passed over,
  // as they would make a wrong title.
  re2::StringPiece in(block.data(), block.size());
  std::string raw;
  while (RE2::FindAndConsume(&in, p.textRun, &raw)) {
    std::string t = ytText(raw);
    if (jrt::Len(t) >= 2 && !RE2::FullMatch(t, p.onlyNumber) && !RE2::PartialMatch(t, p.viewsOrAge))
      return t;
  }
  return best;
}

// Where the next of the splitters starts at or after from, and its length.
std::pair<size_t, size_t> nextSplit(std::string_view text, size_t from,
                                    const std::vector<std::string_view>& splitters) {
  // npos is the largest size_t, so a splitter that is not found can never win the comparison
  // below, and a result of npos means that none is left.
  std::pair<size_t, size_t> at{std::string_view::npos, 0};
  for (std::string_view s : splitters) {
    const size_t k = text.find(s, from);
    if (k < at.first) at = {k, s.size()};
  }
  return at;
}

// The last resort: hits with an id and nothing else. Their length of 0 means unknown, so
// songCandidates takes them only when lengthFree is set.
std::vector<Hit> bareIdHits(std::string_view text, int max) {
  std::vector<Hit> hits;
  re2::StringPiece in(text.data(), text.size());
  std::string id;
  while (static_cast<int>(hits.size()) < max && RE2::FindAndConsume(&in, patterns().videoId, &id))
    if (!taken(hits, id)) hits.push_back(Hit{id, "", 0, "", false});
  return hits;
}

// A lockup's length: the first of its thumbnail badges whose text is a duration.
int64_t lockupLength(std::string_view object) {
  const Patterns& p = patterns();
  static constexpr std::string_view marker = "\"thumbnailBadgeViewModel\":{";
  for (size_t at = object.find(marker); at != std::string_view::npos;
       at = object.find(marker, at + marker.size())) {
    const size_t from = at + marker.size();
    const size_t to = unitsAhead(object, from, kBadgeWindowUnits);
    auto text = first(object.substr(from, to - from), p.badgeText);
    // A badge with other words than a length does not end the search; the next badge is tried.
    if (text && RE2::FullMatch(*text, p.badgeLength)) return parseDuration(*text);
  }
  return 0;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

void sleepPause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The related list is asked for only when the site did answer but its Mix held nothing. With no
// answer at all the search ends here, so a dead connection does not cost a second round of
// request, wait and retry.
hitList autoDjLists(const SitePost& post, const std::string& seed, const RetryPause& pause) {
  auto [mix, ok] = ytMixVia(post, seed, kMixMax, pause);
  if (!mix.empty()) return {std::move(mix), kFromMix, true};
  if (!ok) return {{}, kFromMix, false};
  auto [related, relatedOk] = ytRelatedVia(post, seed, kRelatedMax, pause);
  return {std::move(related), kFromRelated, relatedOk};
}

std::pair<std::vector<Hit>, bool> ytMixVia(const SitePost& post, const std::string& id, int max,
                                           const RetryPause& pause) {
  // A malformed id sends no request and counts as an empty answer, not as a failure.
  if (!wire::OkYtId(id)) return {{}, true};
  auto [text, ok] = ytNextVia(post, id, "RD" + id, pause);
  return {parseMixHits(text, id, max), ok};
}

std::pair<std::vector<Hit>, bool> ytRelatedVia(const SitePost& post, const std::string& id, int max,
                                               const RetryPause& pause) {
  if (!wire::OkYtId(id)) return {{}, true};
  auto [text, ok] = ytNextVia(post, id, "", pause);
  return {parseRelatedHits(text, max), ok};
}

// Asks at most twice, 800 ms apart. An error that came with text and is no 5xx is not retried: it
// gives an empty text with ok true, so autoDjLists still goes on from the Mix to watch-next. Two
// tries that both bring no text give ok false.
std::pair<std::string, bool> ytNextVia(const SitePost& post, const std::string& videoId,
                                       const std::string& playlistId, const RetryPause& pause) {
  wire::Object body = innerTubeContext();
  body["videoId"] = videoId;
  if (!playlistId.empty()) body["playlistId"] = playlistId;
  webAnswer a = post("next", body);
  if (a.error.empty()) return {std::move(a.text), true};
  // Only a lost connection or a fault on the site's side may go away by asking again.
  if (a.text.empty() || contains(a.error, "youtube answered 5")) {
    pause(kListRetryMs);
    a = post("next", body);
    if (a.error.empty()) return {std::move(a.text), true};
  }
  return {"", !a.text.empty()};
}

std::vector<Hit> parseMixHits(std::string_view text, const std::string& seed, int max) {
  // The seed is usually the list's first entry, so one more is read than is kept.
  std::vector<Hit> read = ytBlocks(text, max + 1, {"\"playlistPanelVideoRenderer\":{"}, false);
  // With max 25, 26 entries are read: if the seed is among them 25 remain, and if it is not, the
  // size check drops the last one.
  std::vector<Hit> hits;
  for (Hit& h : read)
    if (h.VideoId != seed && static_cast<int>(hits.size()) < max) hits.push_back(std::move(h));
  return hits;
}

// The layouts are tried from the newer to the older, each only when the one before gave nothing,
// so one list never mixes two of them. Only the last try may fall back to bare ids.
std::vector<Hit> parseRelatedHits(std::string_view text, int max) {
  std::vector<Hit> hits = ytLockups(text, max);
  if (hits.empty()) hits = ytBlocks(text, max, {"\"endScreenVideoRenderer\":{"}, false);
  if (hits.empty())
    hits = ytBlocks(text, max, {"\"compactVideoRenderer\"", "\"videoRenderer\""}, true);
  return hits;
}

std::vector<Hit> ytBlocks(std::string_view text, int max,
                          const std::vector<std::string_view>& splitters, bool bareIds) {
  std::vector<Hit> hits;
  if (text.empty() || max <= 0) return hits;
  const Patterns& p = patterns();
  auto at = nextSplit(text, 0, splitters);
  while (at.first != std::string_view::npos && static_cast<int>(hits.size()) < max) {
    const size_t from = at.first + at.second;
    // The next splitter is found before anything can skip this block, so a continue always moves
    // on. It also bounds this piece, which keeps a block with no closing brace from reading into
    // its neighbour.
    at = nextSplit(text, from, splitters);
    const std::string_view piece =
        text.substr(from, at.first == std::string_view::npos ? at.first : at.first - from);
    // A splitter that ends in ":{" leaves the piece inside its object, while one that ends at the
    // name leaves ":{" in front; cutObject takes both.
    const std::string block = jrt::Truncate(cutObject(piece), kListBlockUnits);
    auto id = first(block, p.videoId);
    if (!id || taken(hits, *id)) continue;
    Hit h;
    h.VideoId = *id;
    h.Title = blockTitle(block);
    if (auto length = first(block, p.lengthText)) h.DurationSec = parseDuration(*length);
    if (auto channel = first(block, p.channel)) h.Channel = wire::Text(ytUnescape(*channel), 80);
    h.Live = liveBlock(block);
    hits.push_back(std::move(h));
  }
  if (hits.empty() && bareIds) return bareIdHits(text, max);
  return hits;
}

// Reads the lockup view models, each cut to its own object. Unlike ytBlocks, which marks a live
// block and keeps it, this drops live entries, shorts and members-only videos at once, so they do
// not use up places under max.
std::vector<Hit> ytLockups(std::string_view text, int max) {
  static constexpr std::string_view marker = "\"lockupViewModel\":{";
  const Patterns& p = patterns();
  std::vector<Hit> hits;
  size_t from = 0;
  while (static_cast<int>(hits.size()) < max) {
    const size_t at = text.find(marker, from);
    if (at == std::string_view::npos) break;
    const size_t open = at + marker.size() - 1;
    // The object with its leading ":{", so that cutObject counts the brace itself.
    const std::string_view object = cutObject(text.substr(open - 1)).substr(1);
    // The search goes on behind the whole object, so a lockup nested in another is not read on its
    // own; the minimum of 1 keeps the loop moving.
    from = open + std::max<size_t>(object.size(), 1);
    if (first(object, p.contentType).value_or("") != "LOCKUP_CONTENT_TYPE_VIDEO") continue;
    auto id = first(object, p.contentId);
    if (!id || taken(hits, *id)) continue;
    if (contains(object, "THUMBNAIL_OVERLAY_BADGE_STYLE_LIVE") ||
        contains(object, "\"reelWatchEndpoint\"") || contains(object, "/shorts/") ||
        contains(object, "BADGE_MEMBERS_ONLY"))
      continue;
    Hit h;
    h.VideoId = *id;
    if (auto title = first(object, p.lockupTitle)) h.Title = ytText(*title);
    h.DurationSec = lockupLength(object);
    if (auto channel = first(object, p.lockupChannel))
      h.Channel = wire::Text(ytUnescape(*channel), 80);
    hits.push_back(std::move(h));
  }
  return hits;
}

// Works in one of two modes. With lengths, it keeps hits from shortest to longest, both ends
// included: for 70 to 720, a song of 70 s stays and one of 69 s goes. With lengthFree, it takes
// only hits of unknown length (0) and judges them by title, placing those that look like many
// songs behind the rest. Otherwise the site's order is kept.
std::vector<Hit> songCandidates(const std::vector<Hit>& hits, const std::string& seed,
                                const heardSet& heard, int64_t shortest, int64_t longest,
                                bool lengthFree) {
  std::vector<Hit> kept, many;
  for (const Hit& h : hits) {
    if (h.VideoId.empty() || h.VideoId == seed || heard.contains(h.VideoId) || h.Live) continue;
    if (!lengthFree) {
      if (h.DurationSec >= shortest && h.DurationSec <= longest) kept.push_back(h);
      continue;
    }
    if (h.DurationSec != 0 || looksEndless(h.Title)) continue;
    (looksLikeMany(h.Title) ? many : kept).push_back(h);
  }
  kept.insert(kept.end(), many.begin(), many.end());
  return kept;
}

bool looksEndless(const std::string& title) {
  if (title.empty()) return false;
  const Patterns& p = patterns();
  std::string t = plainTitle(title);
  // Rewrites the matched music-video wording so that its "music" cannot trip the endless pattern
  // below.
  RE2::GlobalReplace(&t, p.musicVideo, "musiq\\1");
  return RE2::PartialMatch(t, p.endless);
}

bool looksLikeMany(const std::string& title) {
  return !title.empty() && RE2::PartialMatch(title, patterns().many);
}

std::string plainTitle(const std::string& title) {
  const Patterns& p = patterns();
  std::string out;
  const re2::StringPiece in(title);
  size_t done = 0;
  // Bracketed parts in order: packaging becomes one blank, anything else stays as it is.
  re2::StringPiece groups[2];
  // Copying resumes at done and the search at pos. They differ only after an empty match, where
  // pos steps one further so the loop ends, while the stepped-over character is still copied
  // later.
  size_t pos = 0;
  while (pos <= title.size() &&
         p.bracketed.Match(in, pos, title.size(), RE2::UNANCHORED, groups, 2)) {
    const size_t start = static_cast<size_t>(groups[0].data() - title.data());
    const size_t end = start + groups[0].size();
    out.append(title, done, start - done);
    // A bracket that also carries a stream mark is kept, because looksEndless needs to see it.
    const bool packaging =
        RE2::PartialMatch(groups[1], p.packaging) && !RE2::PartialMatch(groups[1], p.streamMark);
    if (packaging)
      out += ' ';
    else
      out.append(groups[0].data(), groups[0].size());
    done = end;
    pos = end > start ? end : end + 1;
  }
  out.append(title, done, std::string::npos);
  // Strips at most three packaging endings, one per round, and stops at the first round that finds
  // none.
  for (int i = 0; i < 3; i++)
    if (!RE2::Replace(&out, p.packagingTail, "")) break;
  return out;
}

// Accepts a sign, as Java does, so the four units "-001" give -1, which ytUnescape narrows to the
// unit FFFF.
std::optional<int32_t> javaParseHex(std::u16string_view units) {
  if (units.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (units[0] == u'+' || units[0] == u'-') {
    negative = units[0] == u'-';
    i = 1;
    if (units.size() == 1) return std::nullopt;
  }
  int64_t v = 0;
  for (; i < units.size(); i++) {
    const int d = jrt::Digit(units[i], 16);
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
    // Stops v long before it can overflow, yet lets 80000000 through, which is valid only with a
    // minus; the range check at the end refuses it without one.
    if (v > int64_t{0x80000000}) return std::nullopt;
  }
  v = negative ? -v : v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::string ytUnescape(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  const std::u16string u = jrt::Units(text);
  std::u16string out;
  out.reserve(u.size());
  for (size_t i = 0; i < u.size(); i++) {
    if (u[i] != u'\\' || i + 1 == u.size()) {
      out += u[i];
      continue;
    }
    const char16_t c = u[++i];
    if (c == u'n' || c == u't') {
      out += u' ';
    } else if (c == u'u') {
      if (u.size() - (i + 1) < 4) {
        out += u'u';
        continue;
      }
      if (auto v = javaParseHex(std::u16string_view(u).substr(i + 1, 4))) {
        out += static_cast<char16_t>(*v);
        i += 4;
      } else {
        out += u'?';  // the four units follow as plain text
      }
    } else {
      out += c;
    }
  }
  return jrt::FromUnits(out);
}

std::string ytText(std::string_view text) {
  return std::string(jrt::Trim(ytUnescape(text)));
}

// Starts at depth 1 when the piece begins inside its object and at 0 when it begins with ":{".
// Braces within strings do not count: the piece "a":"}"},x is cut to "a":"}"}.
std::string_view cutObject(std::string_view piece) {
  size_t i = 0;
  int depth = 1;
  if (piece.starts_with(":{")) {
    i = 1;
    depth = 0;
  }
  bool inString = false;
  for (; i < piece.size(); i++) {
    const char c = piece[i];
    if (inString) {
      // The escaped character is skipped, so an escaped quote does not end the string.
      if (c == '\\')
        i++;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{') {
      depth++;
    } else if (c == '}' && --depth == 0) {
      return piece.substr(0, i + 1);
    }
  }
  return piece;
}

// Announced streams and premieres count as live too, since they cannot be played through as a song
// now.
bool liveBlock(std::string_view block) {
  return contains(block, "BADGE_STYLE_TYPE_LIVE_NOW") || contains(block, "\"style\":\"LIVE\"") ||
         contains(block, "\"style\":\"UPCOMING\"") || contains(block, "\"upcomingEventData\"");
}

size_t unitsAhead(std::string_view text, size_t from, int n) {
  size_t i = std::min(from, text.size());
  while (n > 0 && i < text.size()) {
    const jrt::detail::Rune r = jrt::detail::DecodeRune(text, i);
    // A character of two units is never split: with one unit left it is still passed whole.
    n -= r.cp > 0xFFFF ? 2 : 1;
    i += static_cast<size_t>(r.size);
  }
  return i;
}

}  // namespace palimbrosa::app

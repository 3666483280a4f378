/*
 * Builds the search texts for a song's karaoke versions and for its recordings, and ranks the
 * results that come back. Ranked and SongRanked both pass their candidates to rank, which filters
 * them by id, has Score or SongScore rate the others and keeps the ratings above 3. Both scorers
 * compare titles as word sets and look for fixed phrases in the lower-cased text; Score only adds
 * and subtracts, while SongScore also turns candidates away outright. Nothing is kept between
 * calls but constant lists and patterns compiled on first use.
 */
#include "karaoke/titlematch.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "jrt/text.h"
#include "karaoke/textparts.h"

namespace palimbrosa::karaoke {

using detail::has;
using detail::replaceAll;
using detail::spaceRun;
using detail::words;
using detail::WordSet;
using List = std::vector<std::string_view>;

namespace {

// The patterns, compiled once; RE2 matches leftmost-first like the phones' engine.
const RE2& roundSquare() {
  // The match runs to the first closing bracket of either kind, so "(a (b) c)" loses "(a (b)" and
  // keeps " c)". A bracket that is never closed stays, as do curly ones.
  static const RE2 re("[ \\t\\n\\x0B\\f\\r]*[\\(\\[][^\\)\\]]*[\\)\\]]");
  return re;
}
const RE2& pipeTail() {
  static const RE2 re(
      "[ \\t\\n\\x0B\\f\\r]*\\|[^\\n\\r\\x{85}\\x{2028}\\x{2029}]*"
      "((?:\\r\\n|[\\n\\r\\x{85}\\x{2028}\\x{2029}])?)\\z");
  return re;
}
const RE2& pipeOnly() {
  static const RE2 re("\\|");
  return re;
}
const RE2& notWordChar() {
  static const RE2 re("[^\\p{L}\\p{M}\\p{N}]");
  return re;
}

const List kSearchDecor = {"official", "video", "audio", "hd",        "4k",
                           "lyrics",   "lyric", "remastered", "mv"};
const List kBareDecor = {"official", "video", "audio", "hd", "4k", "lyrics", "lyric",
                         "remastered", "mv", "full song"};
const List kKaraokeMarkers = {"karaoke", "instrumental", "backing track", "sing along",
                              "singalong"};
const List kNotKaraoke = {"lyrics video", "lyric video", "cover",   "live",       "reaction",
                          "tutorial",     "how to sing", "vocal only", "acapella", "a cappella",
                          "remix",        "sped up",     "slowed"};
const List kKaraokeChannels = {"stingray karaoke", "atomic karaoke",   "karaokeonvevo",
                               "zoom karaoke",     "sing2piano",       "karaoke version",
                               "easy karaoke",     "mega karaoke",     "lucky voice",
                               "karaoke academy",  "karaoke sing sing", "popup karaoke",
                               "piano karaoke",    "acousticlub",      "acoustic lounge",
                               "musisi karaoke",   "vocal star"};
const List kShunnedChannels = {"sing king", "karafun"};
const List kKeyShift = {"female key", "male key", "lower key", "higher key", "-1",        "-2",
                        "-3",         "+1",       "+2",        "+3",         "half step", "semitone"};
const List kOtherKinds = {"karaoke",  "instrumental", "backing track", "cover",      "reaction",
                          "remix",    "sped up",      "slowed",        "nightcore",  "8d",
                          "1 hour",   "10 hours",     "hour loop",     "loop",       "tutorial",
                          "lesson",   "chords",       "mashup",        "bass boosted", "reverb",
                          "type beat", "reacts",      "parody",        "tiktok version"};
const List kVersionWords = {"live", "acoustic", "extended", "piano version", "radio edit",
                            "unplugged", "demo"};
const List kLyricsWords = {"lyrics", "lyric"};
const List kAudioWords = {"official audio", "audio", "visualizer", "visualiser"};

std::string lowerUS(std::string_view s) { return detail::lowerUS(std::string(s)); }

std::string blankTrim(std::string_view s) { return std::string(jrt::Trim(s)); }

// A plain substring test, so "live" is found in "alive" too; hasAny is the whole-word form.
bool containsAny(std::string_view text, const List& list) {
  for (std::string_view e : list)
    if (text.find(e) != std::string_view::npos) return true;
  return false;
}

bool inTitleOrChannel(std::string_view title, std::string_view channel, const List& list) {
  for (std::string_view e : list)
    if (channel.find(e) != std::string_view::npos || title.find(e) != std::string_view::npos)
      return true;
  return false;
}

bool hasAny(std::string_view text, const List& list) {
  for (std::string_view e : list)
    if (has(text, e)) return true;
  return false;
}

int shared(const WordSet& a, const WordSet& b) {
  int n = 0;
  for (const std::string& w : a) n += static_cast<int>(b.count(w));
  return n;
}

// The candidates that score above 3, best first, ties in search order; the song's own id, ids
// seen before and the excluded ones are not scored.
template <typename ScoreFn>
std::vector<Candidate> rank(std::string_view songVideoId, const std::vector<Candidate>& candidates,
                            const std::set<std::string>* exclude, ScoreFn score) {
  // These pointers, and the views in seen, refer to the caller's candidates, which must stay
  // unchanged until the copies are made below.
  std::vector<std::pair<int, const Candidate*>> kept;
  std::unordered_set<std::string_view> seen;
  for (const Candidate& c : candidates) {
    if (c.VideoId.empty()) continue;
    if (!songVideoId.empty() && c.VideoId == songVideoId) continue;
    // The first candidate with an id decides for it: a later duplicate is not scored, even when
    // the first one rated too low.
    if (!seen.insert(c.VideoId).second) continue;
    if (exclude && exclude->count(c.VideoId)) continue;
    int s = score(c);
    if (s > 3) kept.emplace_back(s, &c);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Candidate> out;
  out.reserve(kept.size());
  for (const auto& k : kept) out.push_back(*k.second);
  return out;
}

}  // namespace

namespace detail {

std::string stripDecor(std::string_view title) {
  std::string s = replaceAll(roundSquare(), title, " ");
  s = removeWords(s, kSearchDecor);
  // Everything from the first pipe on goes, further pipes included. A line end kept by pipeTail
  // becomes a blank in the next step.
  s = replaceKeep(pipeTail(), s, "");
  s = replaceAll(spaceRun(), s, " ");
  return blankTrim(s);
}

std::string songBare(std::string_view text) {
  std::string s = replaceAll(roundSquare(), text, " ");
  s = removeWords(s, kBareDecor);
  s = replaceAll(spaceRun(), s, " ");
  return blankTrim(s);
}

std::string songCore(std::string_view title) {
  std::vector<std::string> pieces = javaSplit(pipeOnly(), title, 0);
  // A title of nothing but pipes leaves no pieces at all.
  if (pieces.empty()) return "";
  std::string core = songBare(pieces[0]);
  // One word is too little to tell a song by, so "Hello | Adele | Live" gives "Hello Adele";
  // pieces after the second are not used.
  if (pieces.size() >= 2 && words(core).size() < 2) return songBare(pieces[0] + " " + pieces[1]);
  return core;
}

}  // namespace detail

bool LooksKaraoke(std::string_view title) { return containsAny(lowerUS(title), kKaraokeMarkers); }

std::string SearchQuery(std::string_view title) {
  std::string core = detail::stripDecor(title);
  return core.empty() ? "karaoke" : core + " karaoke";
}

// For "Adele - Hello" of 300 s, "Adele - Hello (Karaoke Version)" of 295 s gets 3 for the marker,
// 2 because "karaoke version" is also in the channel list, 2 for the length and 2 for the shared
// words: 9, if the channel adds nothing.
int Score(std::string_view songTitle, int64_t songSec, std::string_view title,
          std::string_view channel, int64_t sec) {
  const std::string t = lowerUS(title), ch = lowerUS(channel);
  int s = 0;
  if (containsAny(t, kKaraokeMarkers)) s += 3;
  if (containsAny(t, kNotKaraoke)) s -= 4;
  if (inTitleOrChannel(t, ch, kKaraokeChannels)) s += 2;
  if (inTitleOrChannel(t, ch, kShunnedChannels)) s -= 3;
  if (songSec > 0 && sec > 0) {
    double r = static_cast<double>(sec) / static_cast<double>(songSec);
    // For a song of 200 s, 176 to 224 s gains 2, below 130 or above 270 s loses 3, and the lengths
    // between change nothing.
    if (r >= 0.88 && r <= 1.12) s += 2;
    else if (r < 0.65 || r > 1.35) s -= 3;
  }
  const WordSet song = words(songTitle);
  int n = shared(song, words(title));
  s += std::min(n, 4);
  if (!song.empty() && n == 0) s -= 5;
  if (containsAny(t, kKeyShift)) s -= 2;
  return s;
}

std::vector<Candidate> Ranked(std::string_view songVideoId, std::string_view songTitle,
                              int64_t songSec, const std::vector<Candidate>& candidates) {
  return rank(songVideoId, candidates, nullptr, [&](const Candidate& c) {
    return Score(songTitle, songSec, c.Title, c.Channel, c.DurationSec);
  });
}

std::string SongQuery(std::string_view title) {
  std::string core = detail::songCore(title);
  return jrt::Len(core) < 2 ? "" : core;
}

// For "Adele - Hello" of 300 s, "Adele - Hello (Official Audio)" of 296 s on "Adele - Topic" gets
// 4 for all words, 3 for the length, 1 for the audio word and 1 for the channel: 9.
int SongScore(std::string_view songTitle, int64_t songSec, std::string_view title,
              std::string_view channel, int64_t sec) {
  const std::string ls = lowerUS(songTitle), lt = lowerUS(title);
  WordSet W = words(detail::songCore(songTitle));
  // "(Hello World)" has an empty core once its brackets are gone, so the full title supplies the
  // words.
  if (W.empty()) W = words(songTitle);
  if (W.empty()) return kNotTheSong;
  const bool lengths = songSec > 0 && sec > 0;
  const double r = lengths ? static_cast<double>(sec) / static_cast<double>(songSec) : 0;
  // A single word proves little, so both lengths must be known and within a tenth of each other.
  if (W.size() == 1 && !(lengths && r >= 0.9 && r <= 1.1)) return kNotTheSong;
  const WordSet C = words(title);
  const int n = shared(W, C);
  // At least three quarters of the song's words must be shared: with two or three words all of
  // them, with four words three.
  if (3 * static_cast<int>(W.size()) > 4 * n) return kNotTheSong;
  int s = n == static_cast<int>(W.size()) ? 4 : 2;
  // The test works both ways: a remix is refused for a plain song, and a plain recording for a
  // song whose own title says remix.
  for (std::string_view e : kOtherKinds)
    if (has(lt, e) != has(ls, e)) return kNotTheSong;
  for (std::string_view e : kVersionWords) {
    if (has(lt, e) != has(ls, e)) {
      s -= 3;
      break;
    }
  }
  if (lengths) {
    if (r < 0.65 || r > 1.5) return kNotTheSong;
    // For a song of 200 s, 180 to 220 s gains 3, otherwise 160 to 250 s gains 1, and what is left
    // between 130 and 300 s loses 2.
    if (r >= 0.9 && r <= 1.1) s += 3;
    else if (r >= 0.8 && r <= 1.25) s += 1;
    else s -= 2;
  }
  if (hasAny(lt, kLyricsWords)) s += 2;
  else if (hasAny(lt, kAudioWords)) s += 1;
  // Blanks and punctuation go, so "Adele - Topic" becomes "adeletopic"; the song's words lose
  // their apostrophes below to fit this form.
  const std::string c = replaceAll(notWordChar(), lowerUS(channel), "");
  if (!c.empty()) {
    int m = 0;
    for (const std::string& w : W) {
      if (jrt::Len(w) < 3) continue;
      std::string bare = replaceAll(notWordChar(), w, "");
      if (c.find(bare) != std::string::npos) m++;
    }
    auto endsWith = [&](std::string_view tail) {
      return c.size() >= tail.size() && c.compare(c.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (m > 0 && (endsWith("topic") || endsWith("vevo") || m >= 2)) s += 1;
  }
  // Stop words such as "official" and "video" were already left out by words(), so they do not
  // count as foreign.
  int foreign = 0;
  for (const std::string& w : C) foreign += W.count(w) ? 0 : 1;
  if (foreign >= 6) s -= 2;
  return s;
}

std::vector<Candidate> SongRanked(std::string_view songVideoId, std::string_view songTitle,
                                  int64_t songSec, const std::vector<Candidate>& candidates,
                                  const std::set<std::string>& exclude) {
  return rank(songVideoId, candidates, &exclude, [&](const Candidate& c) {
    return SongScore(songTitle, songSec, c.Title, c.Channel, c.DurationSec);
  });
}

// The result 0 means unknown, and the scorers then skip their length bands. An entry with the
// right id but no length is passed over for a later one.
int64_t SongRefSeconds(const std::vector<Candidate>& candidates, std::string_view videoId) {
  if (videoId.empty()) return 0;
  for (const Candidate& c : candidates)
    if (c.VideoId == videoId && c.DurationSec > 0) return c.DurationSec;
  return 0;
}

}  // namespace palimbrosa::karaoke

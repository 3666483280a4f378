// Title matching on video-site search results, the same way on every device: whether a result is
// the karaoke version of a song (SearchQuery, Score, Ranked, LooksKaraoke), and whether it is
// another upload of the same song (SongQuery, SongScore, SongRanked, SongRefSeconds). Pure: every
// function may run on any task at the same time; the patterns and word lists are read-only.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace palimbrosa::karaoke {

// One search result.
struct Candidate {
  std::string VideoId;
  std::string Title;
  std::string Channel;       // may be empty
  int64_t DurationSec = 0;   // 0 or less: unknown
};

// Not the same song (SongScore).
inline constexpr int kNotTheSong = -1000;

bool LooksKaraoke(std::string_view title);
// The search text for the song's karaoke version.
std::string SearchQuery(std::string_view title);
int Score(std::string_view songTitle, int64_t songSec, std::string_view title,
          std::string_view channel, int64_t sec);
// The karaoke versions among the candidates that score above 3, best first (ties in search
// order); the song's own id and repeated ids are never scored.
std::vector<Candidate> Ranked(std::string_view songVideoId, std::string_view songTitle,
                              int64_t songSec, const std::vector<Candidate>& candidates);

// The core words of a title, for searching other uploads of the song; empty when fewer than two
// UTF-16 units remain.
std::string SongQuery(std::string_view title);
int SongScore(std::string_view songTitle, int64_t songSec, std::string_view title,
              std::string_view channel, int64_t sec);
// Other uploads of the same song, as Ranked, also skipping the excluded ids.
std::vector<Candidate> SongRanked(std::string_view songVideoId, std::string_view songTitle,
                                  int64_t songSec, const std::vector<Candidate>& candidates,
                                  const std::set<std::string>& exclude);
// The length of the song's own upload among the candidates: the first with the id and a length
// above 0; 0 when none.
int64_t SongRefSeconds(const std::vector<Candidate>& candidates, std::string_view videoId);

namespace detail {

using WordSet = std::set<std::string>;
WordSet words(std::string_view text);
std::string stripDecor(std::string_view title);
std::string songCore(std::string_view title);
std::string songBare(std::string_view text);
// Whole-word occurrence: the code points around it are not letters or digits of the BMP.
bool has(std::string_view text, std::string_view word);
// text split by pattern the way the phones split, limit 0 (trailing empty pieces dropped).
std::vector<std::string> splitBy(std::string_view pattern, std::string_view text, int limit);
// Each listed whole word (ASCII case-blind) turned into one blank.
std::string removeWords(std::string_view text, const std::vector<std::string_view>& list);

}  // namespace detail

}  // namespace palimbrosa::karaoke

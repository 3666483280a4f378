// The text helpers and title matching's text steps against the Java platform the phones run:
// the word boundary, whole-word removal and a transcription of the title steps with
// java.util.regex (java/KaraokeOracle.java). Java's answers are kept as fixtures, one short
// digest per input, which every run checks; a JDK of 19 or later (whose \b counts only ASCII
// word characters), when one is installed, is also asked live. With KARAOKE_ORACLE_WRITE=1 the
// live answers are written back as the fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../jrt/java_oracle.h"
#include "jrt/text.h"
#include "jrt/utf8.h"
#include "karaoke/lyrics.h"
#include "karaoke/textparts.h"
#include "karaoke/titlematch.h"

namespace palimbrosa::karaoke {
namespace text_java_test {

using jrt::testing::Hex;
using jrt::testing::JavaOracle;
namespace fs = std::filesystem;

// The java launcher of an installed JDK of 19 or later, or "".
std::string modernJava() {
  std::vector<fs::path> homes;
  // The homes are tried in order, so a JAVA_HOME that qualifies wins over anything found under
  // /usr/lib/jvm.
  if (const char* home = std::getenv("JAVA_HOME")) homes.emplace_back(home);
  std::error_code ec;
  // With the error code passed in, a missing /usr/lib/jvm gives an empty range instead of an
  // exception, and the search goes on with JAVA_HOME alone.
  for (const auto& entry : fs::directory_iterator("/usr/lib/jvm", ec))
    homes.push_back(entry.path());
  for (const fs::path& home : homes) {
    // A home without a release file yields no lines here and is passed over.
    std::ifstream release(home / "release");
    for (std::string line; std::getline(release, line);) {
      if (line.rfind("JAVA_VERSION=\"", 0) != 0) continue;
      // The offset 14 skips JAVA_VERSION=" and atoi stops at the first character that is no digit:
      // "21.0.2" gives 21, while the old form "1.8.0" gives 1 and is refused.
      const int major = std::atoi(line.c_str() + 14);
      if (major >= 19 && fs::exists(home / "bin" / "java")) return (home / "bin" / "java").string();
    }
  }
  return "";
}

JavaOracle* liveOracle() {
  // Both statics are set once per process, so the search runs once and the tests share one oracle.
  // The oracle is constructed only after a launcher has been found.
  static const std::string java = modernJava();
  if (java.empty()) return nullptr;
  static JavaOracle oracle(java, std::string(REPO_ROOT) + "/tests/karaoke/java/KaraokeOracle.java");
  return &oracle;
}

// Each byte is xored in before the multiply, the FNV-1a order. The loop variable is unsigned so
// that bytes above 0x7F are not sign-extended. Passing an earlier result as h continues that hash
// over more text.
uint64_t fnv(std::string_view s, uint64_t h = 0xcbf29ce484222325ULL) {
  for (unsigned char c : s)
    h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// A digest of 12 hexadecimal digits: short enough to keep thousands of answers small.
std::string digest(std::string_view answer) {
  // Sixteen digits and the closing null. The zero padding in the format guarantees that the first
  // 12 characters are always digits, even for a small hash.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fnv(answer)));
  return std::string(buf, 12);
}

// Texts cross to Java and come back as the hex of their UTF-16 units, so both sides are compared
// unit by unit. Answers join several of these with blanks, and sortedWords splits on those blanks
// again.
std::string units(std::string_view text) {
  return Hex(jrt::Units(text));
}

// One family of inputs: the requests for Java and our own answers in Java's form.
struct Family {
  std::string fixture;  // file name under fixtures/
  // The three lists run in parallel: index i in each belongs to the same input, and line i after
  // the fixture's header holds the digest of Java's answer to it. Every test must push to all
  // three once per input.
  std::vector<std::string> requests;
  std::vector<std::string> ours;
  std::vector<std::string> shown;  // each input, as a person reads it
  // Java's answer in the form ours take; the identity unless set.
  std::string (*canonical)(const std::string&) = nullptr;
};

std::string fixturePath(const Family& f) {
  return std::string(TEST_SOURCE_DIR) + "/fixtures/" + f.fixture;
}

// Ties a fixture to the exact requests, in order. The newline after each request keeps the
// boundaries in the hash, so "ab", "c" and "a", "bc" differ. The running hash is then put through
// digest as decimal text to get the short form.
std::string inputsDigest(const Family& f) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::string& r : f.requests)
    h = fnv(r + "\n", h);
  return digest(std::to_string(h));
}

// Takes answers already in canonical form. The inputs digest must stay the last thing on the
// header line, after a blank, because check matches it at the line's end.
void writeFixture(const Family& f, const std::vector<std::string>& java) {
  std::ofstream out(fixturePath(f));
  out << "# digests of Java's answers, one an input; inputs " << inputsDigest(f) << "\n";
  for (const std::string& a : java)
    out << digest(a) << "\n";
}

// Our answers against the committed fixture, and against a live JDK when there is one.
void check(const Family& f) {
  // A missing file leaves the header and the list empty, which ends in the failure about other
  // inputs further down rather than in a skipped check.
  std::ifstream in(fixturePath(f));
  std::string header;
  std::getline(in, header);
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);)
    kept.push_back(line);
  // The header shows that the fixture was made for these requests; the count catches a file that
  // was cut short or has extra lines. The equal count also makes it valid to index kept by input
  // below.
  const bool fixtureFits = header.ends_with(" " + inputsDigest(f)) && kept.size() == f.ours.size();

  if (JavaOracle* oracle = liveOracle()) {
    // A short answer list means the exchange with Java failed, so the assertion ends the check
    // here before any index is used.
    std::vector<std::string> java = oracle->Ask(f.requests);
    ASSERT_EQ(java.size(), f.requests.size()) << oracle->error();
    // This must come before both the writing and the comparing, since the fixture holds digests of
    // the canonical form and our answers are in that form already.
    if (f.canonical != nullptr)
      for (std::string& a : java)
        a = f.canonical(a);
    // Java's answers are written even where ours differ from them. The old contents were read
    // above, so a run that replaces an unfitting fixture still fails at the assertion below; the
    // next run reads the new file.
    if (std::getenv("KARAOKE_ORACLE_WRITE") != nullptr) writeFixture(f, java);
    int wrong = 0;
    // Reporting stops after 20 differences, so one broken rule does not flood the log with
    // thousands of inputs.
    for (size_t i = 0; i < java.size() && wrong < 20; i++) {
      if (f.ours[i] == java[i]) continue;
      wrong++;
      ADD_FAILURE() << "input " << f.shown[i] << "\n  ours " << f.ours[i] << "\n  Java " << java[i];
    }
    if (fixtureFits) {
      for (size_t i = 0; i < java.size(); i++)
        EXPECT_EQ(digest(java[i]), kept[i]) << "the fixture disagrees with Java on " << f.shown[i];
    }
  } else {
    std::printf("no JDK of 19 or later found: checking %s against its fixture only\n",
                f.fixture.c_str());
  }
  // Placed after the live comparison, so differences from Java are reported even when the fixture
  // does not fit.
  ASSERT_TRUE(fixtureFits) << fixturePath(f) << " was made for other inputs: rerun this test "
                           << "with KARAOKE_ORACLE_WRITE=1 where a JDK of 19 or later is installed";
  int wrong = 0;
  for (size_t i = 0; i < kept.size() && wrong < 20; i++) {
    if (digest(f.ours[i]) == kept[i]) continue;
    wrong++;
    ADD_FAILURE() << "Java answered otherwise (by " << f.fixture << ") for input " << f.shown[i]
                  << "\n  ours " << f.ours[i];
  }
}

// GoogleTest's printer quotes the text and escapes control characters and malformed bytes, which
// keeps them visible in a failure message.
std::string shown(const std::string& text) {
  return ::testing::PrintToString(text);
}

// Pieces of texts around word edges: ASCII words, accented letters, marks after letters, digits,
// blanks and other marks, letters above U+FFFF, and bytes that are not UTF-8.
std::string edgeText(std::mt19937_64& rng) {
  // No piece begins with a UTF-8 continuation byte, so the lone "\xc3" and "\xe2\x82" stay
  // incomplete whatever piece follows them.
  static constexpr const char* kPieces[] = {"ab",
                                            "Z",
                                            "_",
                                            "7",
                                            " ",
                                            "-",
                                            "\u00e9",
                                            "e\u0301",
                                            "\u0301",
                                            "\u0301\u0300",
                                            "\u20dd",
                                            "\u0903",
                                            "\u00e9\u0301",
                                            "5\u0301",
                                            " \u0301",
                                            "\U0001D400",
                                            "\U0001D400\u0301",
                                            "\U00010400",
                                            "\U0001F600",
                                            "\xff",
                                            "\xc3",
                                            "\xe2\x82",
                                            "\u03a3",
                                            "\u0661",
                                            "\t",
                                            ".",
                                            "\u00a0"};
  std::string s;
  // From 0 to 7 pieces, so the empty text occurs too. The generator is used with a plain remainder
  // because its sequence is fixed by the standard, while the library's distributions may differ
  // between implementations and would change the inputs under the fixture.
  for (int n = static_cast<int>(rng() % 8); n > 0; --n)
    s += kPieces[rng() % std::size(kPieces)];
  return s;
}

TEST(JavaKaraoke, WordBoundary) {
  // The seed, the piece tables and the order of draws together define the inputs. Changing one of
  // them calls for a new fixture.
  std::mt19937_64 rng(81131);
  Family f{"java_boundary.txt"};
  for (int i = 0; i < 3000; i++) {
    const std::string text = edgeText(rng);
    f.requests.push_back("bound " + units(text));
    f.shown.push_back(shown(text));
    // One digit per UTF-16 index: at each code point's start and at the end; "-" inside a pair.
    std::string bits;
    // The test for the end comes after the digit is added, so the position past the last character
    // is asked as well and an empty text gives one digit.
    for (size_t at = 0;;) {
      bits += detail::boundary(text, at) ? '1' : '0';
      if (at >= text.size()) break;
      const jrt::detail::Rune r = jrt::detail::DecodeRune(text, at);
      // Such a character fills two UTF-16 indexes but is one step here. The dash takes the second
      // index, so a text of just U+1D400 gives three characters: a digit, "-" and the end's digit.
      if (r.cp > 0xFFFF) bits += '-';
      at += static_cast<size_t>(r.size);
    }
    f.ours.push_back(bits);
  }
  check(f);
}

// The decoration words in mixed case, parts of them, and the edges that decide a whole word.
std::string decorText(std::mt19937_64& rng) {
  static constexpr const char* kWords[] = {
      "official", "music", "video",      "audio",      "hd",         "hq",         "4k",
      "lyrics",   "lyric", "visualiser", "visualizer", "remastered", "mv",         "full",
      "version",  "clip",  "officiel",   "officielle", "full song",  "officially", "mvp"};
  static constexpr const char* kEdges[] = {
      " ",       "  ",         "-",      "_", "x", "9",      "\u00e9",
      "e\u0301", "\u0301",     "(",      ")", "|", "\u212a", "\u0130",
      "\u0131",  "\U0001D400", "\u00c4", "'", ".", "\n",     ""};
  std::string s;
  for (int n = 1 + static_cast<int>(rng() % 5); n > 0; --n) {
    std::string w = kWords[rng() % std::size(kWords)];
    // The draw stands before the letter test, so every character uses one, digits and blanks
    // included. Swapping the conditions would shift all later draws and change the inputs.
    for (char& c : w)
      if (rng() % 3 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The empty edge lets two words run together, as "hd" and "mv" into "hdmv", where neither is a
    // whole word any more.
    s += kEdges[rng() % std::size(kEdges)] + w;
  }
  return s + kEdges[rng() % std::size(kEdges)];
}

TEST(JavaKaraoke, WholeWordRemoval) {
  // A request carries only the text, so the Java side must hold the same three word lists and
  // answer for them in the same order: query, search, then search with "full song".
  static const std::vector<std::string_view> kQuery = {
      "official", "music",  "video",   "audio",      "hd",         "hq",
      "4k",       "lyrics", "lyric",   "visualiser", "visualizer", "remastered",
      "mv",       "full",   "version", "clip",       "officiel",   "officielle"};
  static const std::vector<std::string_view> kSearch = {
      "official", "video", "audio", "hd", "4k", "lyrics", "lyric", "remastered", "mv"};
  std::vector<std::string_view> bare = kSearch;
  bare.push_back("full song");
  std::mt19937_64 rng(81132);
  Family f{"java_removewords.txt"};
  for (int i = 0; i < 3000; i++) {
    const std::string text = decorText(rng);
    f.requests.push_back("words " + units(text));
    f.shown.push_back(shown(text));
    f.ours.push_back(units(detail::removeWords(text, kQuery)) + " " +
                     units(detail::removeWords(text, kSearch)) + " " +
                     units(detail::removeWords(text, bare)));
  }
  check(f);
}

// Titles as they come: artists and songs (some Greek, some accented), decoration in brackets
// and as bare words, pipes, dashes and colons with and without blanks, featuring tails, quotes,
// and line ends of every kind.
std::string titleText(std::mt19937_64& rng) {
  // Some names have unusual case rules: capital sigma lowers differently at a word's end, and
  // U+0130 and U+00DF can change length when their case is changed. Loft, Soft, Left and Gift end
  // in the letters of the "ft" mark without being one.
  static constexpr const char* kNames[] = {"Artist",
                                           "Song",
                                           "Blue Morning",
                                           "Caf\u00e9 Noir",
                                           "\u039f\u0394\u039f\u03a3",
                                           "\u03a3\u0391\u03a3 \u039c\u0391\u03a3",
                                           "Don't Stop",
                                           "A",
                                           "X",
                                           "Beyonc\u00e9",
                                           "Ni\u00f1o",
                                           "\u00c9T\u00c9",
                                           "\U0001D400 Math",
                                           "Loft",
                                           "Soft",
                                           "Left",
                                           "Rock 'n' Roll",
                                           "The Band",
                                           "4 Seasons",
                                           "\u0130stanbul",
                                           "Stra\u00dfe",
                                           "Gift"};
  static constexpr const char* kDecor[] = {"(Official Video)",
                                           "[HD]",
                                           "{Live}",
                                           "(Lyrics)",
                                           "[Official Music Video]",
                                           "(Remix",
                                           "Official",
                                           "MUSIC VIDEO",
                                           "lyric",
                                           "4K",
                                           "hq",
                                           "Visualizer",
                                           "Remastered",
                                           "MV",
                                           "Full Song",
                                           "Officielle",
                                           "Clip",
                                           "(feat. Guest)",
                                           "[4K Remaster]",
                                           "Karaoke",
                                           "(Audio)"};
  static constexpr const char* kJoins[] = {
      " - ", " \u2013 ", " \u2014 ", " : ",  ": ",     " -",   "- ",          " | ", "|",
      " ||", " ft. ",    " feat. ",  " FT ", " Feat.", " ft.", " featuring ", " & ", ", ",
      " x ", " ",        "  ",       "\t",   " \"",    "\" ",  " '",          "` ",  " \u00b7 "};
  // The empty ending is listed three times to make it likelier: 3 in 13 titles get nothing added.
  static constexpr const char* kEnds[] = {"",       "",  "",   "\r", "\n",   "\r\n", "\u2028",
                                          "\u0085", " ", " -", "\"", "\n\n", " |"};
  std::string s;
  for (int n = 1 + static_cast<int>(rng() % 5); n > 0; --n) {
    // Half the rounds add a name, a quarter a decoration and a quarter nothing. In the empty case
    // two joins meet, which gives runs such as " - " followed by "|".
    switch (rng() % 4) {
      case 0:
      case 1:
        s += kNames[rng() % std::size(kNames)];
        break;
      case 2:
        s += kDecor[rng() % std::size(kDecor)];
        break;
      default:
        break;
    }
    s += kJoins[rng() % std::size(kJoins)];
  }
  // A name is always added here, so no title is empty or made of joins alone.
  s += kNames[rng() % std::size(kNames)];
  if (rng() % 3 == 0) s += std::string(" ") + kDecor[rng() % std::size(kDecor)];
  return s + kEnds[rng() % std::size(kEnds)];
}

// The title's answer with its word set in one order.
std::string sortedWords(const std::string& answer) {
  std::vector<std::string> fields;
  std::stringstream in(answer);
  for (std::string field; std::getline(in, field, ' ');)
    fields.push_back(field);
  // getline gives no last field when the answer ends in a blank. Adding the empty one keeps the
  // field count right and restores that blank when the fields are joined again.
  if (answer.ends_with(' ')) fields.push_back("");
  // The first five fields are artist, track, stripDecor, songBare and songCore, whose places
  // matter. Only the words after them are sorted. The size test also keeps begin() + 5 inside the
  // list.
  if (fields.size() > 5) std::sort(fields.begin() + 5, fields.end());
  std::string out;
  for (size_t i = 0; i < fields.size(); i++)
    out += (i ? " " : "") + fields[i];
  return out;
}

TEST(JavaKaraoke, TitleSteps) {
  std::mt19937_64 rng(81133);
  Family f{"java_titles.txt"};
  // The words are compared as a set, so Java's answer and ours both go through the same sort and a
  // different iteration order is no failure.
  f.canonical = sortedWords;
  for (int i = 0; i < 5000; i++) {
    const std::string title = titleText(rng);
    f.requests.push_back("title " + units(title));
    f.shown.push_back(shown(title));
    const Query q = QueryFromTitle(title);
    // Exactly five fields must come before the words, in the order Java answers; adding or
    // dropping one means changing the 5 in sortedWords too.
    std::string ours = units(q.Artist) + " " + units(q.Track) + " " +
                       units(detail::stripDecor(title)) + " " + units(detail::songBare(title)) +
                       " " + units(detail::songCore(title));
    for (const std::string& w : detail::words(title))
      ours += " " + units(w);
    f.ours.push_back(sortedWords(ours));
  }
  check(f);
}

}  // namespace text_java_test
}  // namespace palimbrosa::karaoke

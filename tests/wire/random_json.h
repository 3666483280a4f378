// Random message trees for the fuzz runs of the record readers and the party line: every kind of
// value the readers meet, with the records' own keys and the numbers and texts at their limits.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "wire/value.h"

namespace palimbrosa::wire::testing {

// One seeded generator feeds every draw, so the same seed and the same order of calls give the
// same trees, and a failing run can be repeated. Draws go through Below, a plain remainder, rather
// than a library distribution, whose results may differ between standard libraries. Adding or
// reordering a draw changes everything that follows it.
class RandomJson {
 public:
  explicit RandomJson(uint32_t seed) : rng_(seed) {}

  // An object with some of the records' keys (and now and then a stranger) at random values.
  Object RecordLike(int depth = 2) {
    Object o;
    // Up to 11 draws, not 11 keys: a key drawn twice keeps only its later value, and zero draws
    // can leave the object empty.
    const int n = Below(12);
    for (int i = 0; i < n; ++i)
      o[Key()] = AnyValue(depth);
    // Often a valid type and kind, so that the stage call reader gets past its first checks.
    if (Below(3) == 0) o["type"] = Pick<const char*>({"kstage", "state", "react", "karaoke"});
    if (Below(3) == 0) o["k"] = Pick<const char*>({"in", "out", "up"});
    return o;
  }

  // Depth bounds the recursion. At depth 0 the draw is 0 to 6, which gives scalars only; lists and
  // objects need 7 or 8 and hand a smaller depth down. A new nested kind must lower the depth too,
  // or a tree might never end.
  Value AnyValue(int depth) {
    switch (Below(depth > 0 ? 9 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return Below(2) == 0;
      case 2:
        return Int();
      case 3:
        return Double();
      case 4:
      case 5:
        return Text();
      case 6:
        // Number spellings that a reader may stumble over: a hex form, NaN and padded digits are
        // not JSON numbers, and 9223372036854775808 is one past the largest int64.
        return Value::Number(Pick<const char*>(
            {"12", "1e3", "-0", "0x10", "9223372036854775808", "1.5", "NaN", " 7 "}));
      case 7: {
        // Now and then a list longer than the records' caps, of flat elements only, so that
        // a tree stays small.
        const bool longList = Below(6) == 0;
        // A long list draws 0 to 79 entries, so it can still come out short, and a short one has
        // at most 4.
        const int n = longList ? Below(80) : Below(5);
        // Inner depth 0 still allows objects in a long list, but their values are then all
        // scalars.
        const int inner = longList ? 0 : depth - 1;
        List l;
        for (int i = 0; i < n; ++i)
          l.push_back(Below(3) == 0 ? Value(RecordLike(inner)) : AnyValue(inner));
        return l;
      }
      default:
        // Only 8 gets here, and 8 is drawn only while depth is above 0, so the depth passed on is
        // never negative.
        return RecordLike(depth - 1);
    }
  }

  int64_t Int() {
    // Values on both sides of the integer widths. For example, 2^32 + 1 becomes 1 when cut to 32
    // bits, and 2^53 + 1 has no exact double.
    static const int64_t kEdges[] = {0,
                                     1,
                                     -1,
                                     2,
                                     3,
                                     4,
                                     5,
                                     192,
                                     255,
                                     256,
                                     1000,
                                     4000,
                                     5000,
                                     83886080,
                                     83886081,
                                     std::numeric_limits<int32_t>::max(),
                                     int64_t{1} << 31,
                                     (int64_t{1} << 32) + 1,
                                     (int64_t{1} << 53) + 1,
                                     std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max()};
    if (Below(2) == 0) return kEdges[Below(std::size(kEdges))];
    // The draw is 0 to 2^32 - 1, so the result spans the int32 range: 0 gives -2147483648 and the
    // largest draw gives 2147483647. Widening before the subtraction keeps it signed.
    return static_cast<int64_t>(rng_()) - (1LL << 31);
  }

  double Double() {
    // Infinity and NaN have no JSON number form, and 1e300 is far outside int64.
    return Pick<double>({0.5, -0.0, 3.0, 1e300, -1e300, 2.5e-7, 1e21, 999.9,
                         std::numeric_limits<double>::infinity(), std::nan("")});
  }

  std::string Text() {
    // Some entries are deliberately not valid UTF-8, such as a sequence cut after two of its three
    // bytes, so callers must not assume the text is well formed.
    static const char* const kTexts[] = {"",
                                         "1",
                                         "true",
                                         "TRUE",
                                         "false",
                                         "in",
                                         "out",
                                         "kstage",
                                         "yt",
                                         "file",
                                         "abcDEF123-_",
                                         "zyxWVU987_-",
                                         "abcDEF123-",
                                         "u:abc",
                                         "sc:https%3A%2F%2Fx",
                                         "10.0.0.1",
                                         "192.168.1.20",
                                         "8.8.8.8",
                                         "010.0.0.1",
                                         "127.0.0.1.",
                                         "6.65.1",
                                         "6.65.1-beta",
                                         "\t\r\n",
                                         " a \t b ",
                                         "\xf0\x9f\x98\x80",
                                         "\xe2\x80\x8b",
                                         "\xef\xbb\xbf",
                                         "\xff\xfe",
                                         "\xe2\x82",
                                         "a\xcc\x81\xcc\x81",
                                         "\xf0\x9f\x8f\xb4\xf3\xa0\x81\xa7\xf3\xa0\x81\xa2\xf3\xa0"
                                         "\x81\xb3\xf3\xa0\x81\xa3\xf3\xa0\x81\xb4\xf3\xa0\x81\xbf",
                                         "\xe2\x80\x8d\xe2\x80\x8d",
                                         "<&>",
                                         "\"quoted\\\"",
                                         "\x01\x7f\xc2\x85"};
    std::string s = kTexts[Below(std::size(kTexts))];
    // Length is counted in bytes and grows by whole units, so the text can end a little past n. An
    // empty unit would never grow it, hence the "y".
    if (Below(8) == 0) {
      // A long text around the caps of the records.
      const int n = Pick<int>({23, 24, 25, 40, 41, 63, 64, 65, 159, 160, 161, 400, 2000});
      std::string unit = Below(2) == 0 ? "x" : kTexts[Below(std::size(kTexts))];
      while (static_cast<int>(s.size()) < n)
        s += unit.empty() ? "y" : unit;
    }
    // This late append can carry a text that sat exactly at a cap over it.
    if (Below(6) == 0) s += kTexts[Below(std::size(kTexts))];
    return s;
  }

  std::string Key() {
    static const char* const kKeys[] = {
        "type",    "source",  "videoId", "title",    "fileId",     "fileSize", "srvIp",
        "srvPort", "playing", "posMs",   "anchorMs", "seq",        "kv",       "kp",
        "qid",     "addedBy", "by",      "at",       "voters",     "id",       "name",
        "isHost",  "isDj",    "ip",      "dev",      "wl",         "out",      "rs",
        "nr",      "av",      "on",      "singer",   "singerName", "denied",   "requests",
        "vof",     "vid",     "vt",      "lk",       "pd",         "pda",      "kw",
        "lyrics",  "fade",    "sp",      "spAt",     "spr",        "k",        "sq",
        "n",       "end",     "say",     "sw",       "c",          "list",     "stranger",
        ""};
    // Keys of different records share one list, so a single object mixes their fields, and the
    // empty key turns up too.
    return kKeys[Below(std::size(kKeys))];
  }

  // Random bytes, skewed towards line breaks and JSON punctuation.
  std::string Bytes(size_t n) {
    static const char kSkew[] = "\n\r{}[]\":,\\ 0123456789truefalsnl";
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // The - 1 leaves out the literal's closing NUL; a NUL can still come from the random half.
      out.push_back(Below(2) == 0 ? static_cast<char>(rng_() & 0xff)
                                  : kSkew[Below(sizeof kSkew - 1)]);
    }
    return out;
  }

  // The text with a few bytes flipped, dropped or repeated.
  std::string Mutate(std::string s) {
    const int edits = 1 + Below(4);
    // A cut at position 0 empties the text, and the remaining edits must then stop, as there is no
    // byte left to index.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = Below(static_cast<int>(s.size()));
      switch (Below(4)) {
        case 0:
          s[at] = static_cast<char>(rng_() & 0xff);
          break;
        case 1:
          s.erase(at, 1);
          break;
        case 2:
          s.insert(at, 1, s[at]);
          break;
        default:
          // Cuts off everything from the chosen byte on, like a line that broke off midway.
          s.resize(at);
          break;
      }
    }
    return s;
  }

  // Gives 0 to n - 1. For n = 0 it returns 0 to avoid a remainder by zero, but that is no valid
  // index, so callers that index need a non-empty range.
  int Below(size_t n) { return n == 0 ? 0 : static_cast<int>(rng_() % n); }

  template <typename T>
  T Pick(std::initializer_list<T> options) {
    // The list must not be empty, since index 0 would then be read past its end. The option is
    // returned by value, so it does not depend on the temporary list.
    return *(options.begin() + Below(options.size()));
  }

 private:
  std::mt19937 rng_;
};

}  // namespace palimbrosa::wire::testing

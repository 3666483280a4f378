// Long random runs over the codec: texts a peer could send (mutated real lines, random bytes)
// and trees the program could build. Bounded to finish in seconds under the sanitizers.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../mutate.h"
#include "jrt/utf8.h"
#include "read_everything.h"
#include "wire/codec.h"

namespace palimbrosa::wire {
namespace codec_fuzz_test {

const char* const kSeeds[] = {
    R"({"anchorMs":1718100000123,"fileId":null,"fileSize":0,"playing":true,"posMs":61500,"seq":42,"source":"yt","srvIp":null,"srvPort":0,"title":"Caf\u00e9 del Mar \u2014 live","type":"state","videoId":"dQw4w9WgXcQ"})",
    R"({"items":[{"addedBy":"Ana","at":3,"by":"pc-00112233aabbccdd","qid":"q1w2e3r4t5y6","source":"yt","title":"Song <1> & more","videoId":"sc:abc","voters":["m1","m2"]}],"type":"queue"})",
    R"({"type":"hello","v":44,"id":"pc-0123456789abcdef","name":"Kitchen \ud83c\udfb5","flags":1,"rate":0.75,"lat":-12.5e-3,"big":18446744073709551616,"neg":-0,"f":1E400})",
    R"([1,2.5,-3e-7,"x",[],{},[[{"a":[null,true,false]}]]])",
    R"({"m":"play","n":"TRUE","v":"12.0f","w":" 7 ","x":"NaN","y":"-Infinity","z":"0x10"})",
    "{\"bad\":\"\xff\xfe\xed\xa0\x80\xe2\x82\",\"s\":\"\\ud800\\udc00\\udbff\",\"ls\":"
    "\"\xe2\x80\xa8\"}",
};

// Fragments that break or shift the structure when they land in a seed: lone brackets, half
// escapes, single surrogates, and numbers just past a limit such as 9223372036854775808, which is
// 2^63.
const char* const kPieces[] = {"{",
                               "}",
                               "[",
                               "]",
                               ",",
                               ":",
                               "\"",
                               "\\",
                               "\\u",
                               "d800",
                               "\\udc00",
                               "1e999",
                               "-",
                               "0",
                               "-0.0",
                               "1.5e-7",
                               "\xff",
                               "\xe2\x80\xa8",
                               "true",
                               "null",
                               " ",
                               "\"k\":",
                               "9223372036854775808",
                               "[[[[[[",
                               "]]]]]]",
                               "\x01",
                               "\"TrUe\"",
                               "4294967297",
                               "1e21"};

bool HasNegativeZero(const Value& root) {
  // An explicit stack instead of recursion, so deep nesting costs heap and not call stack. The
  // pointers lead into root, which must stay unchanged during the walk.
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    // -0.0 == 0 holds, so only the sign bit tells the two zeros apart.
    if (v->kind() == Value::Kind::Double && v->asDouble() == 0 && std::signbit(v->asDouble()))
      return true;
    if (const List* l = v->ifList())
      for (const Value& c : *l)
        pending.push_back(&c);
    if (const Object* o = v->ifObject())
      for (const auto& [k, c] : *o)
        pending.push_back(&c);
  }
  return false;
}

using testing::ReadEverything;

// Decoding x and writing it again gives a text that is its own fixed point.
void CheckSettles(const std::string& x) {
  // Every input goes through both decoders, whatever its top level looks like.
  const auto first = Decode(x);
  const auto list = DecodeArray(x);
  if (list.ok()) {
    ReadEverything(Value(*list));
    const auto again = EncodeValue(Value(*list));
    // A list that can't be encoded has no second round to check. One with a negative zero would
    // change on the way: "-0" comes back as the integer 0 and is then written "0".
    if (again && !HasNegativeZero(Value(*list))) {
      const auto re = DecodeArray(*again);
      ASSERT_TRUE(re.ok()) << *again;
      EXPECT_EQ(EncodeValue(Value(*re)), again);
    }
  }
  // Refusing the text is a valid outcome; what counts then is that decoding returned at all.
  if (!first.ok()) return;
  ReadEverything(Value(*first));
  const Object copy = *first;
  EXPECT_TRUE(copy == *first);
  // The fixed point is sought from s and not from x, because x may have other spacing, key order
  // or escapes than the encoder writes.
  const std::string s = Encode(*first);
  const auto second = Decode(s);
  // A failed ASSERT leaves only this function. The calling loop stops because it checks
  // HasFailure.
  ASSERT_TRUE(second.ok()) << s << ": " << second.error();
  if (HasNegativeZero(Value(*first))) return;  // "-0" reads back as the integer 0
  EXPECT_EQ(Encode(*second), s) << "from " << x;
}

// The shared edits, with this reader's own pieces.
std::string Mutate(const std::string& s, std::mt19937& rng) {
  return palimbrosa::testing::Mutate(s, rng, kPieces);
}

TEST(CodecFuzz, ReceivedTextsNeverCrashAndSettleAfterOneRound) {
  std::mt19937 rng(7);
  for (const char* seed : kSeeds)
    CheckSettles(seed);
  for (int i = 0; i < 10000 && !HasFailure(); ++i) {
    // One round in four, 2500 in all, uses random bytes; the other 7500 mutate a seed.
    if (i % 4 == 3) {
      std::string bytes(rng() % 64, '\0');
      for (char& c : bytes)
        c = static_cast<char>(rng());
      // Half of these texts open an object and a string first, so that the random bytes are read
      // as string content instead of failing at the first character.
      if (rng() % 2) bytes.insert(0, "{\"a\":\"");
      CheckSettles(bytes);
    } else {
      CheckSettles(Mutate(kSeeds[rng() % std::size(kSeeds)], rng));
    }
  }
}

// A random tree with only the kinds a decoded message holds, texts of any code point.
class TreeMaker {
 public:
  explicit TreeMaker(uint32_t seed) : rng_(seed) {}

  Value Make(int depth) {
    // At depth 0 only the six scalar cases can be drawn, which ends the recursion. Text has two
    // cases and so comes up twice as often.
    switch (rng_() % (depth > 0 ? 8 : 6)) {
      case 0:
        return nullptr;
      case 1:
        return rng_() % 2 == 0;
      case 2:
        return static_cast<int64_t>(Bits());
      case 3: {
        double d;
        do {
          const uint64_t bits = rng_() % 3 == 0 ? Bits() : std::bit_cast<uint64_t>(SmallDouble());
          // Redraws NaN and infinities, which can't be encoded, and -0.0, which would come back as
          // the integer 0.
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d) || (d == 0 && std::signbit(d)));
        return d;
      }
      case 4:
      case 5:
        return Text();
      case 6: {
        List l;
        for (int n = rng_() % 5; n > 0; --n)
          l.push_back(Make(depth - 1));
        return l;
      }
      default: {
        Object o;
        // Random keys can repeat, the empty text above all. A later child then replaces the
        // earlier one, so the object may end up smaller than n.
        for (int n = rng_() % 5; n > 0; --n)
          o[Text()] = Make(depth - 1);
        return o;
      }
    }
  }

 private:
  // The generator gives 32 bits a call, so a full 64-bit pattern takes two draws.
  uint64_t Bits() { return (uint64_t{rng_()} << 32) | rng_(); }
  double SmallDouble() {
    // The divisor runs from 1 to 10^8. Dividing by 1 gives whole numbers, which exercise the
    // integer branch of Normalised.
    return static_cast<double>(static_cast<int32_t>(rng_())) /
           std::pow(10.0, static_cast<double>(rng_() % 9));
  }
  std::string Text() {
    // Characters around the escaping rules and the UTF-8 length limits: 0x7f is the last one-byte
    // code point, 0xffff the last of three bytes, 0x10ffff the last of all.
    static const char32_t kSpecial[] = {0,      0x1f,   '"',    '\\',   '<',     0x7f,    0xe9,
                                        0x2028, 0x2029, 0xfffd, 0xffff, 0x1f600, 0x10ffff};
    std::string s;
    for (int n = rng_() % 8; n > 0; --n) {
      char32_t c = rng_() % 3 == 0 ? kSpecial[rng_() % std::size(kSpecial)] : rng_() % 0x11000;
      // Surrogates have no valid UTF-8 form. The encoder would write replacement characters for
      // them, and the tree would not come back equal.
      if (c >= 0xd800 && c <= 0xdfff) c = 'x';
      jrt::detail::AppendUTF8(s, c);
    }
    return s;
  }

  std::mt19937 rng_;
};

// What decoding makes of a value the program wrote: a double that Encode writes as plain
// digits within the 64-bit range comes back as the integer those digits spell (which, past
// 2^53, is not always the double's own value).
Value Normalised(const Value& v) {
  if (v.kind() == Value::Kind::Double) {
    // The dereference needs a finite double, which Make guarantees for its trees.
    const std::string text = *EncodeValue(v);
    int64_t i;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), i);
    // All of the text must parse. "3" becomes the integer 3; "0.5" stops at the point and "1e+21"
    // at the e, so both stay doubles. 1e20 is written as plain digits but overflows int64_t, sets
    // ec and stays a double as well.
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return i;
    return v;
  }
  if (const List* l = v.ifList()) {
    List out;
    for (const Value& c : *l)
      out.push_back(Normalised(c));
    return out;
  }
  if (const Object* o = v.ifObject()) {
    Object out;
    for (const auto& [k, c] : *o)
      out[k] = Normalised(c);
    return out;
  }
  return v;
}

TEST(CodecFuzz, BuiltTreesComeBackExactly) {
  TreeMaker maker(11);
  for (int i = 0; i < 5000 && !HasFailure(); ++i) {
    Object o;
    // Encode takes an object, and Make may return any kind, so the tree is wrapped under one key.
    o["v"] = maker.Make(6);
    const std::string text = Encode(o);
    const auto back = Decode(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    // The original goes through Normalised first, because a double such as 3.0 is written "3" and
    // decodes as an integer.
    EXPECT_EQ(Value(*back), Normalised(Value(o))) << text;
  }
}

}  // namespace codec_fuzz_test
}  // namespace palimbrosa::wire

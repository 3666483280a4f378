/*
 * Pins the exact text the encoder produces, down to key order, escapes and number layout. The
 * first tests compare Encode, EncodeValue and Quote with literal expectations. The last one builds
 * 30000 doubles, sends their bit patterns through a pipe to a node process and compares its
 * JSON.stringify text with EncodeValue, value by value. RunNode gives nullopt when node can't be
 * run or fails, and the comparison is then skipped rather than failed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "wire/codec.h"

extern char** environ;

namespace palimbrosa::wire {
namespace codec_encode_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(CodecEncode, KeysInByteOrderNoWhiteSpaceNoHtmlEscaping) {
  Object o{{"b", List{1, "x", nullptr, true}}, {"a", "<a href='x'>&amp;</a>"}, {"Z", Object{}}};
  // The first byte, 0xC3, is above every ASCII letter, so this key goes last. Byte order also puts
  // "Z" (0x5A) ahead of "a" (0x61).
  o["\xc3\xa9"] = false;
  EXPECT_EQ(Encode(o), R"({"Z":{},"a":"<a href='x'>&amp;</a>","b":[1,"x",null,true],"é":false})");
  EXPECT_EQ(Encode(Object{}), "{}");
  EXPECT_EQ(EncodeValue(List{}), "[]");
}

TEST(CodecEncode, TextEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control-character row passes a length of 3 because its text starts with a NUL, where a
  // plain C string would end.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"é€😀", "\"é€😀\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // a cut sequence: each byte on its own
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // an overlong slash
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out) << c.out;
    // The same text as a key, since keys must be escaped exactly as values are.
    EXPECT_EQ(Encode(Object{{c.in, 1}}), "{" + c.out + ":1}") << c.out;
  }
  EXPECT_EQ(Quote(""), R"("")");
}

TEST(CodecEncode, NumberLayout) {
  struct Case {
    Value in;
    std::string out;
  };
  // Plain digits run from 1e-6 up to just below 1e21, and the exponent form takes over outside
  // that. The float rows expect the shortest digits that identify a float: 0.1f gives 0.1, though
  // widened to double it would need 0.10000000149011612.
  const Case cases[] = {
      {-5, "-5"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {3.0, "3"},
      {100.0, "100"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e21, "1e+21"},
      {999999999999999900000.0, "999999999999999900000"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {1.2345e-6, "0.0000012345"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.1f, "0.1"},
      {16777216.0f, "16777216"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e+38"},
      // A number kept as its own text goes out as written, unless it is no JSON number.
      {Value::Number("12.50"), "12.50"},
      {Value::Number("-0"), "-0"},
      {Value::Number("0x1F"), R"("0x1F")"},
      {Value::Number(""), R"("")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EncodeValue(c.in), c.out) << c.out;
}

TEST(CodecEncode, NonFiniteFloatAnywhereFailsTheWholeEncode) {
  const Object cases[] = {
      {{"a", kNaN}},
      {{"a", 1}, {"z", List{1, 2, Object{{"deep", List{-kInf}}}}}},
      {{"f", std::numeric_limits<float>::quiet_NaN()}},
      {{"f", std::numeric_limits<float>::infinity()}},
  };
  for (const Object& o : cases) {
    // Encode has no way to report failure, so its "{}" looks the same as an empty object.
    // EncodeValue tells the two apart with nullopt.
    EXPECT_EQ(Encode(o), "{}");
    EXPECT_EQ(EncodeValue(Value(o)), std::nullopt);
  }
}

// Runs node once with the script, feeding it the input; gives its standard output.
std::optional<std::string> RunNode(const std::string& script, const std::string& input) {
  const char* node = "/usr/bin/node";
  if (access(node, X_OK) != 0) return std::nullopt;
  int in[2], out[2];
  // Close-on-exec leaves the child only the copies made by dup2 below, which don't inherit the
  // flag. If it also held the write end of its own input, it would never see the end of that
  // input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // argv wants writable characters, so the script is copied into a local string.
  std::string s = script;
  char* argv[] = {const_cast<char*>("node"), const_cast<char*>("-e"), s.data(), nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, node, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While the parent held this write end, the read loop below could never reach end of file.
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return std::nullopt;
  }
  // The script reads all of its input before it writes, so writing first cannot block forever.
  for (size_t done = 0; done < input.size();) {
    // A pipe may take fewer bytes than offered, so done moves on by what was really written.
    const ssize_t n = write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Ends the script's input. It answers only on its 'end' event, so reading before this close
  // would wait forever.
  close(in[1]);
  std::string result;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    result.append(buf, n);
  close(out[0]);
  int status = 0;
  // Reaped only after the output is drained; a child stuck on a full pipe would never exit.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

TEST(CodecEncode, FloatLayoutMatchesJavaScript) {
  std::mt19937_64 rng(20240611);
  std::vector<double> values;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> exp10(-12, 26);
  // The accepted count picks the kind, and a rejected draw tries the same kind again, so each kind
  // supplies 10000 values.
  while (values.size() < 30000) {
    double d;
    switch (values.size() % 3) {
      case 0: {  // any finite double
        const uint64_t bits = rng();
        std::memcpy(&d, &bits, sizeof d);
        break;
      }
      case 1:  // near the plain/exponent boundaries
        d = unit(rng) * std::pow(10.0, exp10(rng));
        break;
      default:  // short decimals and integers, as messages hold
        // The remainder is made signed before the subtraction, which would otherwise wrap. The
        // numerator runs from -1000000 to 999999.
        d = static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) /
            std::pow(10.0, static_cast<double>(rng() % 7));
    }
    // Zero is left out because JSON.stringify writes -0 as "0" while the encoder writes "-0". JSON
    // has no text for the non-finite values.
    if (!std::isfinite(d) || d == 0) continue;
    values.push_back(d);
  }
  std::string input;
  for (double d : values) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char hex[20];
    // Sixteen digits, a newline and the NUL take 18 of the 20 bytes. The highest digit comes
    // first, as readDoubleBE expects.
    snprintf(hex, sizeof hex, "%016llx\n", static_cast<unsigned long long>(bits));
    input += hex;
  }
  const std::string script = R"(
let buf = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', d => buf += d);
process.stdin.on('end', () => {
  const out = [];
  for (const h of buf.split('\n')) if (h) out.push(JSON.stringify(Buffer.from(h, 'hex').readDoubleBE(0)));
  process.stdout.write(out.join('\n') + '\n');
});)";
  const auto output = RunNode(script, input);
  if (!output) GTEST_SKIP() << "node is not available";
  std::istringstream lines(*output);
  std::string want;
  size_t i = 0, mismatches = 0;
  for (; std::getline(lines, want) && i < values.size(); ++i) {
    const auto got = EncodeValue(values[i]);
    // An empty optional differs from every string, so a refused value counts as a mismatch too.
    // Only the first ten are printed.
    if (got != want && ++mismatches <= 10)
      ADD_FAILURE() << "value " << i << ": encoded " << got.value_or("(none)") << ", node " << want;
  }
  // Catches output that stops early, which the loop alone would let pass.
  EXPECT_EQ(i, values.size());
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace codec_encode_test
}  // namespace palimbrosa::wire

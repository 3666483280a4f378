// The voice chain's arithmetic against outside references: the logarithm against musl's log10 (a
// small C program built with musl-gcc), the tangent against Java's StrictMath.tanh, the
// fixed-decimal numbers against Python's decimal arithmetic; and the edge cases by hand.
#include "jrt/voicemath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "java_oracle.h"

namespace palimbrosa::jrt {
namespace voicemath_test {

namespace fs = std::filesystem;

const std::string kOracles = std::string(REPO_ROOT) + "/tests/jrt/oracle/";
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

uint64_t Bits(double x) {
  return std::bit_cast<uint64_t>(x);
}

std::string HexBits(double x) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(Bits(x)));
  return buf;
}

// Equal to the bit, any NaN equal to any other.
bool Same(double a, double b) {
  return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b));
}

// The top 20 bits of the fraction field, where the logarithm decides whether to halve.
uint32_t Top20(double x) {
  return static_cast<uint32_t>(Bits(x) >> 32) & 0xfffff;
}

// A scratch folder for one test's oracle files, gone with the test.
class Scratch {
 public:
  Scratch() {
    std::string pattern = fs::temp_directory_path() / "voicemath-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a shell command; "" when it succeeded, else what failed.
std::string RunCommand(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc == 0) return "";
  return "`" + command + "` failed (status " + std::to_string(rc) + ")";
}

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// musl's log10 of each x, from the oracle program built with musl-gcc; empty with `error` set
// when the oracle could not run.
std::vector<double> MuslLog10(const std::vector<double>& xs, std::string& error) {
  if (!OnPath("musl-gcc")) {
    error =
        "musl-gcc is not installed: the logarithm is checked bit for bit against musl's; "
        "scripts/setup.sh installs it (musl-tools)";
    return {};
  }
  Scratch dir;
  fs::path program = dir.path() / "musl_log10";
  fs::path in = dir.path() / "in.bin";
  fs::path out = dir.path() / "out.bin";
  error = RunCommand("musl-gcc -O2 -fno-builtin -static -o " + program.string() + " " + kOracles +
                     "musl_log10.c -lm");
  if (!error.empty()) return {};
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(xs.data()),
             static_cast<std::streamsize>(xs.size() * sizeof(double)));
  error = RunCommand(program.string() + " <" + in.string() + " >" + out.string());
  if (!error.empty()) return {};
  std::vector<double> ys(xs.size());
  std::ifstream answers(out, std::ios::binary);
  answers.read(reinterpret_cast<char*>(ys.data()),
               static_cast<std::streamsize>(ys.size() * sizeof(double)));
  if (answers.gcount() != static_cast<std::streamsize>(ys.size() * sizeof(double))) {
    error = "the musl oracle answered " + std::to_string(answers.gcount() / sizeof(double)) +
            " of " + std::to_string(xs.size()) + " values";
    return {};
  }
  return ys;
}

// A positive double with the given exponent field and random fraction bits.
double WithExponent(std::mt19937_64& rng, uint64_t exponent) {
  return std::bit_cast<double>(exponent << 52 | (rng() & 0x000fffffffffffffULL));
}

// Inputs across every exponent and the subnormals, with the places where the algorithm turns
// (around 1, where m is halved, exact powers) and the levels the voice chain takes the
// logarithm of.
std::vector<double> LogInputs() {
  std::mt19937_64 rng(20261218);
  std::vector<double> xs;
  for (int i = 0; i < 600000; ++i)  // every exponent, subnormals and non-numbers included
    xs.push_back(std::bit_cast<double>(rng() & 0x7fffffffffffffffULL));
  for (int i = 0; i < 100000; ++i)
    xs.push_back(WithExponent(rng, 0));
  for (int i = 0; i < 100000; ++i)  // near 1, where log10 is near 0
    xs.push_back(1.0 + std::ldexp(static_cast<double>(rng() % 2000001) - 1000000.0,
                                  -static_cast<int>(20 + rng() % 33)));
  for (int i = 0; i < 100000; ++i) {  // either side of the halving
    uint64_t top = i % 2 ? 434331 : 434334 + rng() % 3;
    uint64_t exponent = 1 + rng() % 2046;
    xs.push_back(std::bit_cast<double>(exponent << 52 | top << 32 | (rng() & 0xffffffffULL)));
  }
  for (int i = 0; i < 100000; ++i)  // gains and RMS levels in 16-bit sample units
    xs.push_back(i % 2 ? static_cast<double>(rng() % 32768) / 32768.0
                       : static_cast<double>(rng() % 3276800) / 100.0);
  for (int e = -1074; e <= 1023; ++e)
    xs.push_back(std::ldexp(1.0, e));
  for (int e = -323; e <= 308; ++e)
    xs.push_back(std::pow(10.0, e));
  for (double x : {kInf, -kInf, kNaN, -1.0, -0.0, 0.0, 1.0, std::nextafter(1.0, 0.0),
                   std::nextafter(1.0, 2.0), std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min()})
    xs.push_back(x);
  return xs;
}

// The logarithm by its steps, reduced by frexp rather than by bit fields, for the mantissas
// whose top 20 fraction bits read 434332 or 434333: those are halved here, but musl halves only
// from 434334 on, so its answers there need not agree to the last bit.
double Log10BySteps(double x) {
  int e = 0;
  double m = std::frexp(x, &e) * 2;  // x = m · 2^(e − 1), 1 <= m < 2
  int k = e - 1;
  if (Top20(m) >= 434332) {
    m /= 2;
    k += 1;
  }
  double y = k;
  double f = m - 1;
  double hfsq = 0.5 * f * f;
  double r = kLog1p(f);
  double hi = std::bit_cast<double>(Bits(f - hfsq) & 0xffffffff00000000ULL);
  double lo = (f - hi) - hfsq + r;
  double valHi = hi * 0.4342944818781689;
  double y2 = y * 0.30102999566361177;
  double valLo =
      y * 3.694239077158931e-13 + (lo + hi) * 2.5082946711645275e-11 + lo * 0.4342944818781689;
  double w = y2 + valHi;
  valLo += (y2 - w) + valHi;
  return valLo + w;
}

TEST(JLog10, MatchesMuslBitForBit) {
  std::vector<double> xs = LogInputs();
  ASSERT_GE(xs.size(), 1000000u);
  std::string error;
  std::vector<double> musl = MuslLog10(xs, error);
  ASSERT_EQ(error, "");
  int compared = 0;
  int wrong = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    uint32_t top = Top20(xs[i]);
    if (xs[i] > 0 && std::isnormal(xs[i]) && (top == 434332 || top == 434333)) continue;
    ++compared;
    if (!Same(jlog10(xs[i]), musl[i]) && ++wrong <= 10) {
      ADD_FAILURE() << std::hexfloat << "jlog10(" << xs[i] << ") = " << jlog10(xs[i])
                    << ", musl says " << musl[i];
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(compared, 1000000);
}

TEST(JLog10, HalvesTheMantissaFromTopBits434332) {
  std::mt19937_64 rng(434332);
  std::vector<double> xs;
  for (int i = 0; i < 40000; ++i) {
    uint64_t top = 434332 + i % 2;
    uint64_t exponent = 1 + rng() % 2046;
    xs.push_back(std::bit_cast<double>(exponent << 52 | top << 32 | (rng() & 0xffffffffULL)));
  }
  std::string error;
  std::vector<double> musl = MuslLog10(xs, error);
  ASSERT_EQ(error, "");
  int wrong = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    double got = jlog10(xs[i]);
    if (!Same(got, Log10BySteps(xs[i])) && ++wrong <= 10) {
      ADD_FAILURE() << std::hexfloat << "jlog10(" << xs[i] << ") = " << got << ", the steps give "
                    << Log10BySteps(xs[i]);
    }
    // Either reduction is accurate: at most one unit in the last place from musl's.
    EXPECT_LE(std::fabs(got - musl[i]), std::fabs(std::nextafter(musl[i], 0.0) - musl[i]))
        << std::hexfloat << xs[i];
  }
  EXPECT_EQ(wrong, 0);
}

TEST(JTanh, MatchesJavaStrictMathBitForBit) {
  testing::JavaOracle oracle("java", kOracles + "TanhOracle.java");
  ASSERT_EQ(oracle.error(), "");
  std::mt19937_64 rng(20261219);
  std::vector<double> xs;
  // Exponents from 2^−60 to 2^5 reach every branch: the tiny ones, both sides of 1, the range up
  // to 22 and past it, and in the tangent's expm1 every scaling of the reduced argument.
  for (int i = 0; i < 200000; ++i) {
    double x = WithExponent(rng, 1023 - 60 + rng() % 66);
    xs.push_back(i % 2 ? -x : x);
  }
  for (double x : {0.0, -0.0, 1.0, -1.0, 22.0, -22.0, std::nextafter(22.0, 0.0), 0x1p-55,
                   std::nextafter(0x1p-55, 0.0), 0x1p-28, 1000.0, kInf, -kInf, kNaN,
                   std::numeric_limits<double>::denorm_min(), 0.5 * std::log(2.0) / 2})
    xs.push_back(x);
  std::vector<std::string> requests;
  for (double x : xs)
    requests.push_back(HexBits(x));
  std::vector<std::string> answers = oracle.Ask(requests);
  ASSERT_EQ(answers.size(), requests.size()) << oracle.error();
  int wrong = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    double java = std::bit_cast<double>(std::strtoull(answers[i].c_str(), nullptr, 16));
    if (!Same(jtanh(xs[i]), java) && ++wrong <= 10) {
      ADD_FAILURE() << std::hexfloat << "jtanh(" << xs[i] << ") = " << jtanh(xs[i])
                    << ", StrictMath.tanh says " << java;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(VoiceMath, EdgeCases) {
  struct Case {
    const char* what;
    double got;
    double want;
  };
  const Case cases[] = {
      {"jlog10(+0)", jlog10(0.0), -kInf},     {"jlog10(-0)", jlog10(-0.0), -kInf},
      {"jlog10(-1)", jlog10(-1.0), kNaN},     {"jlog10(1)", jlog10(1.0), 0.0},
      {"jlog10(+inf)", jlog10(kInf), kInf},   {"jlog10(100)", jlog10(100.0), 2.0},
      {"jtanh(22)", jtanh(22.0), 1.0},        {"jtanh(1000)", jtanh(1000.0), 1.0},
      {"jtanh(-1000)", jtanh(-1000.0), -1.0}, {"jtanh(-0)", jtanh(-0.0), -0.0},
      {"jtanh(NaN)", jtanh(kNaN), kNaN},      {"jtanh(-inf)", jtanh(-kInf), -1.0},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Same(c.got, c.want)) << c.what << " = " << c.got << ", want " << c.want;
  }
  double smallest = jlog10(std::numeric_limits<double>::denorm_min());
  EXPECT_NEAR(smallest, -323.306215343115, 1e-9);
}

TEST(JFmt, EdgeCases) {
  struct Case {
    int decimals;
    bool plus;
    double x;
    const char* want;
  };
  const Case cases[] = {
      {1, true, 0.0, "+0.0"},
      {1, false, -0.0, "-0.0"},
      {1, true, -0.0, "-0.0"},
      {1, false, -0.04, "-0.0"},
      {1, false, 0.05, "0.1"},  // the binary value is below 0.05, its shortest digits are not
      {1, false, 0.25, "0.3"},
      {1, false, 0.15, "0.2"},
      {1, true, 9.95, "+10.0"},
      {1, false, -9.95, "-10.0"},
      {1, false, 1e21, "1000000000000000000000.0"},
      {1, false, 1e-7, "0.0"},
      {0, false, 2.5, "3"},
      {0, true, 0.4, "+0"},
      {2, false, 99.995, "100.00"},
      {3, false, 1.5, "1.500"},
      {1, false, kNaN, "NaN"},
      {1, true, kInf, "+Infinity"},
      {1, false, kInf, "Infinity"},
      {1, true, -kInf, "-Infinity"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jfmt(c.decimals, c.plus, c.x), c.want)
        << "jfmt(" << c.decimals << ", " << c.plus << ", " << c.x << ")";
  }
}

// Values whose shortest form ends on a 5 in the first dropped place, the ones that tell
// rounding on decimal digits from rounding on the binary value, and every scale around them.
double JfmtInput(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:
      return std::bit_cast<double>(rng());  // anything, the huge and the tiny included
    case 1: {
      double digits = static_cast<double>(rng() % 2000000) - 1000000.0;
      return (digits * 10 + 5) / std::pow(10.0, static_cast<double>(1 + rng() % 6));
    }
    case 2:
      return (static_cast<double>(rng() % 20001) - 10000.0) / 100.0;  // decibels
    case 3:
      return static_cast<double>(rng() % 100000000) / std::pow(10.0, rng() % 16);
    default:
      return std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 120) - 90);
  }
}

TEST(JFmt, MatchesDecimalRoundHalfUpOnTheShortestForm) {
  ASSERT_TRUE(OnPath("python3"))
      << "python3 is not installed: fixed-decimal numbers are checked against its decimal "
         "arithmetic";
  std::mt19937_64 rng(20261220);
  struct Ask {
    int decimals;
    bool plus;
    double x;
  };
  std::vector<Ask> asks;
  for (int i = 0; i < 60000; ++i)
    asks.push_back({static_cast<int>(rng() % 5), rng() % 2 == 0, JfmtInput(rng)});
  Scratch dir;
  fs::path in = dir.path() / "in.txt";
  fs::path out = dir.path() / "out.txt";
  {
    std::ofstream requests(in);
    for (const Ask& a : asks)
      requests << a.decimals << ' ' << (a.plus ? 1 : 0) << ' ' << HexBits(a.x) << '\n';
  }
  ASSERT_EQ(
      RunCommand("python3 " + kOracles + "jfmt_oracle.py <" + in.string() + " >" + out.string()),
      "");
  std::ifstream answers(out);
  int wrong = 0;
  size_t i = 0;
  for (std::string want; i < asks.size() && std::getline(answers, want); ++i) {
    const Ask& a = asks[i];
    std::string got = jfmt(a.decimals, a.plus, a.x);
    if (got != want && ++wrong <= 10) {
      ADD_FAILURE() << "jfmt(" << a.decimals << ", " << a.plus << ", " << HexBits(a.x)
                    << ") = " << got << ", decimal arithmetic says " << want;
    }
  }
  EXPECT_EQ(i, asks.size()) << "the Python oracle answered too few lines";
  EXPECT_EQ(wrong, 0);
}

}  // namespace voicemath_test
}  // namespace palimbrosa::jrt

/*
 * Tests the two random sources behind the games: SecureRand, which draws from the system, and
 * JavaRand, a seeded generator that must repeat Java's sequence. Some SecureRand tests use the
 * real system source and check only ranges and shares. Others swap a scripted or failing reader
 * into the global secureRandRead through ReadReplaced, so exact results can be expected. The
 * scripted reader shares scriptedDraws and scriptedNext with the tests, so Script has to run
 * before the first draw. JavaRand is checked against fixed numbers and against the answers of
 * JavaOracle.
 */
#include "games/rand.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "../jrt/java_oracle.h"

namespace palimbrosa::games {
namespace rand_test {

using jrt::testing::JavaOracle;

// The system reader replaced for one test and put back after it.
class ReadReplaced {
 public:
  // The exchange installs the new reader and hands back the old one in a single step; the
  // destructor restores it even when a failed ASSERT leaves the test early.
  explicit ReadReplaced(SecureRead read) : old_(secureRandRead.exchange(read)) {}
  ~ReadReplaced() { secureRandRead.store(old_); }

 private:
  SecureRead old_;
};

// The bytes the scripted reader hands out, one 8-byte draw after another.
std::vector<std::array<unsigned char, 8>> scriptedDraws;
size_t scriptedNext = 0;

bool ScriptedRead(unsigned char (&bytes)[8]) {
  // The index wraps, so a script of one draw answers every call alike, while scriptedNext itself
  // keeps counting and tells how many draws were taken. The script must not be empty, as the
  // modulo would divide by zero.
  const auto& draw = scriptedDraws.at(scriptedNext++ % scriptedDraws.size());
  std::copy(draw.begin(), draw.end(), bytes);
  return true;
}

bool FailingRead(unsigned char (&)[8]) {
  return false;
}

void Script(std::vector<std::array<unsigned char, 8>> draws) {
  scriptedDraws = std::move(draws);
  scriptedNext = 0;
}

TEST(SecureRand, BoundsBelowTwoGiveZero) {
  SecureRand r;
  for (int32_t n : {1, 0, -5, INT32_MIN})
    EXPECT_EQ(r.NextIntN(n), 0) << n;
}

TEST(SecureRand, ThreeWaysComeEquallyOften) {
  SecureRand r;
  constexpr int kDraws = 300000;
  int counts[3] = {};
  for (int i = 0; i < kDraws; ++i) {
    const int32_t k = r.NextIntN(3);
    ASSERT_GE(k, 0);
    ASSERT_LT(k, 3);
    counts[k]++;
  }
  // Over 300000 draws a fair share strays from 1/3 by a standard deviation of about 0.0009, so
  // 0.01 leaves chance failures practically impossible.
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(static_cast<double>(counts[k]) / kDraws, 1.0 / 3, 0.01) << k;
}

TEST(SecureRand, DoublesLieInZeroToOne) {
  SecureRand r;
  for (int i = 0; i < 100000; ++i) {
    const double d = r.NextDouble();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
}

TEST(SecureRand, ReadsTheSystemsBytesLittleEndian) {
  ReadReplaced scripted(&ScriptedRead);
  SecureRand r;
  struct Case {
    std::array<unsigned char, 8> bytes;
    int64_t asLong;
    bool asBoolean;
    double asDouble;
  };
  // The double is the top 53 bits of the long times 2^-53: 0x0802 shifted right by 11 is 1, giving
  // 0x1p-53, and all ones give 1 - 0x1p-53, so 1.0 is not reached.
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 0x80}, INT64_MIN + 1, true, 0.5},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1, true, 1.0 - 0x1p-53},
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0, false, 0.0},
      {{0x02, 0x08, 0, 0, 0, 0, 0, 0}, 0x0802, false, 0x1p-53},
  };
  for (const Case& c : cases) {
    Script({c.bytes});
    EXPECT_EQ(r.NextLong(), c.asLong);
    EXPECT_EQ(r.NextBoolean(), c.asBoolean);
    EXPECT_EQ(r.NextDouble(), c.asDouble);
  }
}

TEST(SecureRand, DrawsAgainInTheLastIncompleteRun) {
  ReadReplaced scripted(&ScriptedRead);
  SecureRand r;
  // 2^64 - 1 is a multiple of 3, so the all-ones draw lies at the limit and is drawn again.
  Script({{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {5, 0, 0, 0, 0, 0, 0, 0}});
  // The second draw, 5, gives 5 % 3 = 2; the count of two draws shows that the first was rejected.
  EXPECT_EQ(r.NextIntN(3), 2);
  EXPECT_EQ(scriptedNext, 2u);
  // For 52 the last run begins at 2^64 - 16: one below it is kept.
  Script({{0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
  // The draw is 2^64 - 17, and as 2^64 - 16 is a multiple of 52 this leaves 51, the highest
  // answer.
  EXPECT_EQ(r.NextIntN(52), static_cast<int32_t>(0xFFFFFFFFFFFFFFEFull % 52));
  EXPECT_EQ(scriptedNext, 1u);
  Script({{0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {7, 0, 0, 0, 0, 0, 0, 0}});
  EXPECT_EQ(r.NextIntN(52), 7);
  EXPECT_EQ(scriptedNext, 2u);
}

int64_t WallNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The inverse of an odd number modulo 2^64, by Newton's steps.
uint64_t InverseMod64(uint64_t odd) {
  // An odd number times itself is 1 modulo 8, so the start is right in its low 3 bits. Each step
  // doubles that: 6, 12, 24, 48, 96, so six steps more than cover 64 bits. An even number has no
  // inverse.
  uint64_t x = odd;
  for (int i = 0; i < 6; ++i)
    x *= 2 - odd * x;
  return x;
}

TEST(SecureRand, AFailingSystemSourceFallsBackToTheScrambledClock) {
  ReadReplaced failing(&FailingRead);
  SecureRand r;
  const uint64_t unscramble = InverseMod64(0x9E3779B97F4A7C15ull);
  const int64_t before = WallNs();
  const int64_t drawn = r.NextLong();
  const int64_t after = WallNs();
  // Multiplying by the inverse undoes the scrambling and gives back the clock's nanoseconds, which
  // must lie between the two readings. The product is unsigned because it has to wrap modulo 2^64.
  const auto ns = static_cast<int64_t>(static_cast<uint64_t>(drawn) * unscramble);
  EXPECT_GE(ns, before);
  EXPECT_LE(ns, after);
  // The clock moves on between draws, so a bounded draw ends.
  for (int i = 0; i < 1000; ++i) {
    const int32_t k = r.NextIntN(52);
    ASSERT_GE(k, 0);
    ASSERT_LT(k, 52);
  }
}

TEST(JavaRand, FirstDrawsOfSeed42) {
  JavaRand r = NewJavaRand(42);
  std::vector<int32_t> got;
  for (int i = 0; i < 5; ++i)
    got.push_back(r.NextIntN(10));
  EXPECT_EQ(got, (std::vector<int32_t>{0, 3, 8, 4, 0}));
}

// A Java-side answer of one call, as the oracle writes it.
std::string Answer(Rand& r, char call, int32_t bound) {
  switch (call) {
    case 'n':
      return std::to_string(r.NextIntN(bound));
    case 'l':
      return std::to_string(r.NextLong());
    case 'd': {
      // The double goes out as the hex of its bits, so the comparison is exact; 16 digits and the
      // terminator fit the buffer.
      char buf[24];
      std::snprintf(buf, sizeof buf, "%llx",
                    static_cast<unsigned long long>(std::bit_cast<uint64_t>(r.NextDouble())));
      return buf;
    }
    default:
      return r.NextBoolean() ? "1" : "0";
  }
}

TEST(JavaRand, ThroughTheInterfaceItMatchesJava) {
  std::mt19937_64 rng(12108);
  struct Call {
    char kind;
    int32_t bound;
  };
  std::vector<std::vector<Call>> runs;
  std::vector<int64_t> seeds;
  std::vector<std::string> requests;
  for (int i = 0; i < 500; ++i) {
    static constexpr int64_t kSeeds[] = {0, 42, -1, INT64_MIN, INT64_MAX};
    const int64_t seed = i < 5 ? kSeeds[i] : static_cast<int64_t>(rng());
    std::vector<Call> calls;
    std::string list;
    for (int k = 0; k < 50; ++k) {
      static constexpr char kKinds[] = {'n', 'l', 'd', 'b'};
      Call call{kKinds[rng() % 4], 0};
      std::string text(1, call.kind);
      if (call.kind == 'n') {
        // The games' bounds (a deck, a pile, a seat) and ones that draw again often.
        static constexpr int32_t kBounds[] = {2, 3, 10, 28, 36, 52, (1 << 30) + 1, INT32_MAX};
        call.bound = kBounds[rng() % std::size(kBounds)];
        text += std::to_string(call.bound);
      }
      list += (k ? "," : "") + text;
      calls.push_back(call);
    }
    // A request reads like "random 42 n10,l,d": the seed, then the calls, with a bound after each
    // n.
    requests.push_back("random " + std::to_string(seed) + " " + list);
    seeds.push_back(seed);
    runs.push_back(std::move(calls));
  }
  const std::vector<std::string> answers = JavaOracle::Get().Ask(requests);
  ASSERT_EQ(answers.size(), requests.size()) << JavaOracle::Get().error();
  for (size_t i = 0; i < runs.size(); ++i) {
    // One generator serves all 50 calls of a run, so a call that consumes too many or too few
    // steps also upsets the answers after it.
    JavaRand java = NewJavaRand(seeds[i]);
    Rand& r = java;
    std::string ours;
    for (const Call& call : runs[i])
      ours += Answer(r, call.kind, call.bound) + ' ';
    EXPECT_EQ(ours, answers[i]) << "seed " << seeds[i];
  }
}

}  // namespace rand_test
}  // namespace palimbrosa::games

// java.util.Random against the Java platform itself: long runs of mixed calls from many seeds.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "java_oracle.h"
#include "jrt/random.h"

namespace palimbrosa::jrt {
namespace random_java_test {

using testing::JavaOracle;

// Bounds that take each path of nextInt(bound): powers of two, small and large others, and
// bounds just above a power of two, where half the draws are thrown back.
int32_t RandomBound(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:
      // The shift stops at 30, since 1 << 31 would not be a positive int32_t. Every case here
      // yields a bound of at least 1, as Java's nextInt(bound) throws on anything less.
      return int32_t{1} << (rng() % 31);
    case 1:
      return 1 + static_cast<int32_t>(rng() % 100);
    case 2:
      // Java draws 31 bits, so with a bound of 2^30 + 1 just that many of the 2^31 values are
      // accepted.
      return (int32_t{1} << 30) + 1 + static_cast<int32_t>(rng() % 1000);
    case 3:
      return 2147483647 - static_cast<int32_t>(rng() % 3);
    default:
      return 1 + static_cast<int32_t>(rng() % 2147483647);
  }
}

// Builds 2000 runs of 50 calls, has Java answer them in one batch, then replays each on our
// generator. The calls of a run share one state, so a call that draws too many or too few numbers
// also upsets the values after it.
TEST(JavaRandom, MixedCallsFromManySeeds) {
  std::mt19937_64 rng(42);
  struct Run {
    int64_t seed;
    std::vector<std::string> calls;
  };
  std::vector<Run> runs;
  std::vector<std::string> requests;
  for (int i = 0; i < 2000; ++i) {
    Run run;
    static constexpr int64_t kSeeds[] = {0, 1, -1, 42, INT64_MIN, INT64_MAX, 0x5DEECE66D};
    // The first seven runs take the fixed seeds, the rest random ones.
    run.seed = i < 7 ? kSeeds[i] : static_cast<int64_t>(rng());
    std::string list;
    for (int k = 0; k < 50; ++k) {
      std::string call;
      switch (rng() % 5) {
        case 0:
          call = "i";
          break;
        case 1:
          call = "n" + std::to_string(RandomBound(rng));
          break;
        case 2:
          call = "l";
          break;
        case 3:
          call = "d";
          break;
        default:
          call = "b";
      }
      run.calls.push_back(call);
      list += (k ? "," : "") + call;
    }
    // A request reads like "random 42 i,n10,d", where n carries its bound.
    requests.push_back("random " + std::to_string(run.seed) + " " + list);
    runs.push_back(std::move(run));
  }
  auto answers = JavaOracle::Get().Ask(requests);
  // Must be fatal, because the loop below indexes answers by run.
  ASSERT_EQ(answers.size(), requests.size()) << JavaOracle::Get().error();
  for (size_t i = 0; i < runs.size(); ++i) {
    Random r = NewRandom(runs[i].seed);
    std::string ours;
    for (const std::string& call : runs[i].calls) {
      switch (call[0]) {
        case 'i':
          ours += std::to_string(r.NextInt());
          break;
        case 'n':
          ours += std::to_string(r.NextIntN(std::stoi(call.substr(1))));
          break;
        case 'l':
          ours += std::to_string(r.NextLong());
          break;
        case 'd': {
          char buf[24];
          // Doubles are compared by their bits in hexadecimal, so no decimal formatting can hide a
          // difference in the last place.
          std::snprintf(buf, sizeof buf, "%llx",
                        static_cast<unsigned long long>(std::bit_cast<uint64_t>(r.NextDouble())));
          ours += buf;
          break;
        }
        default:
          ours += r.NextBoolean() ? "1" : "0";
      }
      // A blank follows the last value too, and the answer line is compared with it included.
      ours += ' ';
    }
    EXPECT_EQ(ours, answers[i]) << "seed " << runs[i].seed << ": " << requests[i];
  }
}

}  // namespace random_java_test
}  // namespace palimbrosa::jrt

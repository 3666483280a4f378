// The screen wall's planners against the phones' own arithmetic: java/WallPlanOracle.java plans
// the same walls in Java's float, double, int and long, and every figure must be the same, on
// everyday walls and on sizes at the ends of int.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../jrt/java_oracle.h"
#include "engine/wallplan.h"

namespace palimbrosa::engine {
namespace wallplan_java_test {

using Ints = std::vector<int32_t>;
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

std::string Text(const Ints& xs) {
  if (xs.empty()) return "-";
  std::string s;
  for (size_t i = 0; i < xs.size(); ++i)
    s += (i ? "," : "") + std::to_string(xs[i]);
  return s;
}

std::string Text(const std::optional<Ints>& xs) {
  return xs ? Text(*xs) : "none";
}

std::string Text(const WallPlan& p) {
  return std::to_string(p.WallW) + " " + Text(p.Dx) + " " + Text(p.Dy) + " " +
         std::to_string(p.Sound) + " " + Text(p.WallWs);
}

struct WallCase {
  Ints ws, hs, gx, gy;
  int32_t seam = 24;
  bool fill = false;
  int32_t pct = 0;
  std::optional<Ints> ums;
  int32_t index = 0;

  std::string common() const {
    return Text(ws) + " " + Text(hs) + " " + Text(gx) + " " + Text(gy) + " " +
           std::to_string(seam) + " " + (fill ? "1" : "0") + " " + std::to_string(pct);
  }
  std::string gridRequest() const { return "grid " + common(); }
  std::string mmRequest() const {
    return "mm " + common() + " " + Text(ums) + " " + std::to_string(index);
  }
  WallPlan grid() const { return PlanGrid(ws, hs, gx, gy, seam, fill, pct); }
  WallPlan mm() const {
    std::optional<std::span<const int32_t>> densities;
    if (ums) densities = *ums;
    return PlanMm(ws, hs, gx, gy, seam, densities, index, fill, pct);
  }
};

class Walls {
 public:
  explicit Walls(uint64_t seed) : rng_(seed) {}

  // 1 to 4 panels, cells 0..3 with repeats and gaps, everyday sizes, seams and densities.
  WallCase everyday() {
    WallCase w;
    const int n = 1 + pick(0, 3);
    for (int i = 0; i < n; ++i) {
      w.ws.push_back(pick(100, 1600));
      w.hs.push_back(pick(100, 1600));
      w.gx.push_back(pick(0, 3));
      w.gy.push_back(pick(0, 3));
    }
    w.seam = pick(0, 200);
    w.fill = pick(0, 1) == 1;
    w.pct = pick(-20, 130);
    densities(w, n, [this] { return pick(60, 500); });
    return w;
  }

  // The same shapes with sizes, seams and densities at the ends of int.
  WallCase extreme() {
    static constexpr int32_t kSizes[] = {1, 2, kMax, kMax - 1, kMin, kMin + 1, -1, 0, 1600};
    static constexpr int32_t kSeams[] = {-24, -1, 0, kMax, kMin, 200};
    static constexpr int32_t kDensities[] = {1, 2, kMax, 500, 60};
    WallCase w = everyday();
    for (size_t i = 0; i < w.ws.size(); ++i) {
      if (pick(0, 1)) w.ws[i] = kSizes[pick(0, std::size(kSizes) - 1)];
      if (pick(0, 1)) w.hs[i] = kSizes[pick(0, std::size(kSizes) - 1)];
    }
    if (pick(0, 1)) w.seam = kSeams[pick(0, std::size(kSeams) - 1)];
    if (pick(0, 3) == 0) w.pct = pick(0, 1) ? kMax : kMin;
    densities(w, static_cast<int>(w.ws.size()),
              [this] { return kDensities[pick(0, std::size(kDensities) - 1)]; });
    return w;
  }

 private:
  int32_t pick(int64_t lo, int64_t hi) {
    return static_cast<int32_t>(std::uniform_int_distribution<int64_t>(lo, hi)(rng_));
  }

  // Densities for every panel, now and then one of them 0 or the list short or missing, and an
  // asking panel that is now and then outside the wall.
  template <typename Density>
  void densities(WallCase& w, int n, Density density) {
    Ints ums;
    for (int i = 0; i < n; ++i)
      ums.push_back(density());
    switch (pick(0, 9)) {
      case 0:
        ums[pick(0, n - 1)] = 0;
        break;
      case 1:
        ums.pop_back();
        break;
      case 2:
        w.ums.reset();
        w.index = pick(0, n - 1);
        return;
      default:
        break;
    }
    w.ums = ums;
    w.index = pick(0, 9) == 0 ? (pick(0, 1) ? -1 : n) : pick(0, n - 1);
  }

  std::mt19937_64 rng_;
};

// Every figure of both planners the same as Java's; a differing wall is printed with both
// answers.
void ExpectJavasPlans(const std::vector<WallCase>& walls) {
  jrt::testing::JavaOracle oracle(
      "java", std::string(REPO_ROOT) + "/tests/engine/java/WallPlanOracle.java");
  ASSERT_EQ(oracle.error(), "");
  std::vector<std::string> requests;
  std::vector<std::string> ours;
  for (const WallCase& w : walls) {
    requests.push_back(w.gridRequest());
    ours.push_back(Text(w.grid()));
    requests.push_back(w.mmRequest());
    ours.push_back(Text(w.mm()));
  }
  const std::vector<std::string> answers = oracle.Ask(requests);
  ASSERT_EQ(oracle.error(), "");
  ASSERT_EQ(answers.size(), requests.size());
  int wrong = 0;
  for (size_t i = 0; i < answers.size() && wrong < 10; ++i) {
    if (answers[i] != ours[i]) {
      ++wrong;
      ADD_FAILURE() << requests[i] << "\n  Java: " << answers[i] << "\n  here: " << ours[i];
    }
  }
}

TEST(WallPlanJava, EverydayWallsMatchFigureByFigure) {
  Walls walls(20261218);
  std::vector<WallCase> cases;
  for (int i = 0; i < 20000; ++i)
    cases.push_back(walls.everyday());
  ExpectJavasPlans(cases);
}

// The wire keeps sizes far from these; a planner must still be defined and exact for them.
TEST(WallPlanJava, WallsAtTheEndsOfIntMatchFigureByFigure) {
  Walls walls(7);
  std::vector<WallCase> cases;
  for (int i = 0; i < 4000; ++i)
    cases.push_back(walls.extreme());
  // A wall as wide as int allows, and one a seam of -2^31 folds back onto itself.
  cases.push_back({{kMax, kMax}, {kMax, 1}, {0, 1}, {0, 0}, kMax, true, 100, Ints{kMax, 1}, 1});
  cases.push_back({{1, 1}, {1, 1}, {0, 1}, {0, 1}, kMin, true, 50, Ints{1, 1}, 0});
  ExpectJavasPlans(cases);
}

std::string Hex(uint64_t bits) {
  char text[20];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(bits));
  return text;
}

// Both roundings against Math.round and against the floor rule written out in Java, where they
// could part: halves of both signs, the double just below one half, the ends of int and long,
// NaN and the infinities.
TEST(WallPlanJava, RoundingsAreJavasOnTheirEdges) {
  jrt::testing::JavaOracle oracle(
      "java", std::string(REPO_ROOT) + "/tests/engine/java/WallPlanOracle.java");
  ASSERT_EQ(oracle.error(), "");
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double edges[] = {0.5,
                          -0.5,
                          1.5,
                          -1.5,
                          2.5,
                          -2.5,
                          0.49999999999999994,
                          -0.49999999999999994,
                          0x1p31,
                          -0x1p31,
                          0x1p31 - 0.5,
                          -0x1p31 - 0.5,
                          0x1p31 + 0.5,
                          0x1p32,
                          0x1p63,
                          -0x1p63,
                          0x1p64,
                          8388608.5,
                          4503599627370495.5,
                          nan,
                          inf,
                          -inf,
                          0.0,
                          -0.0};
  std::vector<std::string> requests;
  std::vector<std::string> ours;
  for (double x : edges) {
    const auto f = static_cast<float>(x);
    requests.push_back("r32 " + Hex(std::bit_cast<uint32_t>(f)));
    const std::string r32 = std::to_string(detail::R32(f));
    ours.push_back(r32 + " " + r32);
    for (double y : {x, std::nextafter(x, 0.0), std::nextafter(x, inf)}) {
      requests.push_back("r64 " + Hex(std::bit_cast<uint64_t>(y)));
      const std::string r64 = std::to_string(detail::R64(y));
      ours.push_back(r64 + " " + r64);
    }
  }
  const std::vector<std::string> answers = oracle.Ask(requests);
  ASSERT_EQ(oracle.error(), "");
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i], ours[i]) << requests[i];
}

}  // namespace wallplan_java_test
}  // namespace palimbrosa::engine

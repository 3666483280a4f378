// The screen wall's planners on walls whose figures are worked out by hand, and the cell helpers
// every device checks a layout with.
#include "engine/wallplan.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/wallcells.h"
#include "wire/codec.h"

namespace palimbrosa::engine {
namespace wallplan_test {

using Ints = std::vector<int32_t>;

// One wall as the planners take it. Entry i of each list belongs to panel i: ws and hs are its
// size in pixels, gx and gy the column and row of its cell. The seam is the gap between
// neighbours, so two panels 400 wide span 400 + 24 + 400 = 824.
struct Wall {
  Ints ws, hs, gx, gy;
  int32_t seam = 24;
  bool fill = false;
  int32_t pct = 0;
};

// The figures a plan must give. dx and dy place each panel's top left corner on the picture, so a
// negative value means the panel starts outside it: a dy of -118 leaves 118 pixels of panel above
// the picture. sound is the index of one panel, in these cases the one whose centre lies nearest
// the middle.
struct PlanCase {
  const char* what;
  Wall in;
  int32_t wallW;
  Ints dx, dy;
  int32_t sound;
  int32_t height;  // the picture's
};

const Wall kPair{{400, 400}, {700, 700}, {0, 1}, {0, 0}};
const Wall kStack{{400, 400}, {700, 700}, {0, 0}, {0, 1}};

// Works on its own copy, so kPair and kStack stay unfilled for the cases that use them as they
// are.
Wall Filled(Wall w, int32_t pct) {
  w.fill = true;
  w.pct = pct;
  return w;
}

// The checks don't stop at the first mismatch, so one run shows each wrong figure of a plan. The
// caller's SCOPED_TRACE names the case, which the line of a failure in here can't.
void ExpectPlan(const PlanCase& c, const WallPlan& got) {
  EXPECT_EQ(got.WallW, c.wallW);
  EXPECT_EQ(got.Dx, c.dx);
  EXPECT_EQ(got.Dy, c.dy);
  EXPECT_EQ(got.Sound, c.sound);
  // The plan holds no height. PictureH derives it from the width, and half a pixel rounds up: 824
  // * 9 / 16 = 463.5 gives 464.
  EXPECT_EQ(PictureH(got.WallW), c.height);
}

TEST(PlanGrid, Walls) {
  // Unfilled, the pair's picture is 824 wide and 464 high, so Dy is (464 - 700) / 2 = -118. At
  // fill 100 it widens until its height meets the panels': 700 * 16 / 9 gives 1244, and Dx starts
  // at (1244 - 824) / 2 = 210. Fill 50 goes half that way, to 1034. The stack stops sooner, at 400
  // / 0.55 = 727. Three in a row span 1248, but a height of 700 allows 1244, so Dx starts at -2.
  const PlanCase cases[] = {
      {"two side by side: the height 463.5 rounds up", kPair, 824, {0, 424}, {-118, -118}, 0, 464},
      {"two side by side filled", Filled(kPair, 100), 1244, {210, 634}, {0, 0}, 0, 700},
      {"fill above 100 counts as 100", Filled(kPair, 130), 1244, {210, 634}, {0, 0}, 0, 700},
      {"two side by side half filled", Filled(kPair, 50), 1034, {105, 529}, {-59, -59}, 0, 582},
      {"fill below 0 counts as 0", Filled(kPair, -20), 824, {0, 424}, {-118, -118}, 0, 464},
      {"stacked", kStack, 400, {0, 0}, {-599, 125}, 0, 225},
      {"stacked and filled: the 0.55 cap",
       Filled(kStack, 100),
       727,
       {163, 163},
       {-507, 217},
       0,
       409},
      {"three in a row: the height caps the width",
       {{400, 400, 400}, {700, 700, 700}, {0, 1, 2}, {0, 0, 0}},
       1244,
       {-2, 422, 846},
       {0, 0, 0},
       1,
       700},
      {"an L: three centres equally far, the first wins",
       {{400, 400, 400}, {700, 700, 700}, {0, 1, 0}, {0, 0, 1}},
       824,
       {0, 424, 0},
       {-480, -480, 244},
       0,
       464},
      {"a landscape beside a portrait",
       {{1600, 900}, {900, 1600}, {0, 1}, {0, 0}},
       2524,
       {0, 1624},
       {260, -90},
       0,
       1420},
      {"three 540 x 960 in a row",
       {{540, 540, 540}, {960, 960, 960}, {0, 1, 2}, {0, 0, 0}},
       1668,
       {0, 564, 1128},
       {-11, -11, -11},
       1,
       938},
      {"cells only order the panels: {0, 2} is {0, 1}",
       {{400, 400}, {700, 700}, {0, 2}, {0, 0}},
       824,
       {0, 424},
       {-118, -118},
       0,
       464},
      {"only the entries all four lists have",
       {{400, 400, 1600}, {700, 700}, {0, 1, 2}, {0, 0, 0}},
       824,
       {0, 424},
       {-118, -118},
       0,
       464},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Wall& w = c.in;
    const WallPlan got = PlanGrid(w.ws, w.hs, w.gx, w.gy, w.seam, w.fill, w.pct);
    ExpectPlan(c, got);
    // A plan made in pixels has one width for the whole wall, so the list of widths per panel
    // stays unset.
    EXPECT_FALSE(got.WallWs.has_value());
  }
}

TEST(PlanMm, PlansInMicrometresAndFallsBackToPixels) {
  const Wall three{{540, 540, 540}, {960, 960, 960}, {0, 1, 2}, {0, 0, 0}};
  // Needs no name of its own, since the blocks below set their own trace.
  const PlanCase threeFigures{"", three, 1668, {0, 564, 1128}, {-11, -11, -11}, 1, 938};
  {
    SCOPED_TRACE("one density for all gives the figures in pixels");
    const Ints ums{170, 170, 170};
    const WallPlan got = PlanMm(three.ws, three.hs, three.gx, three.gy, 24, ums, 2, false, 0);
    ExpectPlan(threeFigures, got);
    EXPECT_EQ(got.WallWs, Ints({1668, 1668, 1668}));
  }
  {
    SCOPED_TRACE("a screen of half the density and half the pixels shows the same picture");
    // Both panels are 40000 micrometres wide (400 * 100 and 200 * 200) and the seam counts 2400,
    // so the wall is 82400: 824 pixels on the first panel, 412 on the second. The second panel
    // starts at 42400, which is 212 of its own pixels.
    const Ints ws{400, 200}, hs{700, 350}, gx{0, 1}, gy{0, 0}, ums{100, 200};
    const WallPlan got = PlanMm(ws, hs, gx, gy, 24, ums, 1, false, 0);
    EXPECT_EQ(got.WallWs, Ints({824, 412}));
    EXPECT_EQ(got.WallW, 412) << "the asking panel's own width";
    EXPECT_EQ(got.Dx, Ints({0, 212}));
    EXPECT_EQ(got.Dy, Ints({-118, -59})) << "-118.25 and -59.125 in each panel's pixels";
    EXPECT_EQ(got.Sound, 0);
  }
  struct Fallback {
    const char* what;
    std::optional<Ints> ums;
    int32_t index;
  };
  // Each entry breaks one condition for planning in micrometres: a density above 0 for each panel,
  // and an index from 0 to 2. The plan must then equal the one in pixels, not fail.
  const Fallback fallbacks[] = {
      {"no densities", std::nullopt, 0},
      {"one density unknown", Ints{170, 0, 170}, 0},
      {"a short list of densities", Ints{170, 170}, 0},
      {"index before the panels", Ints{170, 170, 170}, -1},
      {"index after the panels", Ints{170, 170, 170}, 3},
  };
  for (const Fallback& f : fallbacks) {
    SCOPED_TRACE(f.what);
    std::optional<std::span<const int32_t>> ums;
    // The span only borrows the numbers. They live in fallbacks, which outlasts the call.
    if (f.ums) ums = *f.ums;
    const WallPlan got = PlanMm(three.ws, three.hs, three.gx, three.gy, 24, ums, f.index, false, 0);
    ExpectPlan(threeFigures, got);
    EXPECT_FALSE(got.WallWs.has_value());
  }
}

// ---- the cell helpers ----

std::string Show(const std::optional<std::vector<int>>& cells) {
  // Gives a missing list a text of its own, so that it can't be confused with an empty one, shown
  // as "[]".
  if (!cells) return "none";
  std::ostringstream s;
  s << "[";
  for (size_t i = 0; i < cells->size(); ++i)
    s << (i ? "," : "") << (*cells)[i];
  s << "]";
  return s.str();
}

std::string Show(bool b) {
  return b ? "true" : "false";
}

// A decoded JSON list, as the party lines carry one.
wire::List L(const char* json) {
  return wire::DecodeArray(json).value();
}

TEST(WallCells, Helpers) {
  using V = std::vector<int>;
  // ParseCells and RoCombine take pointers, with null for a list that wasn't sent, so the lists
  // need names here. The cells allowed are 0 to 3, which makes the 4 in a and badRx the first
  // value too high.
  const wire::List a = L("[0,1,4]"), b = L("[0,1]"), c = L("[0,-1]"), d = L("[]"),
                   e = L(R"([0,"1",2])"), f = L("[0,1,null]"), ro = L("[1,2]"), rx = L("[0,1]"),
                   badRx = L("[0,4]");
  // Results are turned into text first, so that lists, missing lists and booleans fit one table.
  // Canon replaces each cell by its rank among the distinct ones: {3, 1, 3} has 1 and 3, hence
  // [1,0,1]. In RoCombine, rx [0,1] alters just the second entry, from 2 to 0.
  const struct {
    const char* what;
    std::string got;
    const char* want;
  } cases[] = {
      {"a cell outside 0..3", Show(ParseCells(&a, 3)), "none"},
      {"a list too short", Show(ParseCells(&b, 3)), "none"},
      {"a negative cell", Show(ParseCells(&c, 2)), "none"},
      {"n 0", Show(ParseCells(&d, 0)), "none"},
      {"a missing list", Show(ParseCells(nullptr, 2)), "none"},
      {"an unreadable cell", Show(ParseCells(&f, 3)), "none"},
      {"numeric text counts", Show(ParseCells(&e, 3)), "[0,1,2]"},
      {"two cells side by side", Show(Sane(V{0, 1}, V{0, 0})), "true"},
      {"two panels in one cell", Show(Sane(V{0, 0}, V{1, 1})), "false"},
      {"no panels", Show(Sane(V{}, V{})), "false"},
      {"one list missing", Show(Sane(V{0, 1}, std::nullopt)), "false"},
      {"lists of two lengths", Show(Sane(V{0, 1}, V{0})), "false"},
      {"a cell outside 0..3", Show(Sane(V{0, 4}, V{0, 0})), "false"},
      {"distinct and sorted", Show(distinctSorted(std::span<const int>(V{3, 1, 3, 0}))), "[0,1,3]"},
      {"canonical cells", Show(Canon(V{3, 1, 3})), "[1,0,1]"},
      {"none stays none", Show(Canon(std::nullopt)), "none"},
      {"ro without rx", Show(RoCombine(&ro, nullptr, 2)), "[3,2]"},
      {"ro with rx", Show(RoCombine(&ro, &rx, 2)), "[3,0]"},
      {"an unusable rx counts as missing", Show(RoCombine(&ro, &badRx, 2)), "[3,2]"},
      {"ro missing", Show(RoCombine(nullptr, &rx, 2)), "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace wallplan_test
}  // namespace palimbrosa::engine

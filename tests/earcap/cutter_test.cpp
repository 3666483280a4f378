// The window cutter on synthetic packets. Rate 1000 Hz keeps the numbers readable: one sample
// period is 10,000 units of 100 ns, a position of kUnit.
#include "earcap/cutter.h"

#include <gtest/gtest.h>

#include <numeric>

namespace palimbrosa::earcap::detail {
namespace cutter_test {

constexpr int kRate = 1000;
constexpr int64_t kPeriod = 10'000;           // 100-ns units per sample
constexpr int64_t kT0q = 1'000'000'000;       // the window's start, 100 s on the 100-ns scale
constexpr int64_t kSlots = 20'000;            // a 20 s window
constexpr int64_t kW = kSlots * kUnit;

cutter make(int64_t latency = 0) { return cutter(kT0q, kRate, kW, latency); }

// A packet of n frames whose samples count up from first.
struct made {
  std::vector<int16_t> samples;
  packet p;
};
made counting(int n, int16_t first, int64_t qpc = 0, uint32_t flags = 0) {
  made m;
  m.samples.resize(n);
  std::iota(m.samples.begin(), m.samples.end(), first);
  m.p = packet{qpc, flags, n, {}};
  return m;
}
packet of(const made& m) {
  packet p = m.p;
  p.samples = m.samples;
  return p;
}

TEST(Cutter, TheFirstPacketReachingTheWindowAnchorsTheGrid) {
  // 0.4 periods early, 2 frames: phase 0.6; the second frame is slot 0, the first lies outside.
  // Rounding the slot toward zero would put the first frame in slot 0.
  cutter c = make();
  const made early = counting(2, 7);
  c.place(of(early), -4'000'000, false);
  ASSERT_TRUE(c.anchored());
  EXPECT_EQ(c.phase(), 6'000'000);
  EXPECT_EQ(c.size(), kSlots);
  EXPECT_EQ(c.slots()[0], 8);
  EXPECT_EQ(c.filled(), 1);
  EXPECT_EQ(c.packets(), 1);

  // Ending less than one whole period past the start: not anchored, only first and reach count.
  cutter d = make();
  d.place(of(counting(2, 1)), -15'000'001, false);
  EXPECT_FALSE(d.anchored());
  EXPECT_TRUE(d.seen());
  EXPECT_EQ(d.firstPosition(), -15'000'001);
  EXPECT_EQ(d.reach(), 4'999'999);
  EXPECT_EQ(d.packets(), 0);
  // Starting at the window's end: not anchored either; the reach grows, the first stays.
  d.place(of(counting(5, 1)), kW, false);
  EXPECT_FALSE(d.anchored());
  EXPECT_EQ(d.firstPosition(), -15'000'001);
  EXPECT_EQ(d.reach(), kW + 5 * kUnit);
  // A packet on the half period rounds to the later slot.
  cutter h = make();
  h.place(of(counting(1, 1)), 0, false);
  h.place(of(counting(3, 10)), 15'000'000, false);
  EXPECT_EQ(h.slots()[2], 10);
  EXPECT_EQ(h.slots()[1], 0);
  EXPECT_EQ(h.size() - h.filled(), kSlots - 4);
}

TEST(Cutter, AStampIsTrustedLessThan50MsAheadAndLessThan10SOld) {
  // The packet starts 1 s into the window: trusted, it lands at slot 1000; estimated, it ends
  // at the drain's time.
  const int64_t qpc = kT0q + 1000 * kPeriod;
  const struct {
    int64_t age;  // now - qpc
    bool trusted;
  } cases[] = {{-500'000, false},   {-499'999, true}, {0, true},
               {99'999'999, true}, {100'000'000, false}};
  for (const auto& c : cases) {
    cutter cut = make();
    const made m = counting(10, 1, qpc);
    const packet p = of(m);
    cut.add(qpc + c.age, {&p, 1});
    ASSERT_TRUE(cut.anchored()) << c.age;
    EXPECT_EQ(cut.estimatedCount(), c.trusted ? 0 : 10) << c.age;
    if (c.trusted) {
      EXPECT_EQ(cut.slots()[1000], 1) << c.age;
    }
  }
  // No counter position, or the time-stamp error flag: estimated whatever the stamp says.
  for (const made& m : {counting(10, 1, 0), counting(10, 1, qpc, kTimestampError)}) {
    cutter cut = make();
    const packet p = of(m);
    cut.add(qpc + 20 * kPeriod, {&p, 1});
    EXPECT_EQ(cut.estimatedCount(), 10);
  }
}

TEST(Cutter, AnUntrustedBatchEndsAtTheDrainLessTheLatency) {
  cutter c = make(30 * kPeriod);
  const made a = counting(5, 1, 0), b = counting(5, 6, 0), hole = counting(0, 0, 0);
  const packet batch[] = {of(a), of(hole), of(b)};
  const int64_t now = kT0q + 500 * kPeriod;
  c.add(now, batch);
  // 500 ms less 30 ms of latency: the last frame is slot 469, the first 460.
  ASSERT_TRUE(c.anchored());
  EXPECT_EQ(c.estimatedCount(), 10);
  for (int k = 0; k < 10; k++)
    EXPECT_EQ(c.slots()[460 + k], k + 1) << k;
  EXPECT_EQ(c.filled(), 10);
  EXPECT_EQ(c.packets(), 2);
}

TEST(Cutter, TrustedReplacesEstimatedAndTheFirstWriterWinsOtherwise) {
  const made ones = counting(4, 1), tens = counting(4, 10), hundreds = counting(4, 100);
  const struct {
    const char* name;
    bool firstEstimated, secondEstimated;
    int16_t slot0;
    int64_t estimated;
  } cases[] = {
      {"estimated, then trusted", true, false, 10, 0},
      {"trusted, then estimated", false, true, 1, 0},
      {"trusted, then trusted", false, false, 1, 0},
      {"estimated, then estimated", true, true, 1, 4},
  };
  for (const auto& c : cases) {
    cutter cut = make();
    cut.place(of(ones), 0, c.firstEstimated);
    cut.place(of(tens), 0, c.secondEstimated);
    EXPECT_EQ(cut.slots()[0], c.slot0) << c.name;
    EXPECT_EQ(cut.estimatedCount(), c.estimated) << c.name;
    EXPECT_EQ(cut.overlap(), 4) << c.name;
    EXPECT_EQ(cut.filled(), 4) << c.name;
    EXPECT_EQ(cut.packets(), 2) << c.name;
  }
  // Half over the first: two slots overlap, two are new.
  cutter cut = make();
  cut.place(of(ones), 0, false);
  cut.place(of(hundreds), 2 * kUnit, false);
  EXPECT_EQ(cut.overlap(), 2);
  EXPECT_EQ(cut.filled(), 6);
  EXPECT_EQ(cut.slots()[2], 3);
  EXPECT_EQ(cut.slots()[5], 103);
}

TEST(Cutter, SilentPacketsWriteZerosAndGlitchesCountPlacedPackets) {
  cutter c = make();
  c.place(of(counting(3, 5, 0, kDiscontinuity)), 0, false);
  c.place(of(counting(4, 9, 0, kSilent)), 3 * kUnit, false);
  // Silent without samples writes its frames all the same.
  c.place(packet{0, kSilent, 2, {}}, 7 * kUnit, false);
  // A hole (no samples, not silent) places nothing and is not counted.
  c.place(packet{0, kDiscontinuity, 5, {}}, 9 * kUnit, false);
  // Beyond the window: nothing lands, nothing is counted.
  c.place(of(counting(3, 1, 0, kDiscontinuity)), kW, false);
  EXPECT_EQ(c.silent(), 6);
  EXPECT_EQ(c.filled(), 9);
  EXPECT_EQ(c.glitches(), 1);
  EXPECT_EQ(c.packets(), 3);
  EXPECT_EQ(c.slots()[2], 7);
  for (int k = 3; k < 9; k++)
    EXPECT_EQ(c.slots()[k], 0);
  EXPECT_EQ(c.reach(), kW + 3 * kUnit);
}

TEST(Cutter, TheWindowEndsWithTheLastPeriodThatStartsInIt) {
  const struct {
    int64_t at;
    int64_t phase, slots;
  } cases[] = {{0, 0, kSlots}, {kUnit / 4, kUnit / 4, kSlots}, {-kUnit / 4, 3 * kUnit / 4, kSlots}};
  for (const auto& c : cases) {
    cutter cut = make();
    cut.anchor(c.at);
    EXPECT_EQ(cut.phase(), c.phase) << c.at;
    EXPECT_EQ(cut.size(), c.slots) << c.at;
  }
  cutter cut = make();
  cut.place(of(counting(5, 1)), (kSlots - 2) * kUnit, false);
  EXPECT_EQ(cut.filled(), 2);
  EXPECT_EQ(cut.slots()[kSlots - 1], 2);
  EXPECT_EQ(cut.reach(), (kSlots + 3) * kUnit);
}

}  // namespace cutter_test
}  // namespace palimbrosa::earcap::detail

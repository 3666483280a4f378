// The network report: the host's strict reading of a received "net" line, the line it writes
// back, the log text and the flip made from the page player's totals.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../mutate.h"
#include "jrt/text.h"
#include "netbook/report.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::netbook {
namespace report_test {

// A line that does not decode fails the test without stopping it: the caller gets the default
// report and goes on to its own comparison. Use this only for text that must decode.
Report Read(std::string_view text) {
  const base::Result<wire::Object> o = wire::Decode(text);
  EXPECT_TRUE(o.ok()) << text;
  return o.ok() ? ReportFromJSON(&*o) : Report{};
}

// `line` and `back` may differ on purpose, since `back` holds only what the reader kept. It is
// compared as exact text, so its keys stand in sorted order without spaces.
struct LineCase {
  const char* line;
  Report want;
  const char* back;  // Encode of ToJSON of what was read
};

// These lines also seed the damaged-line test below, so a new row changes which texts that run
// produces. A line is read with or without "type". "pl" and "tr" are written back even for an
// unknown report, while other figures appear only when they were kept.
const LineCase kLines[] = {
    // The three totals are all known or all unknown.
    {R"({"type":"net","sc":1,"sm":2})", {}, R"({"pl":0,"tr":0,"type":"net"})"},
    {R"({"sc":1,"sm":2,"qm":-1})", {}, R"({"pl":0,"tr":0,"type":"net"})"},
    {R"({"sc":1,"sm":2,"qm":31536000000})",
     {.Stalls = 1, .StallMs = 2, .QuietMs = 31'536'000'000},
     R"({"pl":0,"qm":31536000000,"sc":1,"sm":2,"tr":0,"type":"net"})"},
    // Measured figures out of bounds are unknown, never clamped.
    {R"({"tr":1,"rs":-128,"ls":0,"fq":2399})", {.Transport = 1}, R"({"pl":0,"tr":1,"type":"net"})"},
    {R"({"tr":1,"rs":1,"fq":7201,"rx":10000001})",
     {.Transport = 1},
     R"({"pl":0,"tr":1,"type":"net"})"},
    {R"({"tr":1,"rs":0,"fq":7200,"ls":100000,"rx":0})",
     {.Transport = 1, .Rssi = 0, .LinkMbps = 100'000, .FreqMhz = 7200, .RxKbps = 0},
     R"({"fq":7200,"ls":100000,"pl":0,"rs":0,"rx":0,"tr":1,"type":"net"})"},
    {R"({"tr":1,"rs":-127,"fq":2400,"ls":1})",
     {.Transport = 1, .Rssi = -127, .LinkMbps = 1, .FreqMhz = 2400},
     R"({"fq":2400,"ls":1,"pl":0,"rs":-127,"tr":1,"type":"net"})"},
    // Yes/no figures: only 0 and 1 stand.
    {R"({"me":2,"ap":true,"od":"x"})", {}, R"({"pl":0,"tr":0,"type":"net"})"},
    {R"({"me":true})", {}, R"({"pl":0,"tr":0,"type":"net"})"},
    {R"({"me":0,"ap":1,"od":0})",
     {.Metered = 0, .Sharing = 1, .OwnData = 0},
     R"({"ap":1,"me":0,"od":0,"pl":0,"tr":0,"type":"net"})"},
    {R"({"tr":4})", {}, R"({"pl":0,"tr":0,"type":"net"})"},
    {R"({"tr":-1})", {}, R"({"pl":0,"tr":0,"type":"net"})"},
    {R"({"tr":3})", {.Transport = 3}, R"({"pl":0,"tr":3,"type":"net"})"},
    // The gateway: a private IPv4 address of at most 15 units, leading zeros allowed.
    {R"({"gw":"192.168.1.1"})",
     {.Gateway = "192.168.1.1"},
     R"({"gw":"192.168.1.1","pl":0,"tr":0,"type":"net"})"},
    {R"({"gw":"192.168.001.01"})",
     {.Gateway = "192.168.001.01"},
     R"({"gw":"192.168.001.01","pl":0,"tr":0,"type":"net"})"},
    {R"({"gw":"8.8.8.8"})", {}, R"({"pl":0,"tr":0,"type":"net"})"},
    {R"({"gw":""})", {}, R"({"pl":0,"tr":0,"type":"net"})"},
    {R"({"gw":"192.168.1.1     "})", {}, R"({"pl":0,"tr":0,"type":"net"})"},
    // Not-playing time: only while not playing, within a year.
    {R"({"pl":1,"np":5000})", {.Playing = true}, R"({"pl":1,"tr":0,"type":"net"})"},
    {R"({"pl":0,"np":31536000001})", {}, R"({"pl":0,"tr":0,"type":"net"})"},
    {R"({"pl":0,"np":-5})", {}, R"({"pl":0,"tr":0,"type":"net"})"},
    {R"({"pl":0,"np":5000,"qn":1,"fl":1,"dr":-600000})",
     {.QuietNow = true, .DriftMs = -600'000, .NotPlayingMs = 5000, .Flip = true},
     R"({"dr":-600000,"fl":1,"np":5000,"pl":0,"qn":1,"tr":0,"type":"net"})"},
    // Flags are the integer 1 only; a drift past ten minutes is unknown.
    {R"({"pl":true,"qn":2,"fl":"yes","dr":600001})", {}, R"({"pl":0,"tr":0,"type":"net"})"},
    {R"({"pl":1,"qn":0,"fl":0,"dr":600000})",
     {.Playing = true, .DriftMs = 600'000},
     R"({"dr":600000,"pl":1,"tr":0,"type":"net"})"},
};

TEST(NetReport, ReceivedLinesReadStrictlyAndWriteBack) {
  for (const LineCase& c : kLines) {
    SCOPED_TRACE(c.line);
    const Report r = Read(c.line);
    // Comparing the report shows what was understood, and comparing the text shows what is passed
    // on. A figure wrongly kept by the reader but left out by the writer would show only in the
    // first.
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(wire::Encode(r.ToJSON()), c.back);
  }
}

TEST(NetReport, AMissingMapIsTheUnknownReport) {
  const Report r = ReportFromJSON(nullptr);
  EXPECT_EQ(r, Report{});
  // Two marks stand for unknown. -1 cannot serve for the signal strength, because -1 is a valid
  // reading between -127 and 0, so it has its own constant; yes/no figures and totals are never
  // negative when known and use -1.
  EXPECT_EQ(r.Rssi, kUnknownInt);
  EXPECT_EQ(r.Metered, -1);
  EXPECT_EQ(r.Stalls, -1);
  EXPECT_EQ(r.Transport, 0);
}

// A record within every bound, as a device writes it.
Report RandomInBound(std::mt19937& rng) {
  // Both ends are included. For pick(-127, 0) the remainder is taken modulo 128, giving 0 to 127,
  // and adding -127 gives -127 to 0. The remainder is cast to a signed type before the addition so
  // that a negative `lo` is not turned into a huge unsigned number.
  const auto pick = [&](int lo, int hi) {
    return static_cast<int>(lo + static_cast<int64_t>(rng() % (uint64_t(hi - lo) + 1)));
  };
  // One draw in four gives unknown. The value is an argument, so its own draw has already been
  // made by then, whichever result is returned.
  const auto maybe = [&](int v, int unknown) { return rng() % 4 == 0 ? unknown : v; };
  static const char* const kGateways[] = {"", "10.0.0.1", "192.168.43.1", "172.20.10.1",
                                          "169.254.0.1"};
  Report r;
  r.Transport = pick(0, 3);
  r.Rssi = maybe(pick(-127, 0), kUnknownInt);
  r.LinkMbps = maybe(pick(1, 100'000), kUnknownInt);
  r.FreqMhz = maybe(pick(2400, 7200), kUnknownInt);
  r.Metered = pick(-1, 1);
  r.Sharing = pick(-1, 1);
  r.OwnData = pick(-1, 1);
  r.Gateway = kGateways[rng() % std::size(kGateways)];
  r.RxKbps = maybe(pick(0, 10'000'000), kUnknownInt);
  // The totals are set together or stay unknown together. A record with only some of them would
  // lose the rest on reading and fail the round trip.
  if (rng() % 3 != 0) {
    r.Stalls = rng() % 50;
    // The cast comes before the multiplication so that the product, up to about 3.0e10, is formed
    // in 64 bits.
    r.StallMs = static_cast<int64_t>(rng()) * 7 % kTotalMax;
    // Stays within the last 1000 ms below the limit, so the upper bound is exercised in each
    // record that has totals.
    r.QuietMs = kTotalMax - static_cast<int64_t>(rng() % 1000);
  }
  r.Playing = rng() % 2 == 0;
  r.QuietNow = rng() % 2 == 0;
  r.DriftMs = maybe(pick(-600'000, 600'000), kUnknownInt);
  // This must follow the choice of Playing: the reader drops a not-playing time from a playing
  // report, and the record would then not come back equal.
  if (!r.Playing && rng() % 2 == 0) r.NotPlayingMs = rng() % 100'000;
  r.Flip = rng() % 2 == 0;
  return r;
}

// The fixed seed makes a failure repeatable, and the loop ends at the first failing record so that
// its line is not buried under later ones.
TEST(NetReport, InBoundRecordsSurviveTheLine) {
  std::mt19937 rng(5511);
  for (int i = 0; i < 2000 && !HasFailure(); ++i) {
    const Report r = RandomInBound(rng);
    const std::string line = wire::Encode(r.ToJSON());
    EXPECT_EQ(Read(line), r) << line;
  }
}

void ExpectInBounds(const Report& r, const std::string& text) {
  // Unknown is tested apart from the range because the mark need not lie inside it.
  const auto unknownOr = [](int v, int lo, int hi) {
    return v == kUnknownInt || (v >= lo && v <= hi);
  };
  EXPECT_TRUE(r.Transport >= 0 && r.Transport <= 3) << text;
  EXPECT_TRUE(unknownOr(r.Rssi, -127, 0)) << text;
  EXPECT_TRUE(unknownOr(r.LinkMbps, 1, 100'000)) << text;
  EXPECT_TRUE(unknownOr(r.FreqMhz, 2400, 7200)) << text;
  EXPECT_TRUE(unknownOr(r.RxKbps, 0, 10'000'000)) << text;
  EXPECT_TRUE(unknownOr(r.DriftMs, -600'000, 600'000)) << text;
  for (int flag : {r.Metered, r.Sharing, r.OwnData})
    EXPECT_TRUE(flag >= -1 && flag <= 1) << text;
  // A mix such as 1, 2, -1 satisfies neither condition, which is how a partly kept set of totals
  // is caught.
  const bool allKnown = r.Stalls >= 0 && r.StallMs >= 0 && r.QuietMs >= 0;
  const bool allUnknown = r.Stalls == -1 && r.StallMs == -1 && r.QuietMs == -1;
  EXPECT_TRUE(allKnown || allUnknown) << text;
  for (int64_t t : {r.Stalls, r.StallMs, r.QuietMs})
    EXPECT_LE(t, kTotalMax) << text;
  EXPECT_TRUE(r.NotPlayingMs == -1 ||
              (!r.Playing && r.NotPlayingMs >= 0 && r.NotPlayingMs <= kTotalMax))
      << text;
  EXPECT_TRUE(r.Gateway.empty() || (jrt::Len(r.Gateway) <= 15 && wire::PrivateIpJava(r.Gateway)))
      << text;
}

// Damaged text may be refused by the decoder or reach the reader with odd values. Only the second
// kind is checked, for bounds first and then for a stable round trip.
TEST(NetReport, DamagedLinesReadWithinBounds) {
  const char* const pieces[] = {
      "-",    "1", "0", "99999999999",         "4294967297", "\"",   "1e400", ".5", "true",
      "null", ":", ",", "\"gw\":\"10.0.0.1\"", "\"np\":",    "\xff", "[",     "{"};
  std::mt19937 rng(7);
  int read = 0;
  for (int i = 0; i < 3000 && !HasFailure(); ++i) {
    const std::string text =
        palimbrosa::testing::Mutate(kLines[rng() % std::size(kLines)].line, rng, pieces);
    // Decoded here and not through Read, which would count each refused text as a failure.
    const base::Result<wire::Object> o = wire::Decode(text);
    if (!o.ok()) continue;
    ++read;
    const Report r = ReportFromJSON(&*o);
    ExpectInBounds(r, text);
    // What the reader keeps, it writes back so that it reads the same again.
    EXPECT_EQ(Read(wire::Encode(r.ToJSON())), r) << text;
  }
  EXPECT_GT(read, 500) << "the run should reach the reader, not only the decoder";
}

// The cases stand on both sides of each edge: 2499 is still in the lowest band and 2500 in none,
// while 5924 and 5925 fall in neighbouring bands with no gap.
TEST(NetReport, BandByFrequency) {
  const std::pair<int, const char*> cases[] = {
      {2399, ""},      {2400, "2.4 GHz"}, {2499, "2.4 GHz"}, {2500, ""},        {4899, ""},
      {4900, "5 GHz"}, {5924, "5 GHz"},   {5925, "6 GHz"},   {kUnknownInt, ""},
  };
  for (const auto& [mhz, band] : cases) {
    EXPECT_EQ(Report{.FreqMhz = mhz}.Band(), band) << mhz;
  }
}

// Times are cut to tenths, not rounded: 150 ms gives 0.1 s, 99 ms gives 0.0 s and 12345 ms gives
// 12.3 s. A year is 31536000 s and is written as 3.1536E7, the way Java prints a double of that
// size. A count of one takes the singular "stall".
TEST(NetReport, DescribeWritesTheLogLine) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"tr":1,"rs":-70,"ls":54,"fq":5180,"me":1,"rx":800,"sc":1,"sm":4000,"qm":12345,"pl":1})",
       "Wi-Fi -70 dBm, 54 Mbps, 5 GHz, metered · downloading 800 kbps · 1 stall, 4.0 s stalled, "
       "12.3 s silent out of step so far"},
      {"{}", "link unknown · the player's totals unknown (no screen)"},
      {R"({"tr":2,"ap":1,"od":1,"sc":0,"sm":99,"qm":31536000000})",
       "mobile data, SHARES its connection (the hotspot), streams on its OWN mobile data · 0 "
       "stalls, 0.0 s stalled, 3.1536E7 s silent out of step so far"},
      {R"({"tr":3,"fq":2412,"sc":2,"sm":150,"qm":0})",
       "Ethernet, 2.4 GHz · 2 stalls, 0.1 s stalled, 0.0 s silent out of step so far"},
  };
  for (const auto& [line, text] : cases)
    EXPECT_EQ(Read(line).Describe(), text) << line;
}

TEST(NetReport, FlipCarriesThePlayersStateOnly) {
  constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  // Five entries are the least that make a flip; four give none.
  EXPECT_FALSE(FlipOf(std::vector<int64_t>{1, 2, 3, 1}).has_value());

  const std::optional<Report> five = FlipOf(std::vector<int64_t>{4, 500, 700, 0, 1});
  ASSERT_TRUE(five.has_value());
  // The first three entries, 4, 500 and 700, are the totals and are dropped. The fourth, 0, means
  // not playing and the fifth, 1, means silent out of step. With no sixth or seventh entry, drift
  // and not-playing time stay unknown.
  EXPECT_EQ(*five, (Report{.QuietNow = true, .Flip = true}));

  struct Case {
    std::vector<int64_t> totals;
    int drift;
    int64_t notPlaying;
  };
  // The sixth entry is the drift and the seventh the not-playing time, each judged alone: a drift
  // of 600001 becomes unknown while the 200 beside it is kept. Entries after the seventh change
  // nothing.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 600'001, 200}, kUnknownInt, 200},
      {{0, 0, 0, 0, 0, -600'000, kTotalMax + 1}, -600'000, -1},
      {{0, 0, 0, 0, 0, kNone, kTotalMax}, kUnknownInt, kTotalMax},
      {{0, 0, 0, 1, 0, 35, 200, 9, 9}, 35, -1},  // playing: no not-playing time
      {{0, 0, 0, 0, 0, 35}, 35, -1},
  };
  for (const Case& c : cases) {
    const std::optional<Report> r = FlipOf(c.totals);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->DriftMs, c.drift);
    EXPECT_EQ(r->NotPlayingMs, c.notPlaying);
    EXPECT_EQ(r->Stalls, -1) << "a flip never carries the totals";
    EXPECT_EQ(r->Transport, 0);
  }
}

}  // namespace report_test
}  // namespace palimbrosa::netbook

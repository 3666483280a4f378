#include "engine/songstart.h"

#include <gtest/gtest.h>

#include "engine/wallcells.h"
#include "wire/codec.h"

namespace palimbrosa::engine {
namespace {

SongStart read(const char* json) {
  auto m = wire::Decode(json);
  EXPECT_TRUE(m.ok()) << json;
  auto [s, ok] = SongStartFromJSON(&*m);
  EXPECT_TRUE(ok);
  return s;
}

TEST(SongStart, DescribesEachKindOfStart) {
  const std::string clean =
      R"({"st":1,"seq":12,"ld":5000,"pr":3200,"sl":1800,"co":140,"lu":250,"la":0,"lk":4700,"fd":-35,"hs":-40,"tn":12})";
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {clean,
       "song start: primed in 3200 ms of 5000 (1800 ms to spare) · on schedule, play→motion 140 "
       "ms (lead applied 250) · first drift -35 ms · locked in 4.7 s · handset -40 ms, trim now "
       "+12"},
      {R"({"st":1,"ld":5000,"pr":3200,"sl":-600,"la":900,"hs":5})",
       "song start: primed in 3200 ms of 5000 (600 ms TOO LATE) · began 900 ms late · NOT locked "
       "by the report · handset +5 ms, trim now 0"},
      {R"({"st":0,"seq":3})",
       "song start: player never moved, buffer never hot · handset 0 ms, trim now 0"},
      {R"({"st":0,"re":1,"ld":4000,"pt":-7})",
       "song start: player never moved (lead 4000 ms) · handset 0 ms, trim now 0, last song "
       "ended at -7"},
      {R"({"st":1,"re":1,"fd":20,"lk":2000})",
       "song start: mid-song (no lead to prime with) · first drift 20 ms · locked in 2.0 s · "
       "handset 0 ms, trim now 0"},
      {R"({"st":1,"ld":4500,"lk":900})",
       "song start: not primed by the start (lead 4500 ms) · on schedule · locked in 0.9 s · "
       "handset 0 ms, trim now 0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read(c.json.c_str()).Describe(), c.want) << c.json;
}

TEST(SongStart, ClampsEveryValueOnReading) {
  SongStart s = read(R"({"pr":-5,"ld":99999,"hs":1200,"co":"140","st":true,"re":2,"la":-3})");
  EXPECT_EQ(s.prime, 0);
  EXPECT_EQ(s.lead, 60000);
  EXPECT_EQ(s.handset, 800);
  EXPECT_EQ(s.cost, 140);
  EXPECT_FALSE(s.started);
  EXPECT_FALSE(s.reactive);
  EXPECT_EQ(s.seq, -1);
  EXPECT_EQ(s.late, 0);
  EXPECT_EQ(s.lock, kUnknown);
  EXPECT_FALSE(SongStartFromJSON(nullptr).second);
}

TEST(SongStart, WritesKnownValuesOnly) {
  SongStart s = read(R"({"st":1,"re":1,"seq":4,"ld":5000})");
  EXPECT_EQ(wire::Encode(s.ToJSON()),
            R"({"hs":0,"la":0,"ld":5000,"lu":0,"re":1,"seq":4,"st":1,"tn":0})");
}

TEST(SongStart, NextLead) {
  EXPECT_EQ(NextLeadMs(4000, kUnknown, false), 4500);
  EXPECT_EQ(NextLeadMs(6000, 300, false), 6700);
  EXPECT_EQ(NextLeadMs(6000, 3000, false), 5500);
  EXPECT_EQ(NextLeadMs(7500, 200, true), 8000);
  EXPECT_EQ(NextLeadMs(5000, kUnknown, true), 6500);
}

TEST(WallCells, ExactlyNCellsOfZeroToThree) {
  auto cells = [](const char* json, int64_t n) {
    auto l = wire::DecodeArray(json);
    return ParseCells(&*l, n);
  };
  EXPECT_EQ(cells("[0,\"1\",2]", 3), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(cells("[0,1,4]", 3));
  EXPECT_FALSE(cells("[0,1]", 3));
  EXPECT_FALSE(cells("[0,-1]", 2));
  EXPECT_FALSE(cells("[]", 0));
  EXPECT_FALSE(ParseCells(nullptr, 2));
}

}  // namespace
}  // namespace palimbrosa::engine

/*
 * Checks how a song's start report is read, described and written back, and how the next lead is
 * worked out, against rows kept in a JSON file. The file is decoded once and shared; each test
 * takes its table by name and walks the rows, parsing reports through one helper that also expects
 * the parse to succeed. A missing report and a freshly made SongStart are checked in code instead.
 */
#include "engine/songstart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "wire/codec.h"

namespace palimbrosa::engine {
namespace songstart_test {

// The cases the page's own reader passes as well (tests/web/stage/songstart.test.mjs).
const wire::Object& cases() {
  // If the file cannot be decoded this stays an empty object, so every later table lookup fails by
  // name too.
  static const wire::Object all = [] {
    std::ifstream in(TEST_SOURCE_DIR "/songstart_cases.json");
    std::stringstream text;
    text << in.rdbuf();
    auto m = wire::Decode(text.str());
    EXPECT_TRUE(m.ok()) << "songstart_cases.json does not read";
    return m.ok() ? *m : wire::Object{};
  }();
  return all;
}

const wire::List& table(const char* name) {
  static const wire::List none;
  const wire::List* l = wire::OptArray(&cases(), name);
  // An empty table is a failure as well, or a test looping over it would pass without checking
  // anything.
  EXPECT_TRUE(l && !l->empty()) << "no " << name << " cases";
  return l ? *l : none;
}

SongStart read(const wire::Object* report) {
  auto [s, ok] = SongStartFromJSON(report);
  EXPECT_TRUE(ok);
  return s;
}

TEST(SongStart, DescribesEachKindOfStart) {
  for (const wire::Value& v : table("describe")) {
    const wire::Object* c = v.ifObject();
    ASSERT_TRUE(c);
    const wire::Object* report = wire::OptObject(c, "report");
    EXPECT_EQ(read(report).Describe(), wire::OptString(c, "line", "?")) << wire::Encode(*report);
  }
}

TEST(SongStart, ClampsEveryValueOnReadingAndWritesKnownOnesOnly) {
  for (const wire::Value& v : table("read")) {
    const wire::Object* c = v.ifObject();
    ASSERT_TRUE(c);
    const wire::Object* report = wire::OptObject(c, "report");
    const wire::Object* written = wire::OptObject(c, "written");
    ASSERT_TRUE(report && written);
    EXPECT_EQ(wire::Encode(read(report).ToJSON()), wire::Encode(*written)) << wire::Encode(*report);
  }
  // With no report, ok is false and the value beside it writes zeros, seq included, unlike a fresh
  // SongStart, whose seq is -1.
  auto [none, ok] = SongStartFromJSON(nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(wire::Encode(none.ToJSON()),
            R"({"co":0,"fd":0,"hs":0,"la":0,"ld":0,"lk":0,"lu":0,"pr":0,"pt":0,"seq":0,"sl":0,"st":0,"tn":0})");
  const SongStart fresh;
  EXPECT_EQ(fresh.lead, kUnknown);
  EXPECT_EQ(fresh.prevTrim, kUnknown);
  EXPECT_EQ(fresh.seq, -1);
}

// A row holds the lead used, the slack, a flag and the expected next lead; a null slack is passed
// as kUnknown.
TEST(SongStart, NextLead) {
  for (const wire::Value& v : table("nextLead")) {
    const wire::List* c = v.ifList();
    ASSERT_TRUE(c && c->size() == 4);
    const int64_t slack = (*c)[1].isNull() ? kUnknown : (*c)[1].asInt();
    EXPECT_EQ(NextLeadMs((*c)[0].asInt(), slack, (*c)[2].asBool()), (*c)[3].asInt())
        << "lead used " << (*c)[0].asInt() << ", slack " << slack;
  }
}

}  // namespace songstart_test
}  // namespace palimbrosa::engine

// The health view: the host's "nets" line against its golden text, the members' reader, the
// page's copy, and the room speaker as the host chooses it and as each device asks after it.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../mutate.h"
#include "book_fixture.h"
#include "jrt/text.h"
#include "netbook/view.h"
#include "wire/codec.h"

namespace palimbrosa::netbook {
namespace view_test {

using testing::BookTest;
using testing::InStep;

// As with reports, text that does not decode fails the test and yields a default view, so the
// checks that follow still run.
View Read(std::string_view text) {
  const base::Result<wire::Object> o = wire::Decode(text);
  EXPECT_TRUE(o.ok()) << text;
  return o.ok() ? ViewFromJSON(&*o) : View{};
}

// Opened as binary so that the bytes arrive unchanged. The caller compares the whole content, so
// even a line break at the end of the file would count as a difference. A file that does not open
// is reported and gives an empty string.
std::string Golden(const char* name) {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name << " does not open";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using ViewBuild = BookTest;

// Five devices: the host; one without a report; one resting automatically on Wi-Fi with every
// link key; one silent out of step with a drift; one kept on Ethernet.
TEST_F(ViewBuild, TheLineIsTheGoldenText) {
  // Fields left out here stay unknown. That lets the golden text cover absent keys as well as
  // present ones.
  const Report host{.Transport = TR_ETHERNET,
                    .LinkMbps = 1000,
                    .RxKbps = 2400,
                    .Stalls = 0,
                    .StallMs = 0,
                    .QuietMs = 0,
                    .Playing = true,
                    .DriftMs = -3};
  const Report kept{.Transport = TR_ETHERNET,
                    .Metered = 0,
                    .Stalls = 0,
                    .StallMs = 0,
                    .QuietMs = 0,
                    .Playing = true};
  Report quiet{
      .Transport = TR_WIFI, .Rssi = -80, .Stalls = 0, .StallMs = 0, .QuietMs = 0, .Playing = true};
  h.MemberJoin("pc-00000000000000a1", "Host PC", "192.168.1.10", true, true, true, Now(), true);
  Net("pc-00000000000000a1", host);
  Join("new", "192.168.1.11");
  Dev& rest = Join("resting", "192.168.1.12");
  Net("resting", Report{.Transport = TR_WIFI,
                        .Rssi = -71,
                        .LinkMbps = 144,
                        .FreqMhz = 5180,
                        .Metered = 0,
                        .Sharing = 0,
                        .Gateway = "192.168.1.10",
                        .OwnData = 0,
                        .RxKbps = 1800,
                        .Stalls = 3,
                        .StallMs = 2000,
                        .QuietMs = 0,
                        .NotPlayingMs = 20'000});
  // The resting state is set directly on the entry, so the line does not depend on the rules that
  // would put a device to rest.
  rest.Resting = rest.RestedAuto = true;
  rest.RestAt = Now();
  Join("quiet", "192.168.1.13");
  Net("quiet", quiet);
  Join("kept", "192.168.1.14").Kept = true;
  Net("kept", kept);
  // Three devices report again after a minute. The resting one keeps its first report and the new
  // one still has none, so the line mixes fresh, older and missing reports.
  To(60'000);
  Net("pc-00000000000000a1", host);
  Net("kept", kept);
  // Compared with its first report, this device has 4 more stalls, 4321 ms more stalled time and
  // 12345 ms more silence.
  quiet.QuietNow = true;
  quiet.DriftMs = 850;
  quiet.Stalls = 4;
  quiet.StallMs = 4321;
  quiet.QuietMs = 12'345;
  Net("quiet", quiet);

  const std::string line = wire::Encode(BuildView(h, Now(), "quiet"));
  EXPECT_EQ(line, Golden("nets_view.json"));

  // Read back, the page's copy is the same line without its type.
  const View v = Read(line);
  wire::Object copy = *wire::Decode(line);
  // The page's copy is written without a type, so the key must go before the two texts can match.
  // Both sides then pass through the same encoder.
  copy.erase("type");
  EXPECT_EQ(wire::Encode(v.ToJSON()), wire::Encode(copy));
  EXPECT_EQ(v.Row("resting")->Band(), "5 GHz");
}

// With no devices the line still carries its counters and an empty row list, so a reader finds
// those keys in every case shown here. Switching the automatic mode off changes "ar" from 1 to 0
// and survives the reading.
TEST_F(ViewBuild, AnEmptyBook) {
  EXPECT_EQ(wire::Encode(BuildView(h, Now(), "")),
            R"({"ar":1,"m":[],"n":0,"ps":0,"pw":0,"type":"nets"})");
  h.SetAuto(false);
  const View v = Read(wire::Encode(BuildView(h, Now(), "")));
  EXPECT_FALSE(v.Auto);
  EXPECT_TRUE(v.Devs.empty());
  EXPECT_EQ(wire::Encode(v.ToJSON()), R"({"ar":0,"m":[],"n":0,"ps":0,"pw":0})");
}

TEST_F(ViewBuild, AnHoursStallShowsAsTheMost) {
  Join("a");
  Net("a", InStep(0));
  To(60'000);
  Net("a", InStep(3'600'000));
  const View v = Read(wire::Encode(BuildView(h, Now(), "")));
  ASSERT_EQ(v.Devs.size(), 1u);
  // The figure is in tenths of a second: 3600000 ms are 36000 tenths. That is also the largest
  // value the reader accepts, since 36001 reads as 0.
  EXPECT_EQ(v.Devs[0].StallDs, 36'000);
  EXPECT_EQ(v.Devs[0].Grade, G_POOR);
}

// Gives the rows d0 to d(n-1) separated by commas, without the surrounding brackets, so that
// callers can put other rows in front. `extra` follows the id's closing quote and therefore has to
// begin with its own comma.
std::string Rows(int n, const std::string& extra = "") {
  std::string s;
  for (int i = 0; i < n; ++i) {
    // The separator is made a std::string first, because two plain character pointers cannot be
    // added.
    s += std::string(i ? "," : "") + R"({"id":"d)" + std::to_string(i) + "\"" + extra + "}";
  }
  return s;
}

TEST(ViewRead, ReceivedViewsReadWithinBounds) {
  const std::string id70(70, 'x');
  struct Case {
    std::string line;
    std::string copy;  // Encode of the page's copy
  };
  // Figures out of range fall back instead of being clamped: "n" of 1001 becomes 0, while 1000
  // stays. Text fields are more lenient: a speaker given as the number 7 reads as "7", and blanks
  // around the host id are trimmed. For "ar", 2 reads as off, but a missing value or the text "x"
  // leaves the default, on.
  const Case cases[] = {
      {"{}", R"({"ar":1,"m":[],"n":0,"ps":0,"pw":0})"},
      {R"({"ar":0,"ps":3,"pw":65536,"n":1001,"hs":" h\t","sp":7})",
       R"({"ar":0,"hs":"h","m":[],"n":0,"ps":0,"pw":0,"sp":"7"})"},
      {R"({"ar":2,"ps":2,"pw":65535,"n":1000})", R"({"ar":0,"m":[],"n":1000,"ps":2,"pw":65535})"},
      {R"({"ar":"x","m":{"id":"a"}})", R"({"ar":1,"m":[],"n":0,"ps":0,"pw":0})"},
      // An unreported row: playing and heard, copied without "pl" or "tr".
      {R"({"m":[{"id":"a"}]})",
       R"({"ar":1,"m":[{"g":-1,"id":"a","lt":0,"qd":0,"sd":0,"w":0}],"n":0,"ps":0,"pw":0})"},
      // "ra" without "rt"; out-of-range figures fall back; "hd" 0 is the only "not heard".
      {R"({"m":[{"id":"a","ra":1,"g":3,"w":-1,"lt":101,"sd":36001,"qd":-1,"tr":4,"rs":1,"ls":0,)"
       R"("fq":2399,"rx":-1,"dr":600001,"me":2,"ap":-1,"od":"1","hd":2,"pl":0,"kp":1,"qn":1}]})",
       R"({"ar":1,"m":[{"g":-1,"id":"a","kp":1,"lt":0,"od":1,"pl":0,"qd":0,"qn":1,)"
       R"("sd":0,"tr":0,"w":0}],"n":0,"ps":0,"pw":0})"},
      {R"({"m":[{"id":"a","hd":0,"rt":1,"ra":1,"tr":1,"rs":0,"ls":100000,"fq":7200,"rx":0,)"
       R"("dr":-600000,"me":1,"ap":0,"g":2,"w":65535,"lt":100,"sd":36000,"qd":36000}]})",
       R"({"ar":1,"m":[{"ap":0,"dr":-600000,"fq":7200,"g":2,"hd":0,"id":"a","ls":100000,)"
       R"("lt":100,"me":1,"qd":36000,"ra":1,"rs":0,"rt":1,"rx":0,"sd":36000,"tr":1,"w":65535}],)"
       R"("n":0,"ps":0,"pw":0})"},
      // Broken rows and repeated ids are dropped; ids are cut to 64 units.
      {R"({"m":[1,{"id":""},{"id":" "},{"g":1},{"id":"a","g":1},{"id":"a","g":2},{"id":")" + id70 +
           R"("}]})",
       R"({"ar":1,"m":[{"g":1,"id":"a","lt":0,"qd":0,"sd":0,"w":0},{"g":-1,"id":")" +
           std::string(64, 'x') + R"(","lt":0,"qd":0,"sd":0,"w":0}],"n":0,"ps":0,"pw":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each line is judged by its copy, which shows both what was dropped and which defaults were
    // filled in.
    const View v = Read(c.line);
    EXPECT_EQ(wire::Encode(v.ToJSON()), c.copy);
    // The copy reads back as the same view.
    EXPECT_EQ(Read(c.copy), v);
  }
  // The automatic mode is on when nothing is known, the same default as for an empty object.
  EXPECT_TRUE(ViewFromJSON(nullptr).Auto);

  // The copy leaves out playing and heard for such a row, so these defaults can be seen only in
  // the view itself. A device that has not reported is taken as audible.
  const View unreported = Read(R"({"m":[{"id":"a"}]})");
  EXPECT_TRUE(unreported.Devs[0].Playing);
  EXPECT_TRUE(unreported.Devs[0].Heard);
  EXPECT_FALSE(unreported.Devs[0].Reported);
}

TEST(ViewRead, AtMost64RowsAndRepeatsDoNotCount) {
  const View many = Read(R"({"m":[)" + Rows(70) + "]}");
  // Of d0 to d69 the first 64 are kept, so the last is d63, and the lookup by id holds the same
  // number as the list.
  ASSERT_EQ(many.Devs.size(), 64u);
  EXPECT_EQ(many.Devs.back().Id, "d63");
  EXPECT_EQ(many.byId.size(), 64u);

  // The list holds 73 entries, three of them repeats: d0 twice more and d1 once more. If repeats
  // used up places, the 64 would be filled at d60; because they do not, the last row is still d63.
  const View repeats =
      Read(R"({"m":[{"id":"d0","g":2},{"id":"d0"},{"id":"d1"},)" + Rows(70) + "]}");
  ASSERT_EQ(repeats.Devs.size(), 64u);
  EXPECT_EQ(repeats.Row("d0")->Grade, 2) << "the first row of an id counts";
  EXPECT_EQ(repeats.Devs.back().Id, "d63");
  EXPECT_EQ(repeats.Row("d64"), nullptr);
}

TEST(ViewRead, DamagedViewsReadWithinBounds) {
  // The golden line brings a full view, and the short one packs flags and figures into two rows,
  // so a single change often lands on a value that matters.
  const std::string seeds[] = {
      Golden("nets_view.json"),
      R"({"m":[{"id":"a","hd":0,"rt":1,"ra":1,"tr":1,"rs":0,"sd":36000},{"id":"b"}],"sp":"a"})",
  };
  const char* const pieces[] = {"{",    "}",       "[",     "]",     ",",          ":",
                                "\"",   "-1",      "36001", "1e400", "4294967297", "true",
                                "null", "\"id\":", "\xff",  "\t"};
  std::mt19937 rng(104);
  int read = 0;
  for (int i = 0; i < 3000 && !HasFailure(); ++i) {
    const std::string text = ::palimbrosa::testing::Mutate(seeds[rng() % 2], rng, pieces);
    const base::Result<wire::Object> o = wire::Decode(text);
    // Text the decoder refuses says nothing about the reader and is not counted. The total after
    // the loop makes sure that enough texts got past this point.
    if (!o.ok()) continue;
    ++read;
    const View v = ViewFromJSON(&*o);
    EXPECT_LE(v.Devs.size(), kViewRowsMax) << text;
    // Equal sizes mean that no id stands twice in the list and that no dropped row is left in the
    // lookup.
    EXPECT_EQ(v.byId.size(), v.Devs.size()) << text;
    for (const ViewDev& d : v.Devs) {
      EXPECT_TRUE(!d.Id.empty() && jrt::Len(d.Id) <= 64) << text;
      EXPECT_TRUE(d.Grade >= G_UNKNOWN && d.Grade <= G_POOR) << text;
      EXPECT_TRUE(d.StallDs >= 0 && d.StallDs <= 36'000 && d.QuietDs >= 0 && d.QuietDs <= 36'000)
          << text;
      // Resting automatically is a kind of resting, so the first flag without the second would
      // contradict itself.
      EXPECT_TRUE(!d.RestAuto || d.Resting) << text;
    }
    EXPECT_EQ(Read(wire::Encode(v.ToJSON())), v) << text;
  }
  EXPECT_GT(read, 300) << "the run should reach the reader, not only the decoder";
}

// ---- The room ----

using RoomSpeaker = BookTest;

TEST_F(RoomSpeaker, TheHostChoosesTheDeviceNearestTheSchedule) {
  // With `reported` false no report is sent, and the playing, quiet and drift values of that row
  // are not used.
  struct Row {
    const char* id;
    bool reported;
    bool playing;
    bool quiet;
    int drift;
    bool resting;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* previous;
    const char* want;  // "" for none
  };
  // Nearness is the size of the drift without its sign: 80 beats -120, and 80 against -80 is a tie
  // that goes to the smaller id, where "B" sorts before "b". A single device that the room hears
  // and that is not resting leaves no speaker at all, and a device without a report counts as
  // heard.
  const Case cases[] = {
      {"drifts -120 and 80: the 80",
       {{"a", true, true, true, -120, false}, {"b", true, true, true, 80, false}},
       "",
       "b"},
      {"80 and -80: the smaller id",
       {{"b", true, true, true, 80, false}, {"B", true, true, true, -80, false}},
       "",
       "B"},
      {"an unknown drift loses to a known one",
       {{"a", true, true, true, kUnknownInt, false}, {"b", true, true, true, 600'000, false}},
       "",
       "b"},
      {"a silent device that does not play loses",
       {{"a", true, false, true, 0, false}, {"b", true, true, true, 500'000, false}},
       "",
       "b"},
      {"the previous speaker stays while it plays",
       {{"a", true, true, true, 10, false}, {"b", true, true, true, 300, false}},
       "b",
       "b"},
      {"the previous speaker gives way when it stops",
       {{"a", true, true, true, 10, false}, {"b", true, false, true, 300, false}},
       "b",
       "a"},
      {"one device playing aloud: none",
       {{"a", true, true, true, 10, false}, {"b", true, true, false, 0, false}},
       "",
       ""},
      {"one device without a report: none",
       {{"a", true, true, true, 10, false}, {"b", false, false, false, 0, false}},
       "",
       ""},
      {"a device playing aloud while resting does not count",
       {{"a", true, true, true, 10, false}, {"b", true, true, false, 0, true}},
       "",
       "a"},
      {"a stopped device the room cannot hear is passed over",
       {{"a", true, true, true, 10, false}, {"b", true, false, false, 0, false}},
       "",
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty book with the clock at 0, so no device or speaker carries
    // over from the case before.
    h = Health{};
    To(0);
    for (const Row& r : c.rows) {
      Dev& d = Join(r.id);
      if (r.reported) {
        Net(r.id, Report{.Playing = r.playing, .QuietNow = r.quiet, .DriftMs = r.drift});
      }
      d.Resting = r.resting;
    }
    To(5000);  // a stop is heard for 3 s
    const optId sp = h.roomSpeaker(c.previous, Now());
    // An absent speaker is compared as the empty text, so the id is used only when the result is
    // marked as present.
    EXPECT_EQ(sp.ok ? sp.id : "", c.want);
  }
}

// In the picture each device is its id, then + when heard or - when not, then x when resting or a
// space. After the bar comes the speaker, or null. At first A is heard, so there is none; once A's
// flip makes it silent too, A is chosen.
TEST_F(RoomSpeaker, ThePictureChangesWithWhatTheRoomHears) {
  Join("A");
  Net("A", InStep());
  Join("B");
  Net("B", Report{.Playing = true, .QuietNow = true});
  h.Entry("B")->Resting = true;
  EXPECT_EQ(h.RoomPicture("", Now()), "A+ B-x|null");
  h.Entry("B")->Resting = false;
  h.Flip("A", Now(), Report{.Playing = true, .QuietNow = true, .Flip = true});
  EXPECT_EQ(h.RoomPicture("", Now()), "A- B- |A");
}

TEST_F(RoomSpeaker, HeardFollowsTheTimeline) {
  struct Case {
    const char* name;
    bool playedAfterMark;
    int64_t stoppedAt;
    int64_t markAt;  // the new timeline's anchor
    int64_t now;
    bool want;
  };
  // Without play in the new timeline the age of the last word is measured from the mark: 11999 -
  // 10000 = 1999 ms still counts as heard at 20000, and 2000 ms does not. After play in the
  // timeline the 3 s since the stop decide: 12999 - 10000 = 2999 ms is heard, 3000 ms is not.
  const Case cases[] = {
      {"stopped 2999 ms ago", true, 10'000, 0, 12'999, true},
      {"stopped 3000 ms ago", true, 10'000, 0, 13'000, false},
      {"its last word is older than the timeline", true, 10'000, 11'000, 20'000, true},
      {"not played in the timeline, word 1999 ms into it", false, 11'999, 10'000, 20'000, true},
      {"not played in the timeline, word 2000 ms into it", false, 12'000, 10'000, 20'000, false},
      {"played in the timeline", true, 10'500, 10'000, 20'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h = Health{};
    To(0);
    Join("a");
    // This first report does not play, so a case with `playedAfterMark` false has no play at all,
    // before or after the mark.
    Net("a", Report{.Stalls = 0, .StallMs = 0, .QuietMs = 0});
    h.Timeline(At(c.markAt), At(c.markAt));
    if (c.playedAfterMark) {
      // With the mark at 0 the play is put at 1 ms, which keeps it later than both the mark and
      // the first report, made at 0.
      To(std::max(c.markAt, int64_t{1}));
      Net("a", InStep());
    }
    To(c.stoppedAt);
    Net("a", Report{});
    To(c.now);
    EXPECT_EQ(h.Heard(D("a"), Now()), c.want);
    const std::string line = wire::Encode(BuildView(h, Now(), ""));
    // The line writes "hd" only as 0, for a device that is not heard. Its absence therefore has to
    // agree with `want`.
    EXPECT_EQ(line.find(R"("hd":0)") == std::string::npos, c.want) << line;
  }
}

TEST(RoomView, AsADeviceSeesIt) {
  // In this view "me" and "silent" are not heard, while "loud" and "singer" are, since a row
  // without "hd" counts as heard.
  const View view = Read(R"({"sp":"me","m":[{"id":"me","hd":0},{"id":"loud"},)"
                         R"({"id":"silent","hd":0},{"id":"singer"}]})");
  using M = wire::Member;
  struct Case {
    const char* name;
    std::vector<M> members;
    const char* self;
    const char* except;
    bool heard;
    bool speak;
  };
  // The device passed as `except` is left out, so the singer does not make the room loud. A member
  // that the view lacks counts as heard, as "newcomer" shows, but the asking device does not: "x"
  // is missing too and the room stays silent. Speaking needs a silent room and the asker's own id
  // as the view's speaker.
  const Case cases[] = {
      {"only this PC and the singer",
       {M{.Id = "me"}, M{.Id = "singer"}},
       "me",
       "singer",
       false,
       true},
      {"not the speaker", {M{.Id = "x"}, M{.Id = "silent"}}, "x", "", false, false},
      {"a device the room hears", {M{.Id = "me"}, M{.Id = "loud"}}, "me", "", true, false},
      {"a member the view misses", {M{.Id = "me"}, M{.Id = "newcomer"}}, "me", "", true, false},
      {"resting and stepped-out members are left out",
       {M{.Id = "me"}, M{.Id = "loud", .Rest = true}, M{.Id = "singer", .Out = true},
        M{.Id = "silent"}},
       "me",
       "",
       false,
       true},
      {"no self id never speaks", {M{.Id = "silent"}}, "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RoomAnswer a = Room(&view, c.members, c.self, c.except);
    EXPECT_EQ(a.heard, c.heard);
    EXPECT_EQ(a.speak, c.speak);
  }
  // Without a view nothing is known about the room, so it counts as heard and the device stays
  // quiet.
  const RoomAnswer none = Room(nullptr, {M{.Id = "me"}}, "me", "");
  EXPECT_TRUE(none.heard);
  EXPECT_FALSE(none.speak);
}

}  // namespace view_test
}  // namespace palimbrosa::netbook

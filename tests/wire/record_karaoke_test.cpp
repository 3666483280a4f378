/*
 * Fixes the JSON form and the rules of two karaoke records: the shared state, with its singer,
 * requests and denials, and the short call that brings a singer in or out. Records are compared
 * with exact encoded text, then read back from well-formed and out-of-range input to show which
 * values are clamped, dropped or refuse the whole record. The state's own methods are run in
 * sequence on one object, so later expectations in those tests depend on the earlier calls.
 */
#include <gtest/gtest.h>

#include "jrt/text.h"
#include "wire/codec.h"
#include "wire/kar_stage.h"
#include "wire/karaoke_state.h"

namespace palimbrosa::wire {
namespace record_karaoke_test {

// Both ids have the 11-character form of a video id; a malformed one would be dropped on reading
// and take its title with it.
constexpr const char* kSong = "abcDEF123-_";
constexpr const char* kVersion = "zyxWVU987_-";

// If decoding fails, the test is marked failed and a null object is read instead, which gives the
// default state, so the caller's later checks still run without touching a missing result.
KaraokeState Read(std::string_view json) {
  base::Result<Object> o = Decode(json);
  EXPECT_TRUE(o.ok()) << json;
  return KaraokeStateFromJSON(o.ok() ? &*o : nullptr);
}

TEST(KaraokeStateRecord, WritesOptionalKeysOnlyWhenTheyMeanSomething) {
  KaraokeState k;
  // The default state writes nine keys, empty or not. Keys such as kw, pd, lk and sp are absent
  // until they are set.
  EXPECT_EQ(Encode(k.ToJSON()),
            R"({"denied":[],"fade":0,"lyrics":false,"on":false,"requests":[],"singer":"",)"
            R"("singerName":"","vid":"","vof":""})");

  k.On = true;
  k.SingerId = "m1";
  k.SingerName = "Ann";
  // Given out of order on purpose: denied ids are written sorted, while requests below keep the
  // order in which they were asked.
  k.Denied = {"z", "b"};
  k.Requests = {{"m2", "Bo", false}, {"m3", "Cy", true}};
  k.VersionOf = kSong;
  k.VersionId = kVersion;
  k.VersionTitle = "Song (karaoke)";
  k.Looking = kSong;
  k.PartyDelay = 250;
  k.PartyDelayAt = 5000;
  k.Wire = 2;
  k.Lyrics = true;
  k.Fade = 3;
  k.Speech = true;
  k.SpeakAt = 7000;
  k.SpeechReqs = true;
  EXPECT_EQ(Encode(k.ToJSON()),
            R"({"denied":["b","z"],"fade":3,"kw":2,"lk":"abcDEF123-_","lyrics":true,"on":true,)"
            R"("pd":250,"pda":5000,"requests":[{"id":"m2","name":"Bo"},)"
            R"({"id":"m3","name":"Cy","sp":1}],"singer":"m1","singerName":"Ann","sp":1,)"
            R"("spAt":7000,"spr":1,"vid":"zyxWVU987_-","vof":"abcDEF123-_",)"
            R"j("vt":"Song (karaoke)"})j");
  // Equality holds because every value here is within the reading limits, which Copy applies.
  EXPECT_EQ(k.Copy(), k);

  // Speech mode without karaoke is neither written nor read back.
  KaraokeState off = k;
  // Speech and SpeakAt stay set in the object itself; On alone decides whether they are written.
  off.On = false;
  const Object written = off.ToJSON();
  EXPECT_FALSE(Has(&written, "sp"));
  EXPECT_FALSE(Has(&written, "spAt"));
  const KaraokeState back = KaraokeStateFromJSON(&written);
  EXPECT_FALSE(back.Speech);
  EXPECT_EQ(back.SpeakAt, 0);
}

TEST(KaraokeStateRecord, ReadingAppliesTheLimits) {
  struct Case {
    const char* json;
    int32_t partyDelay;
    int64_t partyDelayAt;
    int32_t wire;
    int32_t fade;
  };
  // Limits differ by field. The delay is clamped to 0 to 1000, so 5000 becomes 1000, but kw above
  // 255 or fade above 3 falls back to 0 instead of the nearest bound. The delay's instant survives
  // only beside a positive delay, and a negative instant reads as 0.
  const Case cases[] = {
      {R"({"pd":5000,"pda":9})", 1000, 9, 0, 0}, {R"({"pd":-3,"pda":9})", 0, 0, 0, 0},
      {R"({"pd":0,"pda":9})", 0, 0, 0, 0},       {R"({"pd":10,"pda":-9})", 10, 0, 0, 0},
      {R"({"kw":300,"fade":4})", 0, 0, 0, 0},    {R"({"kw":255,"fade":3})", 0, 0, 255, 3},
      {R"({"kw":-1,"fade":-1})", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const KaraokeState k = Read(c.json);
    EXPECT_EQ(k.PartyDelay, c.partyDelay);
    EXPECT_EQ(k.PartyDelayAt, c.partyDelayAt);
    EXPECT_EQ(k.Wire, c.wire);
    EXPECT_EQ(k.Fade, c.fade);
  }

  // A title is kept only with a valid video id.
  EXPECT_EQ(Read(R"({"vid":"bad id","vt":"Orphan title"})").VersionTitle, "");
  EXPECT_EQ(Read(R"({"vid":"zyxWVU987_-","vt":"Title"})").VersionTitle, "Title");
  EXPECT_EQ(Read(R"({"sp":1,"spAt":5})").Speech, false) << "speech only while on";
  // The text "TRUE" counts as true for on, which lets the speech fields through.
  EXPECT_EQ(Read(R"({"on":"TRUE","sp":1,"spAt":5})").SpeakAt, 5);
  EXPECT_EQ(Read(R"({"singerName":")" + std::string(30, 's') + R"("})").SingerName,
            std::string(24, 's'));

  std::string denied = R"({"denied":[)";
  for (int i = 0; i < 70; ++i)
    denied += (i ? ",\"d" : "\"d") + std::to_string(i) + "\"";
  EXPECT_EQ(Read(denied + R"(]})").Denied.size(), 64u);
  // The empty id goes, the repeated one merges, the number 7 becomes text, and the ids come back
  // sorted.
  EXPECT_EQ(Read(R"({"denied":["", "a", "a", 7]})").DeniedIds(),
            (std::vector<std::string>{"7", "a"}));

  // Forty requests, some unusable: the first 32 usable ones stay, repeats included.
  std::string requests = R"({"requests":[1,{"name":"no id"},{"id":"dup"},{"id":"dup","sp":true})";
  for (int i = 0; i < 40; ++i)
    requests += R"(,{"id":"r)" + std::to_string(i) + R"(","sp":1})";
  const KaraokeState many = Read(requests + "]}");
  // The first two entries have no usable id and take no place. The two dup entries and r0 to r29
  // fill the 32, which is why index 31 holds r29.
  ASSERT_EQ(many.Requests.size(), 32u);
  EXPECT_EQ(many.Requests[0], (KaraokeRequest{"dup", "", false}));
  EXPECT_EQ(many.Requests[1], (KaraokeRequest{"dup", "", false})) << "sp true is not speech";
  EXPECT_EQ(many.Requests[2], (KaraokeRequest{"r0", "", true}));
  EXPECT_EQ(many.Requests[31].Id, "r29");
  EXPECT_EQ(KaraokeStateFromJSON(nullptr), KaraokeState{});
}

TEST(KaraokeStateRecord, RequestsAreAddedChangedAndRefused) {
  KaraokeState k;
  k.SingerId = "singer";
  k.Denied = {"banned"};
  // The current singer, a denied member and an empty id are each refused, whatever the kind asked
  // for.
  EXPECT_FALSE(k.RequestKind("singer", "S", false));
  EXPECT_FALSE(k.RequestKind("banned", "B", false));
  EXPECT_FALSE(k.RequestKind("", "E", false));

  ASSERT_TRUE(k.RequestKind("a", "A", false));
  ASSERT_TRUE(k.RequestKind("b", "B", false));
  EXPECT_FALSE(k.RequestKind("a", "Other name", false)) << "the same kind again";
  // Asking again for the other kind updates the existing request, name included, rather than
  // adding a second one.
  EXPECT_TRUE(k.RequestKind("a", "A2", true));
  EXPECT_EQ(k.Requests, (std::vector<KaraokeRequest>{{"a", "A2", true}, {"b", "B", false}}))
      << "a change of kind keeps its place";
  EXPECT_TRUE(k.HasSpeechRequest("a"));
  EXPECT_FALSE(k.HasSpeechRequest("b"));
  EXPECT_FALSE(k.HasSpeechRequest("nobody"));

  // With a and b already waiting, m2 to m31 bring the list to exactly 32.
  for (int i = 2; i < 32; ++i)
    ASSERT_TRUE(k.RequestKind("m" + std::to_string(i), "", false));
  EXPECT_FALSE(k.RequestKind("m33", "", false)) << "the 33rd request";

  EXPECT_TRUE(k.Withdraw("b"));
  EXPECT_FALSE(k.Withdraw("b"));
  // The withdrawal of b freed one place, so the same ask now succeeds.
  EXPECT_TRUE(k.RequestKind("m33", "", false));
}

TEST(KaraokeStateRecord, SingerApprovalDenialAndAllOff) {
  KaraokeState k;
  k.On = true;
  k.Wire = 2;
  k.SpeechReqs = true;
  k.VersionId = kVersion;
  k.PartyDelay = 100;
  k.Speech = true;
  ASSERT_TRUE(k.RequestKind("a", "A", false));
  ASSERT_TRUE(k.RequestKind("s", "S", true));

  // Approval takes the name passed in, not the one from the request, and removes the request.
  EXPECT_TRUE(k.Approve("a", "Ann"));
  EXPECT_EQ(k.SingerId, "a");
  EXPECT_EQ(k.SingerName, "Ann");
  EXPECT_FALSE(k.HasRequest("a"));

  k.Allow("a", false);
  EXPECT_FALSE(k.Allowed("a"));
  EXPECT_EQ(k.SingerId, "") << "a denied singer leaves the stage";
  // A denial also blocks approval until it is lifted.
  EXPECT_FALSE(k.Approve("a", "Ann"));
  k.Allow("a", true);
  EXPECT_TRUE(k.Allowed("a"));

  // Sets up one plain request beside the speech request from s, and one denial, to show what
  // AllOff keeps and what it clears.
  ASSERT_TRUE(k.RequestKind("b", "B", false));
  k.Allow("x", false);
  k.AllOff();
  EXPECT_FALSE(k.On);
  EXPECT_EQ(k.VersionId, "");
  EXPECT_EQ(k.PartyDelay, 0);
  EXPECT_FALSE(k.Speech);
  EXPECT_EQ(k.Requests, (std::vector<KaraokeRequest>{{"s", "S", true}}))
      << "only the asks to speak wait on";
  EXPECT_EQ(k.DeniedIds(), std::vector<std::string>{"x"});
  EXPECT_EQ(k.Wire, 2);
  EXPECT_TRUE(k.SpeechReqs);
}

TEST(KaraokeStateRecord, CopyAppliesTheReadingLimits) {
  KaraokeState k;
  k.SingerName = std::string(30, 'n');
  // Copy cuts the 30 characters to 24, just as reading does.
  EXPECT_EQ(jrt::Len(k.Copy().SingerName), 24);
}

TEST(KarStageRecord, ReadsOnlyWellFormedCalls) {
  struct Case {
    const char* json;
    bool ok;
    int32_t kind;
    int64_t say;
  };
  // A bad say is only reset to 0: with end at 1000, 5000 is kept but 6000 is not. A missing or
  // wrong type, an unknown k or an end of 0 refuses the whole call. The row at the int64 maximum
  // would break a check that adds its margin to end, as the sum overflows.
  const Case cases[] = {
      {R"({"type":"kstage","k":"in","end":1000,"say":6000})", true, kStageIn, 0},
      {R"({"type":"kstage","k":"in","end":1000,"say":5000})", true, kStageIn, 5000},
      {R"({"type":"kstage","k":"out","end":1000,"say":-1})", true, kStageOut, 0},
      {R"({"type":"kstage","k":"in","end":9223372036854775807,"say":9223372036854775807})", true,
       kStageIn, 9223372036854775807},
      {R"({"type":"kstage","k":"in","end":0})", false, 0, 0},
      {R"({"type":"kstage","k":"up","end":1000})", false, 0, 0},
      {R"({"type":"kstage","k":1,"end":1000})", false, 0, 0},
      {R"({"type":"karaoke","k":"in","end":1000})", false, 0, 0},
      {R"({"k":"in","end":1000})", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    base::Result<Object> o = Decode(c.json);
    ASSERT_TRUE(o.ok());
    std::optional<KarStage> s = KarStageFromJSON(&*o);
    ASSERT_EQ(s.has_value(), c.ok);
    // A refused call has no fields to compare.
    if (!s) continue;
    EXPECT_EQ(s->Kind, c.kind);
    EXPECT_EQ(s->SayHostMs, c.say);
  }
  EXPECT_FALSE(KarStageFromJSON(nullptr).has_value());
}

TEST(KarStageRecord, WrittenCallReadsBackTheSame) {
  const KarStage call{.Kind = kStageOut,
                      .Seq = 4,
                      .SingerId = "m1",
                      .SingerName = "Ann",
                      .EndHostMs = 10000,
                      .SayHostMs = 9000,
                      .Switching = true};
  EXPECT_EQ(Encode(call.ToJSON()),
            R"({"end":10000,"id":"m1","k":"out","n":"Ann","say":9000,"sq":4,"sw":1,)"
            R"("type":"kstage"})");
  // End is set to 1 because a call with end 0 would be refused on reading. The other fields stay
  // at their defaults, which leaves say and sw out of the text.
  const KarStage quiet{.EndHostMs = 1};
  EXPECT_EQ(Encode(quiet.ToJSON()), R"({"end":1,"id":"","k":"in","n":"","sq":0,"type":"kstage"})");
  // Reading must give back the omitted fields as their defaults, or quiet would not compare equal.
  for (const KarStage& s : {call, quiet, call.EndingAt(12000)}) {
    base::Result<Object> back = Decode(Encode(s.ToJSON()));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(KarStageFromJSON(&*back), s);
  }
}

}  // namespace record_karaoke_test
}  // namespace palimbrosa::wire

// This device's book of stage calls: which calls it believes, which it drops, its own turn's
// microphone and line, and the calls the karaoke state calls off.
#include "stage/member.h"

#include <gtest/gtest.h>

#include <limits>

namespace palimbrosa::stage {
namespace member_test {

constexpr int64_t kNow = 100000;
constexpr int64_t kOffset = 5000;  // this device's clock is 5 s ahead of the party's

// Builds a call whose end lies endsIn ms from now, written in the party's time. The party's now is
// 100000 − 5000 = 95000, so an endsIn of 5000 gives an EndHostMs of 100000. A sayIn of 0 leaves
// SayHostMs at 0 rather than setting it to the present.
wire::KarStage call(int64_t seq, int64_t endsIn, int32_t kind = wire::kStageIn,
                    const std::string& singer = "pc-b", int64_t sayIn = 0) {
  wire::KarStage c;
  c.Seq = seq;
  c.Kind = kind;
  c.SingerId = singer;
  c.SingerName = "Bo";
  c.EndHostMs = kNow - kOffset + endsIn;
  c.SayHostMs = sayIn ? kNow - kOffset + sayIn : 0;
  return c;
}

TEST(StageMember, ACountdownIsBelievedWithin24sAheadAndHalfASecondBehind) {
  struct Case {
    int64_t endsIn;
    int want;
  };
  // Both limits are inclusive: 24000 and −500 are shown, and one ms beyond either is not.
  for (const Case& c : std::vector<Case>{{24001, CallVerdict::kNotCountdown},
                                         {24000, CallVerdict::kShow},
                                         {-500, CallVerdict::kShow},
                                         {-501, CallVerdict::kNotCountdown}}) {
    // Each case needs a fresh book, as the same number seen twice would count as a repeat.
    Member m;
    const CallVerdict v = m.OnCall(kNow, kOffset, "pc-a", false, call(1, c.endsIn));
    EXPECT_EQ(v.code, c.want) << c.endsIn;
    EXPECT_EQ(v.msLeft, c.endsIn);
    EXPECT_EQ(m.has, c.want == CallVerdict::kShow) << c.endsIn;
  }
  // A peer's end at the edge of the 64-bit range, on a clock ahead of the party's.
  wire::KarStage far = call(1, 0);
  // Turning this end into local time would add 5000 to the largest int64 and overflow. The call
  // has to be turned down and leave nothing stored.
  far.EndHostMs = std::numeric_limits<int64_t>::max();
  Member m;
  EXPECT_EQ(m.OnCall(kNow, kOffset, "pc-a", false, far).code, CallVerdict::kNotCountdown);
  EXPECT_FALSE(m.has);
}

TEST(StageMember, TheSameCallEndingLaterMovesTheMicrophoneAndSaysNothingAgain) {
  Member m;
  // The singer is this device, so the call also sets its microphone and line: with now at 100000,
  // the line is due at 104000 and the microphone opens at 105000.
  const CallVerdict first = m.OnCall(kNow, kOffset, "pc-b", false, call(3, 5000, 1, "pc-b", 4000));
  EXPECT_FALSE(first.same);
  EXPECT_TRUE(first.say);
  EXPECT_EQ(first.sayLocal, kNow + 4000);
  EXPECT_EQ(first.micOpenAt, kNow + 5000);
  EXPECT_TRUE(m.linePending);
  // The pending line may hold the microphone until 4 s past its opening time: 105000 + 4000 =
  // 109000.
  EXPECT_EQ(m.lineCapAt, kNow + 5000 + 4000);

  // The same number with a later end is a repeat: the opening moves from 105000 to 107000, and the
  // line isn't announced a second time.
  const CallVerdict later = m.OnCall(kNow, kOffset, "pc-b", false, call(3, 7000, 1, "pc-b", 4000));
  EXPECT_TRUE(later.same);
  EXPECT_FALSE(later.say);
  EXPECT_EQ(later.micOpenAt, kNow + 7000);
  EXPECT_EQ(m.micOpenAt, kNow + 7000);
  EXPECT_TRUE(m.linePending) << "the line not said yet still holds the microphone";
}

TEST(StageMember, OlderAndCalledOffCallsAreDropped) {
  Member m;
  ASSERT_EQ(m.OnCall(kNow, kOffset, "pc-a", false, call(5, 5000)).code, CallVerdict::kShow);
  EXPECT_EQ(m.OnCall(kNow, kOffset, "pc-a", false, call(4, 5000)).code, CallVerdict::kStale);
  wire::KaraokeState st;
  st.On = true;
  st.SingerId = "pc-c";
  // The state names another singer, which calls off number 5. That number then stays refused, even
  // with a valid countdown, while number 6 is taken as a new call.
  ASSERT_TRUE(m.CheckState(kNow, st).off);
  EXPECT_EQ(m.OnCall(kNow, kOffset, "pc-a", false, call(5, 5000)).code, CallVerdict::kCalledOff);
  EXPECT_EQ(m.OnCall(kNow, kOffset, "pc-a", false, call(6, 5000)).code, CallVerdict::kShow);
}

TEST(StageMember, ASteppedOutDeviceShowsTheCallAndSaysNoLine) {
  Member m;
  // The call carries a time for its line, so the silence can't come from a call that has none.
  const CallVerdict v = m.OnCall(kNow, kOffset, "pc-a", true, call(1, 5000, 1, "pc-b", 4000));
  EXPECT_EQ(v.code, CallVerdict::kShow);
  EXPECT_FALSE(v.say);
}

TEST(StageMember, TheKaraokeStateCallsOffACallThatIsNotThePartysTurn) {
  struct Case {
    const char* what;
    int32_t kind;
    bool on, speech;
    std::string singer;
    bool off;
  };
  // A call off the stage survives the end of karaoke, while a call onto it doesn't; speech mode
  // cancels both kinds.
  const std::vector<Case> cases = {
      {"in: this singer", wire::kStageIn, true, false, "pc-b", false},
      {"in: another singer", wire::kStageIn, true, false, "pc-c", true},
      {"in: karaoke off", wire::kStageIn, false, false, "", true},
      {"in: speech mode", wire::kStageIn, true, true, "pc-b", true},
      {"out: karaoke off", wire::kStageOut, false, false, "", false},
      {"out: speech mode", wire::kStageOut, true, true, "pc-b", true},
  };
  for (const Case& c : cases) {
    Member m;
    // This device is the singer, so the microphone time and the pending line are set first, and
    // the checks below can see them cleared.
    m.OnCall(kNow, kOffset, "pc-b", false, call(9, 5000, c.kind, "pc-b", 4000));
    wire::KaraokeState st;
    st.On = c.on;
    st.Speech = c.speech;
    st.SingerId = c.singer;
    const Member::Off off = m.CheckState(kNow, st);
    EXPECT_EQ(off.off, c.off) << c.what;
    if (!c.off) continue;
    EXPECT_EQ(off.seq, 9) << c.what;
    EXPECT_FALSE(m.has) << c.what;
    EXPECT_EQ(m.micOpenAt, 0) << c.what;
    EXPECT_FALSE(m.linePending) << c.what;
    EXPECT_EQ(m.offSeq, 9) << c.what;
  }
}

}  // namespace member_test
}  // namespace palimbrosa::stage

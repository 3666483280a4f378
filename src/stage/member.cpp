/*
 * Judges each stage call against this device's clock and the call in force, and drops that call
 * when the karaoke state no longer fits it. OnCall rejects before changing any field, so the call
 * in force survives. CheckState leaves the dropped number in offSeq, and OnCall then refuses its
 * repeats.
 */
#include "stage/member.h"

namespace palimbrosa::stage {

CallVerdict Member::OnCall(int64_t now, int64_t offset, const std::string& myId, bool steppedOut,
                           const wire::KarStage& call) {
  CallVerdict v;
  v.call = call;
  // A host's end past the 64-bit range on this clock is no countdown either.
  const bool outOfRange = __builtin_add_overflow(call.EndHostMs, offset, &v.endLocal) ||
                          __builtin_sub_overflow(v.endLocal, now, &v.msLeft);
  // With now 100000, a host end of 130000 and offset -20000, endLocal is 110000 and 10000 ms are
  // left, so the call passes.
  if (outOfRange || v.endLocal < now - kMaxBehindMs || v.msLeft > kMaxAheadMs) {
    v.code = CallVerdict::kNotCountdown;
    return v;
  }
  // A lower number is refused only while the countdown in force still runs.
  if (has && here.Seq > call.Seq && endLocal >= now) {
    v.code = CallVerdict::kStale;
    return v;
  }
  if (call.Seq == offSeq) {
    v.code = CallVerdict::kCalledOff;
    return v;
  }
  v.same = has && here.Seq == call.Seq && here.Kind == call.Kind && here.SingerId == call.SingerId;
  if (!v.same) {
    linePending = false;
    lineSeq = kNone;
  }
  here = call;
  has = true;
  endLocal = v.endLocal;
  v.mine = !myId.empty() && myId == call.SingerId;
  const bool myIn = v.mine && call.Kind == wire::kStageIn;
  micOpenAt = myIn ? v.endLocal : 0;
  if (myIn) {
    micWaitNoted = false;
    v.micOpenAt = v.endLocal;
  }
  // A repeat of the same call updates the countdown but does not ask for the line again.
  if (!v.same && call.SayHostMs > 0 && !steppedOut) {
    v.say = true;
    v.sayLocal = call.SayHostMs + offset;
    if (myIn) {
      linePending = true;
      lineSeq = call.Seq;
      lineCapAt = v.endLocal + kLineCapMs;
    }
  }
  return v;
}

Member::Off Member::CheckState(int64_t now, const wire::KaraokeState& st) {
  if (!has || endLocal < now) return {};
  // Kinds other than kStageIn are called off by Speech alone.
  if (here.Kind != wire::kStageIn && !st.Speech) return {};
  if (st.On && !st.Speech && (here.SingerId.empty() || here.SingerId == st.SingerId)) return {};
  const Off off{true, here.Seq};
  offSeq = here.Seq;
  here = {};
  has = false;
  endLocal = 0;
  micOpenAt = 0;
  linePending = false;
  return off;
}

}  // namespace palimbrosa::stage

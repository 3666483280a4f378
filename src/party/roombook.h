// The room book: spans of host time in which something other than the party's music was in the
// room (a singer, a speech, a stage call, the DJ's effects). A listening window that meets one
// hears that instead of the devices, so the round drops it. Host holds one as room.
//
// Lock: mu guards the book; it is taken inside the round's lock and on the karaoke, stage and DJ
// paths, and nothing is called while it is held.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "wire/kar_stage.h"

namespace palimbrosa::party {

inline constexpr const char* kRoomSinger = "a singer's voice was in the window";
inline constexpr const char* kRoomSpeech = "a speech was in the window";
inline constexpr const char* kRoomStage = "a stage call's countdown or line was in the window";
inline constexpr const char* kRoomFx = "the DJ's effects were in the window";
// The newest spans kept; older ones are pushed out.
inline constexpr size_t kRoomSpans = 16;

struct roomSpan {
  int64_t from = 0;
  int64_t to = 0;  // 0 while the span is still open
  std::string why;
  friend bool operator==(const roomSpan&, const roomSpan&) = default;
};

class roomBook {
 public:
  // A voice came into the room (on) or left it; speech tells a speech from a singer.
  void noteVoice(bool on, bool speech, int64_t now);
  // A stage call was broadcast; the same call again stretches its span.
  void noteStage(int64_t now, const wire::KarStage& call);
  // A DJ effect: its name, when it acts, its ramp, and whether any effect is on now.
  void noteFx(const std::string& name, int64_t at, int64_t ramp, bool anyOn, int64_t now);
  // No effect is on any more although none said so: an open effects span ends at t.
  void fxGone(int64_t t);
  // Why the window from t0 for windowMs is spoilt, empty when it is clean.
  std::string dirtyWhy(int64_t t0, int64_t windowMs) const;
  std::vector<roomSpan> Spans() const;

 private:
  void appendLocked(roomSpan span);
  // The newest open span that the test accepts, or nullptr.
  template <typename Pred>
  roomSpan* newestOpenLocked(Pred accept);

  mutable std::mutex mu;
  std::deque<roomSpan> spans;  // oldest first
  bool voice = false;
  bool fx = false;
  int64_t stageQ = 0;  // the seq of the last stage call noted
};

}  // namespace palimbrosa::party

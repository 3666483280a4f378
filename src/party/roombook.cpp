/*
 * Keeps a short list of timed spans and tells whether a given window overlaps one. The note
 * methods append a span when a sound begins and set its end when it stops; dirtyWhy then reads the
 * list. Public methods take mu themselves, so the Locked helpers must be called with it held.
 */
#include "party/roombook.h"

#include <algorithm>

namespace palimbrosa::party {
namespace {

// A voice's echo and the singer's last breath stay in the room a little after it stops.
constexpr int64_t kVoiceTailMs = 1000;
constexpr int64_t kStageTailMs = 1000;
// A stage call's spoken line lasts about this long from its start.
constexpr int64_t kStageSayMs = 3800;
constexpr int64_t kBrakeMinMs = 2000;
constexpr int64_t kFxTailMs = 2500;

}  // namespace

void roomBook::appendLocked(roomSpan span) {
  // The oldest span goes even if still open; its later close then finds nothing and changes
  // nothing.
  if (spans.size() == kRoomSpans) spans.pop_front();
  spans.push_back(std::move(span));
}

template <typename Pred>
roomSpan* roomBook::newestOpenLocked(Pred accept) {
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    if (it->to == 0 && accept(it->why)) return &*it;
  return nullptr;
}

void roomBook::noteVoice(bool on, bool speech, int64_t now) {
  std::lock_guard lock(mu);
  if (on == voice) return;
  voice = on;
  if (on) {
    appendLocked({now, 0, speech ? kRoomSpeech : kRoomSinger});
    return;
  }
  if (roomSpan* s = newestOpenLocked(
          [](const std::string& why) { return why != kRoomStage && why != kRoomFx; }))
    s->to = now + kVoiceTailMs;
}

void roomBook::noteStage(int64_t now, const wire::KarStage& call) {
  int64_t end = call.EndHostMs + kStageTailMs;
  // With EndHostMs 10000 and SayHostMs 9000, end rises from 11000 to 12800.
  if (call.SayHostMs != 0 && end < call.SayHostMs + kStageSayMs) end = call.SayHostMs + kStageSayMs;
  std::lock_guard lock(mu);
  // If the call's span was already pushed out, the loop finds none and a fresh one is appended.
  if (!spans.empty() && call.Seq == stageQ) {
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
      if (it->why != kRoomStage) continue;
      it->to = std::max(it->to, end);
      return;
    }
  }
  stageQ = call.Seq;
  appendLocked({now, std::max(end, now), kRoomStage});
}

void roomBook::noteFx(const std::string& name, int64_t at, int64_t ramp, bool anyOn, int64_t now) {
  std::lock_guard lock(mu);
  const int64_t lo = std::min(at, now);
  const int64_t hi = std::max(at, now);
  // A brake gets its own closed span, whatever anyOn says: now 4800, at 5000, ramp 500 gives 4800
  // to 9500.
  if (name == "brake") appendLocked({lo, hi + std::max(ramp, kBrakeMinMs) + kFxTailMs, kRoomFx});
  // Effects that overlap share one open span; only the first on and the last off change it.
  if (anyOn == fx) return;
  fx = anyOn;
  if (anyOn) {
    appendLocked({lo, 0, kRoomFx});
    return;
  }
  if (roomSpan* s = newestOpenLocked([](const std::string& why) { return why == kRoomFx; }))
    s->to = hi + kFxTailMs;
}

void roomBook::fxGone(int64_t t) {
  std::lock_guard lock(mu);
  if (!fx) return;
  fx = false;
  if (roomSpan* s = newestOpenLocked([](const std::string& why) { return why == kRoomFx; }))
    s->to = t;
}

std::string roomBook::dirtyWhy(int64_t t0, int64_t windowMs) const {
  std::lock_guard lock(mu);
  // Touching ends do not count: a span ending exactly at t0 is no overlap. The oldest match gives
  // the reason.
  for (const roomSpan& s : spans)
    if (s.from < t0 + windowMs && (s.to == 0 || s.to > t0)) return s.why;
  return "";
}

std::vector<roomSpan> roomBook::Spans() const {
  std::lock_guard lock(mu);
  return {spans.begin(), spans.end()};
}

}  // namespace palimbrosa::party

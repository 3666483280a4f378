#include "engine/migration.h"

#include <string>

#include "jrt/text.h"

namespace palimbrosa::engine {

std::optional<wire::Member> PickSuccessor(const std::vector<wire::Member>& members) {
  const wire::Member* best = nullptr;
  for (const wire::Member& m : members) {
    if (m.IsHost || m.Ip.empty()) continue;
    if (!best || (m.IsDj && !best->IsDj) ||
        (m.IsDj == best->IsDj && jrt::Compare(m.Id, best->Id) < 0))
      best = &m;
  }
  if (!best) return std::nullopt;
  return *best;
}

namespace {

constexpr int64_t kReanchorSeqStep = 1000;
// The new host counts on from the carried sequence number and every phone compares the numbers
// as doubles: a number past the integers a double holds exactly would leave the host no room to
// count on and the phones no way to tell one state from the next.
constexpr int64_t kLastExactSeq = (int64_t{1} << 53) - 1;

base::Error pastTheRange(const std::string& sum) {
  return base::Fail(sum + " runs past the 64-bit range");
}

}  // namespace

base::Result<wire::PlaybackState> Reanchor(const wire::PlaybackState& s, int64_t oldNow,
                                           int64_t newNow) {
  if (!s.HasMedia()) return s;
  wire::PlaybackState n = s;
  if (n.Source.empty()) n.Source = "yt";
  n.KeepPlaying = false;
  if (s.Seq > kLastExactSeq - kReanchorSeqStep)
    return base::Fail("the sequence number " + std::to_string(s.Seq) + " plus " +
                      std::to_string(kReanchorSeqStep) +
                      " runs past the numbers the phones count " + "exactly (" +
                      std::to_string(kLastExactSeq) + ")");
  n.Seq = s.Seq + kReanchorSeqStep;
  n.AnchorMs = newNow;
  if (!s.Playing) return n;
  int64_t ahead = 0;
  if (__builtin_sub_overflow(s.AnchorMs, oldNow, &ahead))
    return pastTheRange("the anchor " + std::to_string(s.AnchorMs) + " less the old clock's time " +
                        std::to_string(oldNow));
  if (ahead > 0) {
    if (__builtin_add_overflow(newNow, ahead, &n.AnchorMs))
      return pastTheRange("the start " + std::to_string(ahead) +
                          " ms ahead of the new clock's time " + std::to_string(newNow));
    return n;
  }
  int64_t since = 0;
  if (__builtin_sub_overflow(oldNow, s.AnchorMs, &since))
    return pastTheRange("the old clock's time " + std::to_string(oldNow) + " less the anchor " +
                        std::to_string(s.AnchorMs));
  if (__builtin_add_overflow(s.PosMs, since, &n.PosMs))
    return pastTheRange("the position " + std::to_string(s.PosMs) + " plus the " +
                        std::to_string(since) + " ms played since its anchor");
  return n;
}

}  // namespace palimbrosa::engine

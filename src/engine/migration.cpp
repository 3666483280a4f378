#include "engine/migration.h"

#include <algorithm>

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

wire::PlaybackState Reanchor(const wire::PlaybackState& s, int64_t oldNow, int64_t newNow) {
  if (!s.HasMedia()) return s;
  wire::PlaybackState n = s;
  if (n.Source.empty()) n.Source = "yt";
  n.KeepPlaying = false;
  n.Seq = s.Seq + 1000;
  if (s.Playing && s.AnchorMs - oldNow > 0) {
    n.AnchorMs = newNow + (s.AnchorMs - oldNow);
  } else if (s.Playing) {
    n.PosMs = s.PosMs + std::max<int64_t>(0, oldNow - s.AnchorMs);
    n.AnchorMs = newNow;
  } else {
    n.AnchorMs = newNow;
  }
  return n;
}

}  // namespace palimbrosa::engine

// The health book's song windows from the party's playback state: each new song start opens a
// window, a pause or a jump inside a song ends the open ones, and every new playing sequence
// moves the book's timeline marks. Also whether the room can hear a device now, and the wire
// book's quiet marks that a report's change of play leaves.
#include "party/host.h"

namespace palimbrosa::party {
namespace {

// A start near the top after this much play is the song again, not a seek.
constexpr int64_t kRestartBelowMs = 3000;
constexpr int64_t kRestartAfterMs = 10'000;

}  // namespace

bool bookSong(const std::string& lastVideo, int64_t now, const wire::PlaybackState& prev,
              const wire::PlaybackState& next) {
  if (!next.Playing || next.VideoId.empty() || next.Seq == prev.Seq) return false;
  // Only a start still ahead is a song start: every start comes with its lead.
  if (next.AnchorMs <= now) return false;
  if (prev.VideoId != next.VideoId) return true;
  if (next.PosMs < kRestartBelowMs && prev.PosAt(now) > kRestartAfterMs) return true;
  return lastVideo != next.VideoId;
}

bool Host::netOnState(const wire::PlaybackState& prev, const wire::PlaybackState& next) {
  const int64_t t = now();
  const bool booked = bookSong(netSongVideo.Load(), t, prev, next);
  if (booked) {
    netSongVideo.Store(next.VideoId);
    std::lock_guard lock(netMu);
    health.Song(next.Seq, next.AnchorMs);
  }
  if (prev.Playing && !next.Playing) {
    bool dropped = false;
    {
      std::lock_guard lock(netMu);
      dropped = health.Paused(t);
    }
    // The same video started again after a speech must open its window anew.
    if (dropped && speechColdCued()) netSongVideo.Store("");
    return false;
  }
  if (prev.Playing && next.Playing && prev.Seq != next.Seq && !booked && netPlayedYet(t, prev)) {
    std::lock_guard lock(netMu);
    health.Seeked(t);
  }
  if (!next.Playing || next.Seq == prev.Seq) return false;
  std::lock_guard lock(netMu);
  health.Timeline(next.AnchorMs, t);
  return true;
}

bool Host::netPlayedYet(int64_t t, const wire::PlaybackState& st) const {
  if (st.AnchorMs <= t) return true;
  if (st.IsFile() || st.VideoId.empty()) return false;
  return playedVid.Load() == st.VideoId;
}

bool Host::NetHeard(const std::string& id) {
  std::lock_guard lock(netMu);
  const netbook::Dev* d = health.Entry(id);
  if (d == nullptr) return true;
  return health.Heard(*d, now());
}

// ---- the wire book's quiet marks ----

void Host::wireNet(const std::string& id, const std::optional<netbook::Report>& prev,
                   const netbook::Report& next) {
  if (!prev || id.empty()) return;
  const char* reason = nullptr;
  if (prev->Playing && !next.Playing) {
    reason = "its player stopped (a stall)";
  } else if (!prev->Playing && next.Playing) {
    reason = "its player plays again";
  } else if (!prev->QuietNow && next.QuietNow) {
    reason = "it went silent out of step (catching up)";
  } else if (prev->QuietNow && !next.QuietNow) {
    reason = "it is back in step";
  } else if (!next.Flip && prev->Stalls >= 0 && next.Stalls >= 0 && next.Stalls > prev->Stalls) {
    reason = "it stalled";
  } else if (!next.Flip && prev->StallMs >= 0 && next.StallMs >= 0 &&
             next.StallMs < prev->StallMs) {
    reason = "a new player";
  }
  if (reason != nullptr) wireQuiet(id, reason, /*stall=*/true);
}

}  // namespace palimbrosa::party

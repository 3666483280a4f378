// The party's one now-playing state: which song, whether it plays, and which position of it plays
// at which instant of the host's clock. The host broadcasts it whole as the "state" line after
// every change; members read it back with StateFromJSON. A value: every change makes a new one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/value.h"

namespace palimbrosa::wire {

struct PlaybackState {
  // "file" for a music file served by a PC of the party, "yt" for every song named by an id.
  std::string Source = "yt";
  std::string VideoId;  // empty for a file
  std::string Title;
  std::string FileId;  // empty for an id song
  int64_t FileSize = 0;
  std::string SrvIp;  // the file server's IPv4 address
  int32_t SrvPort = 0;
  bool Playing = false;
  int64_t PosMs = 0;     // the song position that plays at AnchorMs (paused: where it stands)
  int64_t AnchorMs = 0;  // host-clock millisecond
  int64_t Seq = 0;
  std::string KaraokeOf;     // while a karaoke version plays: the id of the song itself
  bool KeepPlaying = false;  // the karaoke feature's mark on a switch; sent only while playing

  // Same media and KaraokeOf, new timing and sequence number, KeepPlaying off.
  PlaybackState Derive(bool playing, int64_t posMs, int64_t anchorMs, int64_t seq) const;
  PlaybackState WithKeepPlaying(bool keep) const;
  PlaybackState WithKaraokeOf(std::string id) const;

  bool HasMedia() const { return !VideoId.empty() || !FileId.empty(); }
  bool IsFile() const { return Source == "file" && !FileId.empty(); }
  // The song really being played, karaoke version or not.
  const std::string& SongVideoId() const { return KaraokeOf.empty() ? VideoId : KaraokeOf; }
  // The position playing at host time now; before the anchor it stands at PosMs.
  int64_t PosAt(int64_t now) const;

  // The whole "state" line, "type" included.
  Object ToJSON() const;

  friend bool operator==(const PlaybackState&, const PlaybackState&) = default;
};

// An empty source becomes "yt".
PlaybackState NewPlaybackState(std::string source, std::string videoId, std::string title,
                               std::string fileId, int64_t fileSize, std::string srvIp,
                               int32_t srvPort, bool playing, int64_t posMs, int64_t anchorMs,
                               int64_t seq);
// Nothing loaded: source "yt", everything else empty, 0 or false.
PlaybackState EmptyState();
PlaybackState YtState(std::string videoId, std::string title, bool playing, int64_t posMs,
                      int64_t anchorMs, int64_t seq);
PlaybackState FileState(std::string title, std::string fileId, int64_t fileSize, std::string srvIp,
                        int32_t srvPort, bool playing, int64_t posMs, int64_t anchorMs,
                        int64_t seq);

// The playing position for callers that hold the three numbers: posMs plus the time since the
// anchor, never less than posMs.
int64_t PosAt(int64_t posMs, int64_t anchorMs, int64_t now);

// Reads a received "state" object; every field is read on its own and one that fails its guard
// is left empty or 0. A missing object gives EmptyState.
PlaybackState StateFromJSON(const Object* o);

// The text under the key, kept only when it is not empty and the check accepts it.
std::string guardedString(const Object* o, std::string_view key, bool (*check)(std::string_view));

}  // namespace palimbrosa::wire

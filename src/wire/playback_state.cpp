/*
 * Builds the now-playing state, derives changed copies of it and carries it over JSON. YtState and
 * FileState go through NewPlaybackState, and the changing methods work on a copy, so a state
 * already handed out stays as it was. A running position is not stored but computed by PosAt from
 * a position, its anchor and the current time, so the time passed in must come from the same clock
 * as AnchorMs.
 */
#include "wire/playback_state.h"

#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::wire {

PlaybackState NewPlaybackState(std::string source, std::string videoId, std::string title,
                               std::string fileId, int64_t fileSize, std::string srvIp,
                               int32_t srvPort, bool playing, int64_t posMs, int64_t anchorMs,
                               int64_t seq) {
  PlaybackState s;
  s.Source = source.empty() ? "yt" : std::move(source);
  s.VideoId = std::move(videoId);
  s.Title = std::move(title);
  s.FileId = std::move(fileId);
  s.FileSize = fileSize;
  s.SrvIp = std::move(srvIp);
  s.SrvPort = srvPort;
  s.Playing = playing;
  s.PosMs = posMs;
  s.AnchorMs = anchorMs;
  s.Seq = seq;
  return s;
}

PlaybackState EmptyState() {
  return PlaybackState{};
}

PlaybackState YtState(std::string videoId, std::string title, bool playing, int64_t posMs,
                      int64_t anchorMs, int64_t seq) {
  return NewPlaybackState("yt", std::move(videoId), std::move(title), "", 0, "", 0, playing, posMs,
                          anchorMs, seq);
}

PlaybackState FileState(std::string title, std::string fileId, int64_t fileSize, std::string srvIp,
                        int32_t srvPort, bool playing, int64_t posMs, int64_t anchorMs,
                        int64_t seq) {
  return NewPlaybackState("file", "", std::move(title), std::move(fileId), fileSize,
                          std::move(srvIp), srvPort, playing, posMs, anchorMs, seq);
}

// KeepPlaying belongs to one switch and is cleared here, so WithKeepPlaying has to be applied
// after Derive, not before it.
PlaybackState PlaybackState::Derive(bool playing, int64_t posMs, int64_t anchorMs,
                                    int64_t seq) const {
  PlaybackState s = *this;
  s.Playing = playing;
  s.PosMs = posMs;
  s.AnchorMs = anchorMs;
  s.Seq = seq;
  s.KeepPlaying = false;
  return s;
}

PlaybackState PlaybackState::WithKeepPlaying(bool keep) const {
  PlaybackState s = *this;
  s.KeepPlaying = keep;
  return s;
}

// An empty id removes the mark, and SongVideoId then answers with VideoId again.
PlaybackState PlaybackState::WithKaraokeOf(std::string id) const {
  PlaybackState s = *this;
  s.KaraokeOf = std::move(id);
  return s;
}

int64_t PosAt(int64_t posMs, int64_t anchorMs, int64_t now) {
  // Wrapping 64-bit sums, as every other device of the party computes them: an anchor that holds
  // no value (the smallest 64-bit integer) leaves the position standing.
  const auto elapsed = static_cast<uint64_t>(now) - static_cast<uint64_t>(anchorMs);
  const auto pos = static_cast<int64_t>(static_cast<uint64_t>(posMs) + elapsed);
  // With posMs 5000 and anchor 100000, a now of 102500 gives 7500. A now of 99000 would give 4000,
  // before the anchor, so 5000 is returned.
  return pos < posMs ? posMs : pos;
}

int64_t PlaybackState::PosAt(int64_t now) const {
  // The wire:: is needed because the member PosAt hides the free function of the same name. A
  // paused state ignores its anchor.
  return Playing ? wire::PosAt(PosMs, AnchorMs, now) : PosMs;
}

Object PlaybackState::ToJSON() const {
  Object o{
      {"type", "state"},          {"source", Source},           {"videoId", nullable(VideoId)},
      {"title", Title},           {"fileId", nullable(FileId)}, {"fileSize", FileSize},
      {"srvIp", nullable(SrvIp)}, {"srvPort", SrvPort},         {"playing", Playing},
      {"posMs", PosMs},           {"anchorMs", AnchorMs},       {"seq", Seq},
  };
  if (!KaraokeOf.empty()) o.emplace("kv", KaraokeOf);
  // The reader ties kp to playing as well, so a paused state with KeepPlaying set comes back
  // without it and no longer compares equal.
  if (KeepPlaying && Playing) o.emplace("kp", 1);
  return o;
}

// The check is not called for an empty text, and a refused text gives the same empty result as a
// missing key.
std::string guardedString(const Object* o, std::string_view key, bool (*check)(std::string_view)) {
  std::string s = OptString(o, key, "");
  if (s.empty() || !check(s)) return "";
  return s;
}

PlaybackState StateFromJSON(const Object* o) {
  if (o == nullptr) return EmptyState();
  PlaybackState s;
  // Each id is checked by itself. When both are refused, HasMedia is false, yet the title and
  // timing are still read.
  s.VideoId = guardedString(o, "videoId", OkVideoId);
  s.FileId = guardedString(o, "fileId", OkFileId);
  s.SrvIp = guardedString(o, "srvIp", PrivateIp);
  s.KaraokeOf = guardedString(o, "kv", OkVideoId);
  s.Source = OptString(o, "source", "");
  if (s.Source.empty()) s.Source = "yt";
  s.Title = Text(OptString(o, "title", ""), 160);
  s.FileSize = OptInt64(o, "fileSize", 0);
  s.SrvPort = OptInt(o, "srvPort", 0);
  s.Playing = OptBool(o, "playing", false);
  s.PosMs = OptInt64(o, "posMs", 0);
  s.AnchorMs = OptInt64(o, "anchorMs", 0);
  s.Seq = OptInt64(o, "seq", 0);
  // Playing must be read before this line, since the mark holds only while playing.
  s.KeepPlaying = s.Playing && OptInt(o, "kp", 0) == 1;
  return s;
}

}  // namespace palimbrosa::wire

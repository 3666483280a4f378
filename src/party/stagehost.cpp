// Stage calls on the host: when a singer comes on or a turn ends, a countdown that ends at one
// instant of the party clock on every device, with a spoken-line instant, and whether the music
// switches at its end (to the karaoke version, or back to the song). A countdown whose version is
// still being looked up is carried on in steps of 2 s, at most 8 s past its first end.
//
// A call is never changed in place: a carried-on countdown is a new record with the same number,
// stored whole, so that readers outside the stage lock see one call or the other.
#include <algorithm>

#include <fmt/format.h>

#include "karaoke/titlematch.h"
#include "party/host.h"

namespace palimbrosa::party {
namespace {

constexpr int64_t kInMs = 5000;
constexpr int64_t kInMaxMs = 6000;
constexpr int64_t kOutSwitchMs = 4000;
constexpr int64_t kOutPlainMs = 2500;
constexpr int64_t kSayInMs = 1200;
constexpr int64_t kSayOutMs = 1000;
// The watch looks 500 ms before a countdown's end, carries it on by 2 s, at most 8 s past.
constexpr int64_t kWatchAheadMs = 500;
constexpr int64_t kCarryMs = 2000;
constexpr int64_t kCarryMaxMs = 8000;
constexpr int64_t kLateLoadMs = 3200;
constexpr int64_t kBackLeadMs = 5000;
constexpr int64_t kStageLastSecondsMs = 10000;

}  // namespace

void Host::SetStageAware(bool on) {
  kstage.selfAware.store(on);
}

std::shared_ptr<const wire::KarStage> Host::stageNow() {
  std::shared_ptr<const wire::KarStage> call = kstage.cur.load();
  if (!call || call->EndHostMs < now()) return nullptr;
  return call;
}

void Host::stageStop() {
  std::lock_guard lock(kstage.mu);
  kstage.stopped = true;
  stageCallOffLocked();
}

void Host::stageCallOffLocked() {
  kstage.watchGen++;
  if (kstage.watch) kstage.watch->Stop();
  kstage.watch = nullptr;
  kstage.cur.store(nullptr);
}

std::optional<wire::PlaybackState> Host::versionFromNowLocked(const wire::PlaybackState& st,
                                                              int64_t t) {
  const std::optional<wire::PlaybackState>& from = kstage.versionFrom;
  if (!from || !st.Playing || st.Seq != kstage.versionFromSeq || t >= st.AnchorMs) return {};
  if (from->VideoId != st.KaraokeOf || !from->Playing) return {};
  return from;
}

bool Host::versionCountingInLocked(const wire::PlaybackState& st, int64_t t) {
  return !st.KaraokeOf.empty() && versionFromNowLocked(st, t).has_value();
}

void Host::stageInLocked(const std::string& id) {
  const wire::PlaybackState st = State();
  const int64_t t = now();
  bool known = false;
  std::string version;
  if (!st.VideoId.empty()) {
    std::lock_guard lock(versionsMu);
    if (auto it = karaokeVersions.find(st.VideoId); it != karaokeVersions.end()) {
      known = true;
      version = it->second;
    }
  }
  bool switching = st.Playing && !st.VideoId.empty() && !st.IsFile() && st.KaraokeOf.empty() &&
                   !st.VideoId.starts_with("sc:") && !st.VideoId.starts_with("u:") &&
                   !(known && version.empty()) && !endedFlag.load() &&
                   !karaoke::LooksKaraoke(st.Title);
  int64_t floor = 0;
  if (versionCountingInLocked(st, t)) {
    switching = true;
    floor = st.AnchorMs;
  }
  const int64_t countdown = floor > 0 ? kInMs : inCountdownMs(switching);
  const wire::KarStage call = stageCallLocked(wire::kStageIn, id, switching, countdown, floor);
  // The version is not known yet: the watch carries the countdown on while it is looked up.
  if (switching && floor == 0) watchStageLocked(call.EndHostMs, call);
}

int64_t Host::inCountdownMs(bool switching) {
  if (!switching) return kInMs;
  if (allLateLoaders()) return kInMaxMs;
  return std::clamp(NextLeadMs(), kInMs, kInMaxMs);
}

bool Host::allLateLoaders() {
  if (!kstage.selfAware.load()) return false;
  for (const std::shared_ptr<LineConn>& line : snapshotConns()) {
    const std::shared_ptr<remote> member = line->Tag<remote>();
    if (member && !member->stageAware) return false;
  }
  return true;
}

bool Host::gatesMic(const std::string& id) {
  if (id.empty()) return true;
  if (id == hostId) return kstage.selfAware.load();
  const std::shared_ptr<remote> member = lineFor(id).second;
  return member && member->stageAware;
}

wire::KarStage Host::stageCallLocked(int32_t kind, const std::string& id, bool switching,
                                     int64_t countdownMs, int64_t floorMs) {
  const int64_t t = now();
  wire::KarStage call;
  call.Kind = kind;
  call.Seq = ++kstage.seq;
  call.SingerId = id;
  call.SingerName = id.empty() ? "" : listedName(id);
  call.EndHostMs = std::max(t + countdownMs, floorMs);
  if (kind == wire::kStageOut) {
    call.SayHostMs = t + kSayOutMs;
  } else if (gatesMic(id)) {
    call.SayHostMs = t + kSayInMs;
  }
  call.Switching = switching;
  kstage.cur.store(std::make_shared<const wire::KarStage>(call));
  broadcastStageLocked(call);
  return call;
}

void Host::broadcastStageLocked(const wire::KarStage& call) {
  room.noteStage(now(), call);
  broadcast(call.ToJSON());
  if (auto* stage = companion<KarStageListener>()) stage->OnKarStage(call);
  djMixFloor();
}

void Host::watchStageLocked(int64_t firstEnd, const wire::KarStage& call) {
  if (kstage.stopped) return;
  if (kstage.watch) kstage.watch->Stop();
  const int64_t gen = ++kstage.watchGen;
  const int64_t ms = std::max<int64_t>(0, call.EndHostMs - now() - kWatchAheadMs);
  kstage.watch = timers.After(ms, [self = weak_from_this(), gen, firstEnd, call] {
    enter(self, [&](Host& host) { host.stageWatch(gen, firstEnd, call); });
  });
}

void Host::stageWatch(int64_t gen, int64_t firstEnd, const wire::KarStage& call) {
  std::lock_guard lock(kstage.mu);
  if (gen != kstage.watchGen || kstage.stopped) return;
  kstage.watch = nullptr;
  const std::shared_ptr<const wire::KarStage> cur = kstage.cur.load();
  if (!cur || cur->Seq != call.Seq || cur->Kind != wire::kStageIn || !cur->Switching ||
      cur->Seq == kstage.versionSeq)
    return;
  const wire::PlaybackState st = State();
  if (!turnCurrent(*cur) || !st.Playing || st.VideoId.empty() || !st.KaraokeOf.empty() ||
      endedFlag.load())
    return;
  {
    // The look-up has answered, with a version or with none.
    std::lock_guard versions(versionsMu);
    if (karaokeVersions.contains(st.VideoId)) return;
  }
  const int64_t t = now();
  const int64_t base = std::max(t, cur->EndHostMs);
  const int64_t past = base - firstEnd + kCarryMs;
  if (past > kCarryMaxMs) return;
  const wire::KarStage next = cur->EndingAt(base + kCarryMs);
  kstage.cur.store(std::make_shared<const wire::KarStage>(next));
  broadcastStageLocked(next);
  listener->OnSongStartLine(
      fmt::format("🎤 stage call #{}: the karaoke version is still being looked up — the "
                  "countdown is carried on to {} ms from now ({} ms past its first end)",
                  next.Seq, base + kCarryMs - t, past));
  watchStageLocked(firstEnd, next);
}

void Host::stageOutLocked(const std::string& id) {
  const wire::PlaybackState st = State();
  const int64_t t = now();
  const bool versionPlays = st.Playing && st.HasMedia() && !st.IsFile() && !st.KaraokeOf.empty() &&
                            !endedFlag.load() && !versionCountingInLocked(st, t);
  bool over = false;
  if (versionPlays) over = pastSongEnd(backAnchor(t, t + kOutSwitchMs), false, st);
  kstage.outOver = over;
  kstage.outOverSeq = st.Seq;
  const bool switching = versionPlays && !over;
  if (switching || !id.empty()) {
    stageCallLocked(wire::kStageOut, id, switching, switching ? kOutSwitchMs : kOutPlainMs, 0);
  } else {
    kstage.cur.store(nullptr);
  }
}

bool Host::turnCurrent(const wire::KarStage& call) {
  std::lock_guard lock(karaokeMu);
  return karaoke.On && (call.SingerId.empty() || call.SingerId == karaoke.SingerId);
}

int64_t Host::backAnchor(int64_t t, int64_t earliest) {
  const int64_t at = allLateLoaders() ? t + kLateLoadMs : t + std::max(kBackLeadMs, NextLeadMs());
  return std::max(at, earliest);
}

int64_t Host::backPos(int64_t at, bool sure, const wire::PlaybackState& st) {
  const int64_t pos =
      std::max<int64_t>(0, st.PosMs + (st.Playing ? std::max<int64_t>(0, at - st.AnchorMs) : 0));
  // Only a version known to be under way has a position worth coming back to.
  bool underway = false;
  if (!sure) {
    underway = !st.VideoId.empty() && st.VideoId == playedVid.Load();
  } else {
    const int64_t t = now();
    underway = st.PosAt(t) >= 1 && (!st.Playing || t >= st.AnchorMs);
  }
  return underway ? pos : 0;
}

bool Host::pastSongEnd(int64_t at, bool sure, const wire::PlaybackState& st) {
  if (st.KaraokeOf.empty()) return false;
  const int64_t len = durationOf(st.KaraokeOf);
  if (len <= 0) return false;
  return backPos(at, sure, st) >= len - kStageLastSecondsMs;
}

}  // namespace palimbrosa::party

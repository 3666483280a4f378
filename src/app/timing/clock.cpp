// The party clock on this PC and the intake of every playback state: whether a state starts a
// new song, the relock window that song opens, and the clock notes of the flight recorder.
#include <fmt/format.h>

#include "app/app.h"
#include "app/games/games.h"
#include "app/listening/listening.h"
#include "app/party/party.h"
#include "app/timing/timing.h"
#include "wire/guard.h"

namespace palimbrosa::app {

// Takes a playback state in through applyIncoming, which stores it, judges with newSong whether a
// song starts, opens a relock window if so, and hands the state to the page, stage and other
// features. Lead times compare the state's anchor with the host's clock, read from the client's
// estimate, or from this PC's clock when there is none. If that clock was not ready,
// relockWhenClockReady later shifts the window, once. Methods take app.mu in short blocks and
// release it before calling one another; only those ending in Locked expect it held.
seam<std::function<void(std::string_view)>> seamHookSeen{[](std::string_view) {}};

// Setting uiT0 to kNoMs is what voids the timeline reading; its spread, trim, lead and arrival
// time keep their old values.
void clockTiming::resetLocked() {
  uiT0 = kNoMs;
  relockFrom = relockMusicAt = relockUntil = 0;
  relockOpen = false;
  relockWhy.clear();
  relockLeadUnknown = false;
  relockLeadSeq = 0;
  earHoldUntil = earTrustUntil = 0;
  lastPosSpan = kNoMs;
  driftSeen = 0;
}

// Also wipes djId and locked, so becomeHost must call this before it copies those two from the new
// host.
void Timing::resetSyncStateLocked() {
  clk.resetLocked();
  ps.resetLocked();
  app.syncState = 0;
  app.syncSpan = party::kNoValue;
  app.tuneLockedV = false;
  app.djId.clear();
  app.locked = false;
}

void Timing::withTiming(const std::function<void(clockRun&)>& fn) {
  std::lock_guard lock(app.mu);
  fn(clk);
}

std::shared_ptr<const clock::Sync> Timing::liveSync() {
  std::lock_guard lock(app.mu);
  return liveSyncLocked();
}

// Null unless this PC is a member with a client, so a host gets null too.
std::shared_ptr<const clock::Sync> Timing::liveSyncLocked() {
  if (app.role != 2 || !app.client) return nullptr;
  // The estimate lives in its client: holding it keeps that client, not the party, alive.
  return std::shared_ptr<const clock::Sync>(app.client, &app.client->Clock());
}

// 0 can also mean there is no estimate; clockReady tells the two apart.
int64_t Timing::hostOffset() {
  std::shared_ptr<const clock::Sync> cs = liveSync();
  return cs ? cs->OffsetMs() : 0;
}

int64_t Timing::hostNowMs() {
  return app.now() + hostOffset();
}

bool Timing::clockReady() {
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) return true;
  }
  std::shared_ptr<const clock::Sync> cs = liveSync();
  return cs && cs->IsReady();
}

int Timing::clockQuality() {
  std::shared_ptr<const clock::Sync> cs = liveSync();
  return cs ? cs->Quality() : 0;
}

// Positive while the music is still to come: anchor 50000 at host time 48500 gives 1500. The flag
// separates an unknown lead from a true 0.
std::pair<int64_t, bool> Timing::songLeadMs(const wire::PlaybackState& s) {
  if (!clockReady()) return {0, false};
  return {s.AnchorMs - hostNowMs(), true};
}

void Timing::setTimeline(int64_t t0, int64_t spread, int64_t trim, int64_t lead) {
  const int64_t at = app.now();
  std::lock_guard lock(app.mu);
  clk.uiT0 = t0;
  clk.uiSpread = spread;
  clk.uiTrim = trim;
  clk.uiLead = lead;
  clk.uiT0At = at;
}

void Timing::openRelock(const std::string& why, int64_t leadMs) {
  const int64_t t = app.now();
  std::lock_guard lock(app.mu);
  clk.relockFrom = t;
  // With t 100000 and a lead of 1500, the music is due at 101500 and the window runs until 113500.
  clk.relockMusicAt = leadMs >= 0 ? t + leadMs : t;
  clk.relockUntil = clk.relockMusicAt + kRelockRunMs;
  clk.relockOpen = true;
  clk.relockWhy = why;
  clk.lastPosSpan = kNoMs;
  clk.driftSeen = 0;
}

namespace {

// A state without media is never a new song, so stopping the music opens no window.
bool newSong(const wire::PlaybackState& prev, const wire::PlaybackState& next) {
  if (!next.HasMedia()) return false;
  // A seek, a pause or a resume re-sends the same song with a new Seq away from 0; a restart
  // from the top is the same song played again.
  return !prev.HasMedia() || prev.VideoId != next.VideoId || prev.FileId != next.FileId ||
         (next.Playing && next.PosMs == 0 && next.Seq != prev.Seq);
}

}  // namespace

void Timing::applyIncoming(const wire::PlaybackState& s) {
  wire::PlaybackState prev;
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    // Swapped under one lock, so prev is exactly the state this one replaced.
    prev = std::exchange(app.state, s);
    if (app.role == 1) h = app.host;
  }
  const bool fresh = newSong(prev, s);
  if (fresh) {
    auto [lead, known] = songLeadMs(s);
    {
      std::lock_guard lock(app.mu);
      clk.earHoldUntil = 0;
      clk.earTrustUntil = 0;
    }
    // A lead of -4000 (already playing) or 45000 (beyond the limit) becomes 0, so the window
    // counts from now.
    openRelock("new song", known && lead >= 0 && lead <= kMaxLeadMs ? lead : 0);
    {
      std::lock_guard lock(app.mu);
      // Kept for relockWhenClockReady; the Seq ties the later correction to this very state.
      clk.relockLeadUnknown = !known;
      clk.relockLeadSeq = s.Seq;
    }
    // The old song's reports say nothing of where the players stand in this one.
    if (h) h->clearPos();
    const std::string title = wire::Text(s.Title, 60);
    app.rec->Note(
        "SYNC",
        known ? fmt::format("new song: {} (lead {} ms)", title, lead)
              : fmt::format("new song: {} (lead unknown: the party clock is not ready)", title));
    app.listening().liveOnNewTrack(s);
    seamHookSeen("games");
    app.games().songStarted(s);
  } else if (s.Seq != prev.Seq) {
    app.rec->Note("SYNC",
                  fmt::format("state: playing={} pos={} seq={}", s.Playing, s.PosMs, s.Seq));
  }
  anchorStateIn(s, fresh);
  // The frame places the song with the offset it holds when the state arrives.
  app.emit(clockMessage(app));
  app.emit({{"m", "state"}, {"state", s.ToJSON()}});
  app.partyFacet().awakeSync();
  // Posted calls carry their own copy of the state, as the caller's may be gone when they run.
  app.post([this, s] { app.stageOnState(s); });
  app.post([this, s] { app.karOnPlayback(s); });
  app.post([this, s] { app.radioOnPlayback(s); });
  app.djOnState(s);
}

void Timing::relockWhenClockReady() {
  int64_t seq = 0;
  wire::PlaybackState s;
  {
    std::lock_guard lock(app.mu);
    if (!clk.relockLeadUnknown) return;
    clk.relockLeadUnknown = false;
    seq = clk.relockLeadSeq;
    s = app.state;
  }
  // A seek, pause or newer song has changed the Seq since, so the remembered lead no longer
  // applies.
  if (s.Seq != seq || !s.HasMedia()) return;
  const int64_t lead = s.AnchorMs - hostNowMs();
  if (lead < 1 || lead > kMaxLeadMs) {
    app.rec->Note("SYNC",
                  fmt::format("⏱ the party clock is ready: the song's lead was {} ms (it was "
                              "playing already) — its relock window stays from the join",
                              lead));
    return;
  }
  bool moved = false;
  {
    const int64_t t = app.now();
    std::lock_guard lock(app.mu);
    // Checked again because the lock was released while the lead was worked out.
    if (clk.relockOpen && clk.relockWhy == "new song" && app.state.Seq == clk.relockLeadSeq) {
      clk.relockMusicAt = t + lead;
      clk.relockUntil = t + lead + kRelockRunMs;
      moved = true;
    }
  }
  // A window that a lock or a newer song closed meanwhile waits for nothing.
  if (moved)
    app.rec->Note("SYNC",
                  fmt::format("⏱ the party clock is ready: the song's music is due in {} ms — "
                              "its relock window waits for it",
                              lead));
}

void Timing::clockSay(const std::shared_ptr<const clock::Sync>& sync, int64_t offsetMs) {
  std::string ip;
  {
    std::lock_guard lock(app.mu);
    ip = app.hostIp;
  }
  const int64_t t = app.now();
  std::string note;
  {
    std::lock_guard lock(clk.notesMu);
    // Compares ownership, not addresses: estimates from liveSync share their client's ownership,
    // so a new connection is announced afresh.
    const bool announced = !clk.said.owner_before(sync) && !sync.owner_before(clk.said);
    if (announced) {
      const int64_t moved = offsetMs - clk.saidMs;
      // Measured from the last offset noted, so slow drift adds up: from 100, a reading of 108
      // stays quiet and 116 is noted once 30 s have passed.
      if (std::abs(moved) >= kClockMoveMs && t - clk.saidAt >= kClockSayEveryMs) {
        note = fmt::format(
            "⏱ the party clock moved {:+d} ms (best round trip {} ms, readings "
            "within {} ms)",
            moved, sync->BestRttMs(), sync->JitterMs());
        clk.saidMs = offsetMs;
        clk.saidAt = t;
      }
    } else {
      note = fmt::format(
          "⏱ the party clock is ready: best round trip {} ms, readings within {} "
          "ms of each other ({} readings)",
          sync->BestRttMs(), sync->JitterMs(), sync->SampleCount());
      // Only readings of the same host address are compared; last still holds the previous call's
      // offset here.
      if (clk.haveLast && clk.lastHost == ip)
        note += fmt::format("; it reads {:+d} ms from the last connection's", offsetMs - clk.last);
      clk.said = sync;
      clk.saidMs = offsetMs;
      clk.saidAt = t;
    }
    clk.last = offsetMs;
    clk.haveLast = true;
    clk.lastHost = ip;
  }
  if (!note.empty()) app.rec->Note("SYNC", note);
}

}  // namespace palimbrosa::app

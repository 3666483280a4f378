// The device timing: the App's timing facet. It keeps the party clock as this PC reads it and
// takes in every playback state of the party (whether it starts a new song, the relock window
// that song opens, the clock notes of the flight recorder, the games' queue the intake feeds);
// it runs the position rounds that tell the host where this PC's player stands and answers the
// drift corrections; and it keeps the sync light and the de-sync log.
//
// The facet is made with its App and lives as long as it. The relock window (clk) and the
// rounds' record (ps) are under the App's main lock (app.mu); the clock notes under their own
// lock, never taken together with app.mu; the de-sync log (dsl) under its own; the games' queue
// is lock-free to its writers. It reaches the party's fields, the page, the tasks and the other
// facets through app, under the App's lock rules: nothing is sent or emitted while app.mu is
// held. This PC's own tune still lives on the App, which reads and resets the window's ear hold
// and the rounds' own-tune marks as part of a move of the tune.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/timing/clock.h"
#include "app/timing/light.h"
#include "app/timing/posround.h"
#include "clock/sync.h"
#include "party/host_listener.h"
#include "wire/playback_state.h"

namespace palimbrosa::app {

class App;

class Timing {
 public:
  explicit Timing(App& app);
  Timing(const Timing&) = delete;
  Timing& operator=(const Timing&) = delete;

  // ---- the party clock and the playback-state intake (clock.cpp) ----
  int64_t hostOffset();
  int clockQuality();
  bool clockReady();
  void setTimeline(int64_t t0, int64_t spread, int64_t trim, int64_t lead);
  // The party clock now: now() + hostOffset().
  int64_t hostNowMs();
  // How long until the state's anchor on the party clock; known only while the clock is ready.
  std::pair<int64_t, bool> songLeadMs(const wire::PlaybackState& s);
  void openRelock(const std::string& why, int64_t leadMs);
  void relockWhenClockReady();
  // Takes one playback state of the party: on the caller's task, never under mu.
  void applyIncoming(const wire::PlaybackState& s);
  void clockSay(const std::shared_ptr<const clock::Sync>& sync, int64_t offsetMs);
  // With mu held: forgets the timing of the party and the song (not the clock notes).
  void resetSyncStateLocked();
  // Runs fn over the timing fields under mu; for the features that share them, and for tests.
  void withTiming(const std::function<void(clockRun&)>& fn);
  void withPos(const std::function<void(posRun&)>& fn);
  // mu held: until when a person's verdict by ear holds the listening rounds off; 0 none.
  int64_t earHoldUntilLocked() const { return clk.earHoldUntil; }
  // The games' song starts that did not fit their queue.
  int64_t gamesDropped() const { return gm.dropped.load(); }
  // A member's clock estimate of its host; none when hosting or in no party.
  std::shared_ptr<const clock::Sync> liveSync();

  // ---- position rounds and drift (posround.cpp) ----
  // One round: this PC's reading to the host and, hosting, the relock window and the solve.
  void posRound();
  void posSilence(int64_t t, const std::string& reason, bool ok);
  void noteDrift(int64_t span);
  bool driftConfirmed();
  // Whether this PC's player is still landing a move of its own tune.
  bool ownTuneLanding();
  bool refuseDriftWhileLanding(int64_t ms);
  void resyncEveryone();
  void OnDriftAdj(const party::MsById& adj);

  // ---- the sync light and the de-sync log (light.cpp) ----
  void setLight(int32_t s, int64_t span);
  void maybeEvalLight();
  int64_t relockMusicAtSafe();
  void contestGreen();
  void OnSyncState(int32_t s, int64_t span);
  void syncPulse();
  // Every device's verdict as one line; for the sync pulse.
  std::string desyncNow();
  void noteDesync(const std::string& text);
  void OnDesync(const std::string& text);
  // Display text by device id, from one snapshot of the party's members.
  std::function<std::string(const std::string&)> whoIs();

 private:
  // The own tune, still on the App, moves the ear hold and the rounds' own-tune marks with it.
  friend class App;

  App& app;

  clockRun clk;  // the relock window under app.mu, the clock notes under their own lock
  posRun ps;     // the position rounds and the light's pace, under app.mu
  desyncLog dsl;
  gamesRun gm;
};

}  // namespace palimbrosa::app

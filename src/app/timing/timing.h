// The device timing: the App's timing facet. It keeps the party clock as this PC reads it and
// takes in every playback state of the party (whether it starts a new song, the relock window
// that song opens, the clock notes of the flight recorder, the new song told to the games);
// it runs the position rounds that tell the host where this PC's player stands and answers the
// drift corrections; it keeps the sync light and the de-sync log; and it moves this PC's own
// tune: the anchor and its proposals, the home tune, the fine tune, the song trims and the start
// carry, the route tunes, the tunes table and the desk's moves. It watches the sound path (the
// default output) while in a party, and logs the host's song-start lines.
//
// The facet is made with its App and lives as long as it. The relock window (clk) and the
// rounds' record (ps) are under the App's main lock (app.mu); the clock notes under their own
// lock, never taken together with app.mu; the de-sync log (dsl) under its own. The own tune's
// record (app.anc, app.tn) stays on the App under app.mu: the listening facet's hand hold and ear
// verdicts and the karaoke turn read and set it too. The sound path's watch (out) is under its own
// lock and shared with its tasks; its readings and the route tunes run on the karaoke work queue.
// It reaches the party's fields, the page, the tasks and the other facets through app, under the
// App's lock rules: nothing is sent or emitted while app.mu is held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "app/timing/clock.h"
#include "app/timing/light.h"
#include "app/timing/owntune.h"
#include "app/timing/posround.h"
#include "app/timing/soundpath.h"
#include "audioout/audioout.h"
#include "base/result.h"
#include "clock/sync.h"
#include "engine/songstart.h"
#include "party/client_listener.h"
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
  // What the page-message table reads of the clock and hands in of the engine's timeline.
  int64_t hostOffset();
  int clockQuality();
  bool clockReady();
  void setTimeline(int64_t t0, int64_t spread, int64_t trim, int64_t lead);
  // The party clock now: now() + hostOffset().
  int64_t hostNowMs();
  // How long until the state's anchor on the party clock; known only while the clock is ready.
  std::pair<int64_t, bool> songLeadMs(const wire::PlaybackState& s);
  void relockWhenClockReady();
  // Opens the relock window after a disturbance of playback (why names it in the notes).
  void openRelock(const std::string& why, int64_t leadMs);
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
  // A member's clock estimate of its host; none when hosting or in no party.
  std::shared_ptr<const clock::Sync> liveSync();
  // The same, with mu held.
  std::shared_ptr<const clock::Sync> liveSyncLocked();

  // ---- position rounds and drift (posround.cpp) ----
  // One round: this PC's reading to the host and, hosting, the relock window and the solve.
  void posRound();
  // The rounds' task, which the App starts: a round every 1.5 s until stop.
  void posLoop(std::stop_token stop);
  void noteDrift(int64_t span);
  bool driftConfirmed();
  void resyncEveryone();
  void OnDriftAdj(const party::MsById& adj);
  // mu held: no position round goes out before until (this PC's clock); a forming wall's
  // screens are still moving.
  void quietPosRoundsLocked(int64_t until);

  // ---- the sync light and the de-sync log (light.cpp) ----
  void setLight(int32_t s, int64_t span);
  void contestGreen();
  void OnSyncState(int32_t s, int64_t span);
  void syncPulse();
  // Every device's verdict as one line; for the sync pulse.
  std::string desyncNow();
  void noteDesync(const std::string& text);
  void OnDesync(const std::string& text);

  // ---- this PC's own tune (owntune.cpp, hometune.cpp, finetune.cpp, trims.cpp) ----
  // The one door through which the tune changes; any task, never under mu.
  void applyTune(int64_t ms, TuneKind kind, const std::string& why, bool owned);
  // The page's "tune": a person's move by hand, an automatic one otherwise.
  void applyTune(int64_t ms, bool byHand, const std::string& why, bool owned);
  // Once, when the object is made: the stored anchor and a trim left by a session that closed
  // mid-song.
  void anchorInit();
  void saveAnchor();
  void anchorConfirm(int64_t ms);
  void anchorConverged();
  // This PC leaves or ends its party.
  void anchorPartyEnded();
  party::Proposal HostOwnProposalMs();
  tuneTell tuneToTellLocked();
  void armProposalLapseLocked();
  void OnTuneProposals(const party::MsById& proposals);
  int64_t nudgeMs();
  void noteHome(const std::string& why);
  // Puts the tune at home when a party is created or joined.
  void startAtHome();
  void noteAudioPath(int64_t ms, const std::string& why);
  void setTuneLocked(bool on);
  // Tells the party this PC's tune, hold, fine tune and proposal.
  void sendOwnTune();
  void holdByEar();
  void restoreByEar();
  void setFine(int64_t ms);
  int64_t HostOwnFineMs();
  void fineResetLocked();
  // mu held: the song trim and the part of it carried in are gone, and no round heard it.
  void songTrimDropLocked();
  void anchorNoteWindow(int64_t t0, int64_t ms, const std::string& ref);
  void anchorSongStart(const engine::SongStart& report);
  bool trimEarlyLocked();
  std::string startErrsForgetLocked(const std::string& who, const std::string& what);
  // Runs fn over the tune's fields under mu; for tests and the features that share them.
  void withTune(const std::function<void(anchorRun&, tuneRun&)>& fn);

  // ---- route tunes and the desk's own row (routetune.cpp), on the karaoke work queue ----
  void reconcileSoundPath(const audioout::Output& o);
  // The desk set this PC's tune: a person's move, unless it only takes the hold off in place.
  void deskOwnTune(int64_t ms, bool lk, bool fromOwnRow);
  void relookAfterUnlock();

  // ---- the tunes table, desk moves and the host's refusals (tunes.cpp) ----
  void OnTunes(const party::TunesById& tunes);
  void OnTunesChanged();
  void OnSetOwnTune(int64_t ms, bool held);
  bool noteDeskTune(const std::string& id, int64_t ms, bool lk);
  void hostTune(const std::string& id, int64_t ms, bool lk);
  void OnLeashExit(const std::string& id, int64_t was, int64_t nu);

  // ---- the sound path (soundpath.cpp): the default output, watched while in a party ----
  // The sound path's key and its one-shot moved mark; empty and false until the sound path
  // watch exists.
  std::string tunePathLocked();
  bool takePathMovedTell();
  void outWatchStart();
  void outWatchStop();
  // The page said the audio devices changed: one more read while the watch runs.
  void outReadNow();
  // Tests read the output through a reader of their own; nullptr restores the sound server's.
  void setOutProbe(outProbe probe);
  // Before the watch's first task: the sound server's reader unless a test set its own.
  void outProbeFix();
  // The sound path's task when the App starts: one reading, which the route tunes take when no
  // watch runs yet.
  void outAppStart(std::stop_token stop);
  // A read is out: its reading is not on the work queue yet.
  bool outReadInFlight() const { return out->reading.load(); }
  // The watch's record, under its own lock; the listening rounds read its last reading and spend
  // its moved mark.
  outRun& outWatch() { return *out; }
  // Whether this PC's sound plays on its own built-in speakers, as the sound-path watch last read
  // (speakers.cpp).
  bool ownSpeakersNow();
  // One reading of the default output through the watch's reader (a test's, or the sound
  // server's), a failure caught as an error; any task.
  base::Result<audioout::Output> readOutput();
  // Whether that reading is this laptop's own built-in speakers.
  bool isOwnSpeakers(const audioout::Output& o, bool known);

  // ---- the host's song-start lines (songstart.cpp) ----
  void OnSongStartLine(const std::string& text);

 private:
  App& app;

  // ---- position rounds and drift (posround.cpp) ----
  void posSilence(int64_t t, const std::string& reason, bool ok);
  // Whether this PC's player is still landing a move of its own tune.
  bool ownTuneLanding();
  bool refuseDriftWhileLanding(int64_t ms);

  // ---- the sync light (light.cpp) ----
  void maybeEvalLight();
  int64_t relockMusicAtSafe();
  // Display text by device id, from one snapshot of the party's members.
  std::function<std::string(const std::string&)> whoIs();

  // ---- this PC's own tune (owntune.cpp, hometune.cpp, finetune.cpp, trims.cpp) ----
  std::string anchorFollowLocked(int64_t ms);
  void anchorClearLocked();
  void startAtHomeAnchor(int64_t ms, const std::string& path, bool fromPerson);
  std::pair<int64_t, bool> ownProposalLocked();
  void proposalCheck();
  void proposalLapsed(int64_t gen);
  party::MsById hostDeskProps(const party::MsById& proposals);
  void earLockInLocked(int64_t t);
  void tellEarLockedIn(int64_t ms);
  int64_t fineMs();
  void songTrimTakeOff();
  void trimSetLocked(int64_t ms);
  std::string startErrLocked(const std::string& kind, const std::string& ref, int64_t err);
  struct carryOut {
    int64_t ms = 0;
    std::string note;
    int code = 0;  // 0 nothing, 1 carried, 2 the kind changed, 3 not carried for a reason
  };
  carryOut startCarryLocked(const std::string& kind, int64_t handset, int64_t lastCarry,
                            const std::string& lastKind);
  // The intake's hook on every state: a new song drops the last song's trim and starts with
  // its carry; a playing song's start is marked.
  void anchorStateIn(const wire::PlaybackState& s, bool newSong);

  // ---- route tunes (routetune.cpp) ----
  void soundPathMoved(const audioout::Output& old, const audioout::Output& next);
  void toastSound(const std::string& name, bool bluetooth, bool released, bool back);
  // mu held: the ear's verdict and its hold are gone, with the drift seen under them.
  void forgetEarLocked();

  // ---- the sound path (soundpath.cpp, soundpathrounds.cpp) ----
  void clearRouteHoldLocked();
  void outRead();
  // On the karaoke work queue: one reading of the watch of generation gen.
  void outLanded(int64_t gen, const base::Result<audioout::Output>& r);
  // Hosting: this PC's sound moved, so the listening rounds' window across it says nothing.
  void roundsPathMoved(const std::string& id);

  clockRun clk;  // the relock window under app.mu, the clock notes under their own lock
  posRun ps;     // the position rounds and the light's pace, under app.mu
  desyncLog dsl;
  // The sound path's watch; shared with its tasks, which may outlive a party.
  const std::shared_ptr<outRun> out = std::make_shared<outRun>();
};

}  // namespace palimbrosa::app

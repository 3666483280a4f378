// This PC's karaoke side: the App's karaoke facet. It takes each karaoke record of the party and
// tells the person and the page what changed for this PC, turns the karaoke panel's commands and
// this PC's own asks to sing or to speak into party actions, follows a speech's count-in, puts
// this PC's timing back after a singer's turn, and logs the host's way back to the song itself.
// On the host it looks up the karaoke versions of the playing song and the next queued ones and
// fetches the playing song's lyrics for the party; everywhere it shows the lyrics of a new track.
//
// The facet is made with its App and lives as long as it. Nearly all of it runs on the karaoke
// work queue (app.karQ); the exceptions say so. The karaoke record as this PC last received it
// (app.kar), its shared copy (app.karShared) and the queue stay on the App: the asks, the
// playability checks, the lyrics, the radio and the listening rounds read them too, and the sound
// path and the songs post onto the queue. The turn's snapshot (kt) is under app.mu; the facet
// reaches the party's fields, the tune, the clock and the page through app, under the App's lock
// rules: nothing is sent or emitted while app.mu is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "app/karaoke/karrun.h"
#include "app/karaoke/nativeout.h"
#include "app/karaoke/stagecalls.h"
#include "app/karaoke/voicecalls.h"
#include "app/timing/soundpath.h"
#include "karaoke/lyrics.h"
#include "power/power.h"
#include "voiceout/output.h"
#include "wire/karaoke_state.h"
#include "wire/playback_state.h"
#include "wire/value.h"

namespace palimbrosa::app {

class App;
struct karSnapshot;

class Karaoke {
 public:
  explicit Karaoke(App& app);
  Karaoke(const Karaoke&) = delete;
  Karaoke& operator=(const Karaoke&) = delete;

  // ---- the party's karaoke record (karaoke.cpp) ----
  // Any task: copies the record and hands it to the work queue.
  void OnKaraoke(const wire::KaraokeState& st);
  // The page's karaoke view: the party's record and this PC's part in it.
  void karEmit();
  // The page came back: everything it shows of karaoke again.
  void karResend();
  // This PC stepped out or back in: the voice's gain and count here, the duck and the view again.
  void karSteppedMoved();

  // ---- stage calls on this PC (stagecalls.cpp), on the karaoke work queue ----
  void stageCall(const wire::KarStage& call);
  void stageOnState(const wire::PlaybackState& s);
  // The player page loaded the state seq's switch at its last moment.
  void stageLateLoad(int64_t seq);
  // Starts the speech engine early, unless the stage voice has failed.
  void stageWarm();
  // A new host's welcome: the last party's calls are over.
  void stageWelcome();
  // Any thread, as the App goes: the stage voice's threads reach this side no more and its
  // speech engine is closed.
  void stageGone();
  // Any thread: this App's stage output opened by open rather than stageOutHook (empty: the
  // hook's again), from its next opening on.
  void setStageOut(stageOpener open);
  // The party is over for this PC: its karaoke side starts afresh.
  void karTeardown();
  // Any task: the singer's voice trim from the page, saved and shown.
  void setVoiceTrim(int db);

  // ---- the karaoke panel's commands and this PC's asks (karaoke_cmds.cpp) ----
  void karCommand(const wire::Object& cmd);
  void karApproveRequest(const std::string& id);
  void karRequestMic(bool speech);
  void karDoneSinging(bool handBack);
  void karMicFailed(const std::string& why);

  // ---- this PC's timing across a singer's turn (karturn.cpp) ----
  void anchorKaraoke(const wire::KaraokeState* before, const wire::KaraokeState* after);
  // The host's desk set this member's tune; before deskOwnTune.
  void anchorDeskSet();
  void anchorKarTeardown();
  void restoreOwnFine(int64_t ms);
  // mu held: the desk dropped the person's value ms; a turn's snapshot that holds it takes snap
  // in its place.
  void turnSnapDropLocked(int64_t ms, const livesync::AnchorSnap& snap);

  // ---- karaoke versions and lyrics on this PC (play.cpp), on the karaoke work queue ----
  // Every new playback state: a new track clears or re-shows the lyrics and, on the host, looks
  // up the karaoke versions.
  void karOnPlayback(const wire::PlaybackState& s);
  void karOnLyrics(const std::string& key, const karaoke::Lines& lines);

  // ---- the song itself back in place of its karaoke version (backtosong.cpp); any task ----
  void OnBackToSong(const std::string& videoId, int64_t posMs, bool playing);
  // "m:ss" of whole seconds; negative as 0.
  static std::string mmss(int64_t ms);

  // ---- the voice's clock, record lines and callbacks (voicecalls.cpp) ----
  // Any thread: the voice's party clock, ms: now() plus the offset to the host (the last good
  // one while the member's estimate is not ready); on the host now() itself.
  int64_t voiceNow();
  // Any thread, never blocks: a line from an audio or network thread, written by one task.
  void noteRT(const std::string& channel, std::string line);
  // On the host: the relay's configuration with the karaoke side's callbacks.
  voice::RelayConfig voiceRelayConfig(const std::shared_ptr<party::Host>& host);
  // This PC's listener for the page renderer; relayAddr empty on the host. self is filled with
  // the listener once it is made: its voice-active reports count only while it is vo.listener.
  voice::ListenerConfig voiceListenerConfig(const std::string& relayAddr,
                                            const std::string& localIp,
                                            std::shared_ptr<std::weak_ptr<voice::Listener>> self);
  // This PC's own voice output's configuration (for openNativeOutput): the voice's clock, its
  // lines on PARTY, the buffer targets learned per endpoint, the sound path's name for the
  // endpoint, and onFailed run on the work queue with the error once the output stopped by
  // itself.
  voiceout::Config nativeOutConfig(std::function<void(const std::string&)> onFailed);
  // Any task: the page speaker's lead (ms, -1 unknown) and its late chunks (n >= 1), for the
  // running listener the page renders.
  void voicePageLatency(int ms);
  void voicePageLate(int n);

  // ---- which voice objects this PC runs, and the owner's voice choices (voicewiring.cpp) ----
  // On the work queue: the page message "voiceOut" (the singer through the page, or through
  // this PC's own output) and "voiceLevel" (the singer's voice here: 0 whole, 1 half, 2 off).
  void setVoiceOutPage(bool page);
  void setVoiceHere(int level);
  // The saved choice of the page as the singer's output.
  bool voiceOutPage();

  // ---- the voice's smaller steps (voicesteps.cpp) ----
  // The page pump: one microphone block, "voiceIn" {at, rate, pcm}, for this PC's sender.
  void karVoiceIn(const wire::Object& m);
  // The listener's pump task: one chunk for the page's speaker.
  void karChunk(const voice::Chunk& c);

  // ---- the voice's start levels and the neediest device (voicelevels.cpp) ----
  std::string neediest(int32_t hash);
  std::pair<int, int> startCounts();
  // Remembers the counts and logs the start ceiling's note; on the queue.
  double partyStartCeilingDb();
  // While this PC sings: a new start ceiling for the sender when the counts moved.
  void syncMicStart();
  // The ceiling a voice would get in this room now, dB.
  double roomCeilingDb();
  // Any task: the power facts, read anew at most every 10 s (callers wait for a read).
  power::Status powerNow();
  // The level loop's own task: "vlev" for the page every 100 ms, "voiceParts" every 2 s.
  void voiceLevelLoop(std::stop_token st);

  // ---- the singer's early music, route and trims (singer.cpp), on the karaoke work queue ----
  // This PC became the singer: its output is read now and every second while it sings.
  void leadPollStart();
  // Ends the output poll, if it runs.
  void leadPollStop();
  // The lead on this PC's song, from the party voice delay, the route and the trim; role is
  // this PC's in the party (1 hosting).
  void syncLead(int role);
  // Another member not stepped out nor resting; takes app.mu.
  bool othersAudible();
  // The song's volume on the singing PC, %.
  int singerMusicNow();
  // The member list or this PC's rest changed.
  void singerMembersMoved();
  // The lead's fields of the karaoke view's "me".
  void leadEmitFields(wire::Object& me, const karSnapshot& snap);
  void leadTeardown();
  // The singer's headphones answer is forgotten (karaoke is not here).
  void forgetLeadAnswer();
  // The page's handlers.
  void audioDevicesChanged();
  void setEarsAnswer(bool earphones);
  void setEarsLeadOn(bool on);
  void nudgeLeadTrim(int64_t d);
  void setSingerSpeakerPct(int pct);
  void setSingerMonitor(int level);
  void stepSingerTrim(int dir);

  // ---- the one-tap mic check (miccheck.cpp), on the karaoke work queue except micTestIn ----
  void micTestStart();
  // On the page's dispatcher: decodes the block and posts it.
  void micTestIn(const wire::Object& m);
  void micTestFrames(const std::vector<int16_t>& samples, int64_t at);
  void micTestPlayed(bool on);
  void micTestTick(int64_t gen);
  void micTestClose(const std::string& why, bool tell);

 private:
  App& app;

  void karOnState(wire::KaraokeState next);
  void karApply(const karSnapshot& snap, const wire::KaraokeState& old,
                const wire::KaraokeState& now);
  bool karSend(const wire::Object& cmd, const karSnapshot& snap);
  void karLetSpeak(const std::string& id);
  std::string karAskerName(const std::string& id);
  bool memberAway(const std::string& id);
  void karAskToSing(const karSnapshot& snap, const wire::KaraokeState& st);
  void karRestoreMicPermission();
  // Karaoke versions and lyrics on this PC (play.cpp).
  void karOnNewTrack(const karSnapshot& snap);
  void karLookAhead(bool withCurrent, const karSnapshot& snap);
  void karLookUp(const std::string& songId, const std::string& title, int64_t durationSec,
                 const karSnapshot& snap);
  void karLookedUp(int64_t gen, const std::string& songId, const karLookAnswer& found);
  void karSettleIn(int64_t ms);
  void karSettled();
  void karMaybeFetchLyrics(const karSnapshot& snap);
  void karClearLyrics();
  // Speech mode as this PC sees it (karaoke_speech.cpp). speechHostOk takes app.mu itself.
  bool speechHostOk();
  void speechSaid(bool on);
  int64_t speechCountLeft();
  void speechCountFields(wire::Object& me);
  void speechCountNoted(const std::string& myId, const wire::KaraokeState& st);
  // The steps of the voice, the stage calls, the DJ and the look-ups that karaoke changes reach;
  // each is only noted until its feature is built.
  void karSyncVoice(const karSnapshot& snap);
  void karSyncDuckAt(bool now, bool force);
  void karApplyHere();
  void stageCheckState(const wire::KaraokeState& st);
  void stageResend();
  // The stage side (stagecalls.cpp): its run, made on first use; its timer, which runs fn on the
  // work queue unless cancelled or torn down first; the line, the microphone's re-check and the
  // page's band.
  stageRun& stg();
  stagevoice::Cancel stageAfter(int64_t ms, std::function<void()> fn);
  void stageSay(const wire::KarStage& call);
  void armMic(int64_t ms);
  void stageEmit(const wire::KarStage& call, int64_t msLeft, bool later, bool mine);
  // Whether this PC's microphone waits for its stage call, or for a speech's count-in
  // (karaoke_speech.cpp); each arms a re-check when it does.
  bool stageMicHeld();
  bool speechMicHeld();
  // The parts of the karaoke side that the voice brings, ended by karTeardown; each is only
  // noted until it is built.
  void stageTeardown();
  void singerLeadTeardown();
  void micCheckClose(const std::string& why);
  void voiceSenderStop();
  void voiceListenerStop();
  void nativeOutTeardown();
  void voiceRelayStop();
  // The turn's snapshot is taken when a singer comes on and put back when the turn is over.
  void karTimingSnapshot();
  void karTimingRestore();
  void karRestoreSelf(int64_t gen);
  void karWaitEndLocked();
  void karTimingForget();
  void restoreOwnTiming(bool quiet);

  // The voice wiring's parts (voicewiring.cpp, voicesteps.cpp).
  void karMakeListener(const karSnapshot& snap, const std::string& addr);
  void karStopListener(bool tell);
  void karMakeSender(const karSnapshot& snap);
  void karStopSender();
  void karSenderFailed(const std::shared_ptr<voice::Sender>& s, const std::string& why);
  void karPartyDelay(const voice::PartyDelayChange& c);
  void karVoiceActive(const std::shared_ptr<voice::Listener>& l, bool on);
  // This PC's own voice output: kept open while the voice may play here, opened on a task whose
  // result comes back to the queue, lost when it fails, and stopped off the queue.
  void karKeepOut(const karSnapshot& snap);
  base::Result<std::shared_ptr<nativeHolder>> karNativeStart();
  void karNativeOpened(int64_t gen, std::shared_ptr<nativeHolder> h, const std::string& err);
  void karNativeFailed(const std::shared_ptr<nativeHolder>& h);
  void karCloseOut();
  void stopOutAside(std::shared_ptr<nativeHolder> h);
  // Runs job on the outputs' lane, started on first use (voicesteps.cpp).
  void onOutLane(std::function<void()> job);
  // On the lane: stops h's output unless it was stopped already.
  void stopHeld(const std::shared_ptr<nativeHolder>& h);


  // The early music's steps (singer.cpp).
  void leadRead();
  void leadOutput(const base::Result<audioout::Output>& r, bool forced);
  void singerRouteChanged();
  std::string outputLabel();
  std::string outputFacts();
  int singerRawKind();
  int earsAnswer();
  int singerRouteKind();
  int singerSpeakerPct();
  bool singerHearsHere(int kind, bool audible);
  bool ownSpeakersHere();
  int64_t trimFor(int kind);
  int64_t voiceDelayKnownMs(int role);
  // The known delay, held at the one the lead came from while within 10 ms of it.
  int64_t knownDelayHeld(int role);
  // The trim in force: the route's, within -400..400, and 0 unless the singer hears the song.
  int64_t trimInForce(int kind, bool hears);
  // The mic check's page message and its texts (miccheck.cpp).
  void micTestEmit();
  std::string micTestSummary();
  // The voice's delay parts for the page (voicelevels.cpp).
  void emitVoiceParts();

  std::atomic<bool> karModeOn{false};  // the latest karaoke record's On
  // The power facts' cache, under its own lock, which also covers the read.
  struct {
    std::mutex mu;
    bool have = false;
    int64_t at = 0;
    power::Status st;
  } pw;
  karVoiceRun vo;                      // the voice objects and their plumbing
  karTurn kt;                          // this PC's timing before a singer's turn; under app.mu
  stageRun st;                         // the stage calls on this PC
};

}  // namespace palimbrosa::app

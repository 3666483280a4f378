// What a song is and where it comes from: the App's songs facet. It turns a pasted link or a
// search into songs the party can play, vets the queued ones ahead of time and gathers every
// player's verdict into a rescue (another upload, a karaoke version, a skip), ends a song on the
// page's word or a member's, keeps the radio and the recent songs that choose what plays next,
// the titles and lengths the players reported, the reactions and the stage applause, the 3D
// room's switch, the paced transport of the host's own commands and the mascots' beat.
//
// The facet is made with its App and lives as long as it. The vetting, the rescue, the films,
// the radio and the reactions run on the karaoke work queue only; the song's end, the 3D switch
// and songEndSent/songOverSeq are under the App's main lock (app.mu); the beat, the transport
// and the duration book keep their own locks. It reaches the party's fields, the clock, the page
// and the tasks through app, under the App's lock rules: nothing is sent or emitted while app.mu
// is held. The play state (app.play), the title book (app.titles) and the voice sender in use
// (app.karVoice) stay on the App: the karaoke side and the listening rounds read them too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "app/songs/beat.h"
#include "app/songs/playrun.h"
#include "app/songs/react.h"
#include "app/songs/titles.h"
#include "app/songs/transport.h"
#include "wire/playback_state.h"
#include "wire/react_box.h"
#include "wire/value.h"

namespace palimbrosa::party {
class Host;
}

namespace palimbrosa::app {

class App;
class radioRun;
class recentSongs;

class Songs {
 public:
  explicit Songs(App& app);
  Songs(const Songs&) = delete;
  Songs& operator=(const Songs&) = delete;

  // ---- songs from outside (links.cpp, search.cpp), each on a task of its own ----
  void resolve(const std::string& text, const std::string& forTag);
  // The answer carries asked as the page sent it; the site is asked the tidied words.
  void search(const std::string& asked, bool longList, const std::string& forTag);

  // ---- songs that will not play (vet.cpp, rescue.cpp, films.cpp), on the work queue only ----
  // The play state's reset when this PC leaves a party.
  void playTeardown();
  void playOnNewTrack(const karSnapshot& snap);
  void vetAhead(const karSnapshot& snap);
  void vetId(const std::string& id, const karSnapshot& snap);
  void notePlayerFailed(int code, const std::string& videoId);
  void notePlayerPlaying(const std::string& videoId);
  // A member's player could not play the song; any task, handed to the work queue.
  void OnUnplayable(const std::string& id, const std::string& peer, const std::string& videoId,
                    int32_t code, int64_t seq);
  std::string hostWords(const std::string& key);
  std::shared_ptr<lookBudget> lookBudgetMade();
  void emitFilms();
  std::string filmName(const wire::PlaybackState& s);
  // The radio's hooks, which the radio fills.
  void maybeAutoDj(bool queueEmpty, int64_t seq, const wire::PlaybackState& skipped);
  void radioTitle(const std::string& videoId, const std::string& title);

  // ---- what plays next (radioapp.cpp): the radio and the recent songs, on the work queue ----
  void radioMessage(const std::string& name, const wire::Object& m);
  // Stores the setting when it changes, and always tells the page.
  void setRadio(bool on);
  bool radioOn();
  radioRun& radioSide();
  recentSongs& recentSide();

  // ---- the song's end (songend.cpp) ----
  // The page's "ended"; seq engine::kUnknown when the page gave none.
  void songEnded(int64_t seq, const std::string& videoId, int64_t lenMs);
  // A member's "song_end", already checked by the host against its state; the host's line task
  // and the second look's timer.
  void OnMemberEnded(const std::string& id, const std::string& name, int64_t seq,
                     const std::string& videoId, int64_t lenMs);
  // This PC's rest flag, which network health keeps; tests set it by hand.
  void noteResting(bool on);
  // Changes whenever this PC starts, joins or leaves a party; any task.
  int64_t liveGen() const { return liveGen_->load(); }

  // ---- reactions and the stage applause (react.cpp), on the work queue only ----
  void react(int e);
  // The party's counts as the host or the client reports them; any task.
  void OnReact(const wire::ReactCounts& counts, const std::string& by);
  // The song end's applause and the singer's stage report; once per playback seq.
  void stageOnSongEnded();
  // The stage report's baseline at a new track: the voice sender in use and its counters.
  void stageOnNewTrack();
  // The karaoke voice sender now in use (nullptr: none); any task.
  void useVoiceSender(std::shared_ptr<stageVoiceCounters> sender);

  // ---- 3D sound (stage3d.cpp) ----
  void OnStageAll(bool on, const std::string& by);
  // A take-over's new host resumes the switch this PC last saw.
  void stageResumeOnTakeOver(const std::shared_ptr<party::Host>& h);
  // mu held: this PC leaves its party, whose switch no later take-over resumes.
  void room3dForgetLocked();

  // ---- paced transport and player notes (transport.cpp) ----
  // Runs fn on h at once while the bucket allows, else later, paced; nothing without h.
  void hostTransport(std::shared_ptr<party::Host> h, std::function<void(party::Host&)> fn);
  // Ends the song of seq on h through the end-of-song step and hands the end to the auto-DJ;
  // true when the song of seq was ended now.
  bool radioNotifyEndedSeq(const std::shared_ptr<party::Host>& h, int64_t seq);
  void noteVisuals(bool on, const std::string& why);
  void OnSwitchResetIgnored(int64_t seq);
  void OnSwitchResetSent(int64_t fromSeq, int64_t toSeq, int n);

  // ---- titles and durations (titles.cpp); any task ----
  void noteSourceTitle(const std::string& videoId, const std::string& title);
  void noteDurationOf(const std::string& videoId, int64_t ms);
  int64_t DurationOf(const std::string& videoId);

  // ---- the mascots' beat (beat.cpp) ----
  void beatListen(bool on);
  void beatSetWant(bool on);
  void beatTick();
  // When this PC leaves a party and when the app stops.
  void beatStop();

 private:
  App& app;

  void afterVet(const std::string& id);
  void onUnplayable(const std::string& memberId, const std::string& reporterKey,
                    const std::string& videoId, int code, int64_t seq);
  void maybeRescue(const std::string& why);
  void rescue(const std::string& why, const karSnapshot& snap);
  void rescueVersion(const std::string& id, const wire::PlaybackState& s);
  void findAnotherUpload(const std::string& id, const std::string& root,
                         const wire::PlaybackState& s);
  void skipUnplayable(const std::string& why, const karSnapshot& snap);
  // The snapshot for a rescue's answer about id, when the answer still applies: the same party,
  // this PC still hosting, the song still playing and not played here meanwhile.
  std::optional<karSnapshot> rescueStillDue(int64_t gen, const std::string& id);
  void replaceQueued(const std::string& id, const karSnapshot& snap);
  std::string rootOf(const std::string& id);
  void filmPlayed(const std::string& id);
  // Whether the failure was about a film and is handled.
  bool filmFailed(int code, const std::string& id);
  void filmCheck(int64_t seq, const std::string& id);
  // Ends the current song whatever its sequence number; the radio is asked when it moved on.
  void radioNotifyEnded(const std::shared_ptr<party::Host>& h);
  // Ends the song of s on a member's word.
  void songOverEnd(const std::shared_ptr<party::Host>& h, const wire::PlaybackState& s);
  // This PC's own player does not play the party's song: it rests.
  bool hostPlayerOut();
  void onReact(const wire::ReactCounts& counts, const std::string& by);
  void transportTurn();
  void beatStart(int64_t gen);
  void beatSay(bool ok, int64_t period, int64_t bpm, int64_t age, int64_t now, bool force,
               double conf);
  void beatStopAside(std::shared_ptr<beatCapture> c);

  // ---- what plays next: made on first use, on the work queue ----
  std::shared_ptr<radioRun> radio_;
  std::shared_ptr<recentSongs> recents_;
  // Shared with the timers that check it, so that one firing after the App went still reads it.
  std::shared_ptr<std::atomic<int64_t>> liveGen_ = std::make_shared<std::atomic<int64_t>>(0);
  // Under mu: the seq this member last reported ended, and the seq the host last ended on a
  // member's word; kNoSeq none.
  static constexpr int64_t kNoSeq = std::numeric_limits<int64_t>::min();
  int64_t songEndSent = kNoSeq;
  int64_t songOverSeq = kNoSeq;
  // The lengths the players reported; its own lock, any task.
  durationBook durations;

  // ---- the mascots' beat ----
  beatRun beat;

  // ---- 3D sound and the transport's pace ----
  bool room3d = false;  // the last 3D-sound switch this PC saw; under mu
  // Shared with the release timer, which may fire after the party.
  std::shared_ptr<transportRun> tr = std::make_shared<transportRun>();
};

}  // namespace palimbrosa::app

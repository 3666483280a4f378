// The listening rounds: the App's listening facet. The device that holds the deck (or the host PC
// in its place) runs a campaign of rounds until the party plays together; this PC's ear records
// its windows and says who it heard; the reports feed the party brain. The facet also keeps a
// round's correction and the hold on it after the deck moves, the microphone switch and the
// answers of an auto-tune round, the newcomers awaited while this PC hosts, the places remembered
// per sound path, and the host PC standing in for a deck holder that runs no rounds.
//
// The facet is made with its App and lives as long as it. lv is under its own lock, never taken
// while app.mu is held; under lv.mu only the settings (brainBox) and, from scheduleNewSongSync,
// app.mu are reached. pl is under app.mu; ear is set when the App is made and replaced only by
// tests before the first round. It reaches the party's fields, the clock, the own tune's record
// (the hand hold lives in app.anc), the page and the tasks through app, under the App's lock
// rules: nothing is sent or emitted while app.mu is held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/listening/calhold.h"
#include "app/listening/ear.h"
#include "app/listening/places.h"
#include "livesync/ears.h"
#include "livesync/facts.h"
#include "party/host_listener.h"
#include "wire/member.h"
#include "wire/playback_state.h"
#include "wire/value.h"

namespace palimbrosa::party {
class Client;
class Host;
}  // namespace palimbrosa::party

namespace palimbrosa::app {

class App;

class Listening {
 public:
  explicit Listening(App& app);
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  // ---- the campaign (live.cpp) ----
  bool earRecording();
  // The listening window records now (the rounds' ear is busy).
  void setListenBusy(bool on);
  bool iHoldTheDeck();
  std::string roundBlock(bool asked);
  std::string roundBlock(const wire::PlaybackState& s);
  std::string liveRef();
  // A "deny" of the host: (a round was pending, a person had asked).
  std::pair<bool, bool> liveRoundRefused();
  void startCampaign(bool manual, bool asked, int64_t ms, const std::string& reason);
  int64_t newSongFirstTryMs(const wire::PlaybackState& s);
  // The clock's hook on a new state.
  void liveOnNewTrack(const wire::PlaybackState& s);
  void liveOnJoin();
  void liveSyncAsked();
  // A person's (or the restart's) ask for a campaign; false when nothing started or joined.
  bool liveAsked(bool manual, int64_t lead);
  // The latest campaigns asked for, started or not.
  std::vector<campaignAsk> campaignsAsked();
  // Runs fn over the listening rounds' record under its own lock; for the rounds and tests.
  void withLive(const std::function<void(liveRun&)>& fn);

  // ---- this PC's ear (ear.cpp, earverdicts.cpp) ----
  // Tests replace the microphone; the capture of the sound server's default source otherwise.
  void setEarFuncs(earFuncs f);
  // This PC's ear in the host's rounds: the same as earReady.
  bool HostHasEar();
  void OnListenWindow(int64_t t0, int32_t ms, const std::string& refId, bool quiet);
  void anchorNoteEar(double live);
  void earsSaid(const std::string& me, const livesync::EarVerdicts& v);

  // ---- the reports and the brain (livereports.cpp) ----
  void OnLiveReport(const std::string& text);
  void liveEarVerdict();
  std::shared_ptr<party::Brain> brainBox();
  void liveHostStarted(const std::shared_ptr<party::Host>& h);
  void liveJoined();
  void liveLeft();

  // ---- newcomers while this PC hosts (newcomers.cpp) ----
  // The member list changed and these ids are new in it.
  void newcomersJoined(const std::vector<std::string>& ids);
  // The member list or the tunes changed: whether any other device still plays aloud.
  void hearableSay();

  // ---- standing in for the deck holder (standin.cpp) ----
  bool runsRounds();
  void standInCheck();
  void OnDeckRound(const std::string& byId);

  // ---- a round's correction and the hand hold (calhold.cpp) ----
  // The round's corrections by device id; only this PC's entry is taken.
  void anchorCalAdj(const party::MsById& adj);
  void OnCalAdj(const party::MsById& adj);
  // After every change of the deck holder.
  void handHoldDeck(const std::string& from, const std::string& to);
  // A round's correction no longer holds this PC's place; why is logged when not empty.
  void handHoldEnd(const std::string& why);
  // mu held: the hold is gone; the own tune drops it with the anchor.
  void handHoldDropLocked();

  // ---- the microphone switch and a round's answers from the page (miccal.cpp) ----
  void setMicEnabled(bool on);
  void micCalAdj(const wire::Object& m);
  void micCalHeard(const wire::Object& m);
  void micCalFail(const std::string& error, int heard, double score, double self);
  void OnCalStart(int64_t t0, int64_t slotMs, const std::string& measurerId,
                  const std::vector<std::string>& slots);
  void OnBeep(bool on, int64_t t0);
  // The host PC's page starts a round, or switches the beep.
  void hostCalStartBy(const std::string& measurer);
  void hostBeep(bool on);

  // ---- remembered places (places.cpp) ----
  party::Place PlaceOf(const std::string& id);
  void OnTogetherMark(const std::string& id, int64_t rel, int64_t nu, bool ear);
  void OnPlaced(const std::string& id, int64_t was, int64_t nu);
  // A listening window begins on this PC: round marks count against the tune it has now.
  void placeWindow();
  // Leaving or starting a party: this party's together marks go.
  void placeReset();
  // The member list changed: the marks of members who left go.
  void placeMembers(const std::vector<wire::Member>& list);
  // A wall came up (true) or went down: a listening round follows once the screens settle.
  // Never from a task that holds the host's locks.
  void liveOnWall(bool formed);

 private:
  // The App fits the microphone's capture when it is made.
  friend class App;

  App& app;

  // ---- the campaign (live.cpp) ----
  int membersIn();
  bool refIsMe();
  bool djFxOn();
  void noteRefHeard(const std::string& ref, bool heard);
  bool timelinesKnownTogether();
  bool hostRunsNoRounds();
  bool inPartyNow();
  void fireQuietRound(int64_t lead);
  std::string fireLiveRound(bool quiet, int64_t lead);
  void armRoundWatchdog(int64_t lead);
  void continueCampaign(int64_t after, const std::string& note);
  void endCampaignWhy(bool together, const std::string& report, const std::string& why);
  void scheduleLiveRepeat();
  void liveRepeatTick(int64_t gen);
  void scheduleNewSongSync(const wire::PlaybackState& s);
  void liveOnRoomChange(int64_t lead, const std::string& why);

  // ---- this PC's ear (ear.cpp, earverdicts.cpp) ----
  bool earReady();
  void earWindow(const std::shared_ptr<party::Host>& h, const std::shared_ptr<party::Client>& c,
                 const std::string& me, int64_t t0, int64_t t0Local, int32_t ms,
                 const std::shared_ptr<std::stop_source>& stopper);
  void earFailed(const std::string& err);
  void earSwitched();
  void earStopNow();
  // Six decimal facts and the words of one window, for the log.
  std::string earEvidence(double liveliness, const earcap::Window& w);
  livesync::EarVerdicts refEars(const std::string& me, const std::vector<wire::Member>& list);
  void refSaid(const std::string& me, const std::string& chosen, bool ready, bool faint,
               const livesync::EarVerdicts& v);

  // ---- the reports and the brain (livereports.cpp) ----
  void liveReportArrived(const livesync::SyncFacts& f);
  void showRoundReport(bool together, bool deaf, int passes, const std::string& report);
  void saveBrain(bool force);
  void liveReset();

  // ---- newcomers while this PC hosts (newcomers.cpp) ----
  // A round report arrived: the members it measured are no longer awaited.
  void newcomersHeard();
  void newcomersResetLocked();
  bool newcomerLeftOut(const std::string& id);
  // lv.mu held: a newcomer waits to be heard.
  bool newcomersWaitingLocked();
  // Arms the one check in ms, when anyone is awaited.
  void newcomersRearm(int64_t ms);
  void newcomerCheck(int64_t gen);

  // ---- standing in for the deck holder (standin.cpp) ----
  struct standing {
    std::string id, name, reason;
  };
  standing standIn();
  void standInSay(const std::string& id, const std::string& name, const std::string& reason);
  std::string holderName(const std::string& id);

  // ---- a round's correction and the hand hold (calhold.cpp) ----
  // This PC's correction c, refused, held or taken; anchorCalAdj answers the host after it.
  void calAdjTake(int64_t c);
  // mu held: (held, the note to log); a hold past its life or agreed with ends here.
  std::pair<bool, std::string> handHoldLocked(int64_t c, int64_t t);

  // ---- the microphone switch and a round's answers from the page (miccal.cpp) ----
  // Display names of the slots' devices: this PC's own name, the members' names; unknown ids
  // are left out.
  wire::Object namesFor(const std::vector<std::string>& slots);

  liveRun lv;    // the listening rounds' campaign, ear and brain; under lv.mu, never with app.mu
  earFuncs ear;  // the microphone; set at New, replaced only by tests before the first round
  placeRun pl;   // this party's together marks; under app.mu
};

}  // namespace palimbrosa::app

// The application object: the one object behind the page. Every page message reaches it through
// HandleMessage, every message to the page leaves through emit, and every feature keeps its state
// in one of its field groups. The process entry makes it with New, attaches it to the window
// (Attach) and starts its long-lived tasks (Start) on the UI thread, and ends it with Stop.
//
// Locks: pushMu before mu, mu before the settings' own lock; uiMu alone and only for an instant.
// Nothing calls emit, the host, the client or the window while holding mu. The listening rounds'
// lock (the listening facet's lv.mu) is never taken under mu; under it only the settings
// (brainBox) and, in scheduleNewSongSync, mu itself are taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/logfeed.h"
#include "app/core/nowclock.h"
#include "app/core/pages.h"
#include "app/core/recorder.h"
#include "app/core/settings.h"
#include "app/core/shell.h"
#include "app/finding/callback.h"
#include "app/karaoke/karactor.h"
#include "app/karaoke/karrun.h"
#include "app/party/netrec.h"
#include "app/songs/playrun.h"
#include "app/songs/react.h"
#include "app/songs/titles.h"
#include "app/timing/owntune.h"
#include "base/queue.h"
#include "base/slot.h"
#include "discovery/scanner.h"
#include "livesync/facts.h"
#include "mono/mono.h"
#include "party/client.h"
#include "party/host.h"
#include "wire/karaoke_state.h"

namespace palimbrosa::app {

class Finding;
class Karaoke;
class Listening;
class NetHealth;
class Party;
class Songs;
class Staying;
class Timing;

class App : public PageHandlers,
            public party::HostListener,
            public party::ClientListener,
            public party::DeckAskListener,
            public party::ClientAskListener,
            public party::PartyEndedListener,
            public party::MemberEndListener,
            public party::TuneFinesListener,
            public party::HostNoteListener,
            public party::HostWarnListener,
            public party::HostResetListener,
            public party::ClientResetListener,
            public party::HostProposalListener,
            public party::HostFineListener,
            public party::HostEarListener,
            public party::DeckRoundListener,
            public party::LeashExitListener,
            public party::PlaceListener,
            public party::TuneProposalsListener,
            public party::DurationSource,
            public party::BackToSongListener,
            public discovery::FoundListener,
            public discovery::FoundHowListener,
            public discovery::InviteListener,
            public party::NetListener,
            public party::ClientNetListener {
 public:
  // Starts nothing. settings and rec are the process's own, shared with it.
  static std::unique_ptr<App> New(std::shared_ptr<Settings> settings, std::shared_ptr<Recorder> rec,
                                  std::string version, std::string device);
  // Ends and joins every task the object started.
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // UI thread, once the page host is ready: from now on the page receives messages.
  void Attach(std::shared_ptr<Sender> sender, std::shared_ptr<Shell> shell);
  // Once: launches the long-lived tasks and writes the start line.
  void Start();
  // Leaves the party, stops the features, saves the settings and closes the recorder. Does not
  // wait for the tasks. A second call returns at once.
  void Stop();
  // One page message, on the pump task.
  void HandleMessage(std::string_view text);

  // Any thread: one message to the page; dropped before Attach or when it cannot be encoded.
  void emit(const wire::Object& m) override;
  std::shared_ptr<Sender> sender();
  std::shared_ptr<Shell> sh() override;
  // Milliseconds of the replacement clock when one is set, else of the monotonic clock.
  int64_t now() override;
  // Tests drive time by hand with a clock of their own; nullptr restores the real one. The
  // clock must outlive its use.
  void setClock(const mono::Clock* c) { clock.store(c); }
  // Tests hand out the clock loop's ticks themselves: pace waits ms or until stop, false once
  // stopped. Set before Start; without one the loop ticks every 500 ms.
  void setClockPace(std::function<bool(std::stop_token, int64_t)> pace) {
    clockPace = std::move(pace);
  }
  // Runs fn on the calling task; a failure inside it is logged and ends fn only.
  void guarded(const std::string& name, const std::function<void()>& fn);
  // Starts fn as a task of its own under guarded(name); it receives the object's stop signal.
  void go(const std::string& name, std::function<void(std::stop_token)> fn);
  // The recorder's page sink: offers the line to the log pump without waiting.
  void logToPage(const std::string& line);
  // The start-up note about the install kind, or empty.
  std::string storeNote();

  // now() when the UI watchdog last saw the whole process stand still (the PC slept); 0 never.
  // The link diagnosis reads it to know that this PC has just woken.
  std::atomic<int64_t> wokeAt{0};

  // ---- what the page-message table reaches in this object ----
  Settings& settingsRef() override { return *settings; }
  Recorder& recorderRef() override { return *rec; }
  void post(std::function<void()> fn) override;
  void task(const std::string& name, std::function<void()> fn) override;
  // Writes the log bundle and tells the page where it went; on a task of its own.
  void saveAllLogs() override;
  int64_t hostOffset() override;
  int clockQuality() override;
  bool clockReady() override;
  void keepStartLead(const wire::Object& m) override;
  void setTimeline(int64_t t0, int64_t spread, int64_t trim, int64_t lead) override;

  // ---- the device timing: the timing facet (timing/) ----
  Timing& timing() { return *timing_; }
  // The page's and the party's calls about the clock, the rounds and the light, handed to the
  // facet (timing/timing.cpp); hostOffset, clockQuality, clockReady and setTimeline are with the
  // page-message table's above.
  void resyncEveryone() override;
  void contestGreen() override;
  void OnDriftAdj(const party::MsById& adj) override;
  void OnDesync(const std::string& text) override;
  void OnSyncState(int32_t s, int64_t span) override;
  // The same for this PC's own tune, the route tunes and the tunes table.
  void applyTune(int64_t ms, bool byHand, const std::string& why, bool owned) override;
  party::Proposal HostOwnProposalMs() override;
  void OnTuneProposals(const party::MsById& proposals) override;
  void noteHome(const std::string& why) override;
  void noteAudioPath(int64_t ms, const std::string& why) override;
  void setTuneLocked(bool on) override;
  void holdByEar() override;
  void restoreByEar() override;
  void setFine(int64_t ms) override;
  int64_t HostOwnFineMs() override;
  void anchorSongStart(const engine::SongStart& report) override;
  void deskOwnTune(int64_t ms, bool lk, bool fromOwnRow) override;
  void relookAfterUnlock() override;
  void OnTunes(const party::TunesById& tunes) override;
  void OnTunesChanged() override;
  void OnSetOwnTune(int64_t ms, bool locked) override;
  bool noteDeskTune(const std::string& id, int64_t ms, bool lk) override;
  void hostTune(const std::string& id, int64_t ms, bool lk) override;
  void OnLeashExit(const std::string& id, int64_t was, int64_t nu) override;
  // The same for the sound path and the song-start reports.
  void outReadNow() override;
  void OnSongStartLine(const std::string& text) override;

  // ---- the features' hooks on a new state (clockhooks.cpp) ----
  // Each later feature fills its own.
  void gamesSongStarted(const wire::PlaybackState& s);
  void stageOnState(const wire::PlaybackState& s);
  void karOnPlayback(const wire::PlaybackState& s);
  void radioOnPlayback(const wire::PlaybackState& s);
  void djOnState(const wire::PlaybackState& s);
  void maybeAutoDjAhead();
  // The DJ console's tick on every hosting round; the listening rounds' ask to line up.
  void djTick();
  // The karaoke's small pieces that the page-message table reaches (loops.cpp).
  void setKarDuration(int64_t ms) override;
  bool karSinging() override;
  void setVoiceOutLatency(int ms) override;

  // ---- the listening rounds: the listening facet (listening/) ----
  Listening& listening() { return *listening_; }
  // The host's, the line's and the page's calls about the rounds, handed to the facet
  // (listening/listening.cpp); the line's own (OnBeep, OnCalAdj, OnCalStart, OnListenWindow,
  // OnLiveReport) are with the other callbacks below.
  void liveSyncAsked() override;
  bool HostHasEar() override;
  void OnDeckRound(const std::string& byId) override;
  void setMicEnabled(bool on) override;
  void micCalAdj(const wire::Object& m) override;
  void micCalHeard(const wire::Object& m) override;
  void micCalFail(const std::string& error, int heard, double score, double self) override;
  void hostCalStartBy(const std::string& measurer) override;
  void hostBeep(bool on) override;
  party::Place PlaceOf(const std::string& id) override;
  void OnTogetherMark(const std::string& id, int64_t rel, int64_t nu, bool ear) override;
  void OnPlaced(const std::string& id, int64_t was, int64_t nu) override;
  // ---- the party's line and its survival: the staying facet (staying/) ----
  Staying& staying() { return *staying_; }
  // The member's current client, or none; for tests that end its line behind the ladder's back.
  std::shared_ptr<party::Client> clientNow();

  // ---- this PC in a party: creating, joining and leaving it, the page's party commands and
  // the party view's replay, handed to the party facet (party/party.cpp) ----
  void createParty(const std::string& name, bool locked) override;
  void joinParty(const std::string& ip, int port) override;
  void leaveParty(const std::string& reason) override;
  void onPageReady() override;
  void dj(std::function<void()> onHost, std::function<void()> onMember) override;
  void sendToHost(const wire::Object& line) override;
  void hostPlay() override;
  void hostPause() override;
  void hostSeek(int64_t ms) override;
  void hostKick(const std::string& id, const std::string& by) override;
  void hostVolume(int pct) override;
  void hostHandDeck(const std::string& id) override;
  void hostQueueJump(const std::string& qid) override;
  void hostQueueNext() override;
  void hostQueueRemove(const std::string& qid) override;
  void hostQueueVote(const std::string& by, const std::string& qid) override;
  void hostNoteSongStart(const engine::SongStart& report) override;
  void sendSongStart(const engine::SongStart& report) override;
  void rename(const std::string& name) override;
  void setLock(bool on) override;
  void reqDj() override;
  void loadYt(const std::string& videoId, const std::string& title) override;
  void queueAdd(const std::string& videoId, const std::string& title) override;
  void setStageAll(bool on) override;
  bool externalAllowed(const std::string& link) override;
  void endParty() override;
  void stepOut(bool out) override;

  // ---- the party view, commands, asks, invitations, volume: the party facet (party/) ----
  Party& partyFacet() { return *partyFacet_; }
  // The page's, the party's and the scanner's calls, handed to the facet (party/party.cpp).
  void askAnswer(int k, const std::string& id, bool yes) override;
  void OnDeckAsk(const std::string& id, const std::string& name, bool on,
                 const std::string& why) override;
  void OnDeckAsksReset(const party::AskPairs& asks) override;
  void idleList() override;
  void invitePhone(const std::string& ip, int port, const std::string& nonce,
                   const std::string& name, const std::string& model) override;
  void OnInvite(const std::string& party, const std::string& host, const std::string& ip,
                int port) override;
  void inviteAnswer(const std::string& id, bool yes) override;
  void joinVia(const std::string& how) override;
  void volumeStep(int dir) override;
  void volumeTo(int pct) override;
  void volSliderSent(int pct) override;
  void setVolKeys(bool on) override;
  void partyVolumeFromRow(int pct) override;
  void restVolumeMoved(int pct) override;
  void OnPartyEnded(const std::string& byId, const std::string& byName) override;
  void OnTuneFines(const party::MsById& fines) override;
  // For tests on a clock set by hand (setClock, before the first ask): runs the reminders that
  // have come due and returns how many ran. On the real clock they run on a task of their own.
  int runDueTimers();

  // ---- the first screen's search and the join ladder: the finding facet (finding/) ----
  Finding& finding() { return *finding_; }
  // The page's and the scanner's calls, handed to the facet (finding/finding.cpp).
  void startScan() override;
  void stopScan() override;
  // The scanner's finds and its quiet note, on the scanner's threads.
  void OnFound(const std::string& name, const std::string& ip, int port) override;
  void OnFoundHow(const std::string& name, const std::string& ip, int port,
                  const std::string& how) override;
  void OnScanQuiet() override;
  void hostHere(const std::string& name, bool lock) override;

  // ---- the party's network health: the network-health facet (nethealth/) ----
  NetHealth& netHealth() { return *netHealth_; }
  // Which side of the party this PC is, for a line to the host; read under mu at once.
  struct netOut {
    int role = 0;
    std::shared_ptr<party::Host> host;
    std::shared_ptr<party::Client> client;
    std::string hostIp;
  };
  netOut netOutNow();
  // The page's and the party's calls, handed to the facet (nethealth/nethealth.cpp).
  void netFrameTotals(const Totals& totals) override;
  void netFrameNew() override;
  void netFrameFlip(const Totals& totals) override;
  void OnNets(const netbook::View& view) override;
  void OnNets(const wire::Object& line) override;
  void OnHostNetEvent(int32_t ev, const std::string& id, const std::string& name,
                      const std::string& by, const std::string& line) override;
  void OnNetEvent(int32_t ev, const std::string& id, const std::string& name,
                  const std::string& by) override;
  void OnRest(bool on, bool automatic, const std::string& by) override;
  void OnIdent(const std::string& by) override;
  void OnRenamed(const std::string& name, const std::string& by) override;
  void netRest(const std::string& id, bool on) override;
  void netKeep(const std::string& id, bool keep) override;
  void netAutoRest(bool on) override;
  void netIdent(const std::string& id) override;
  void netLabel(const std::string& id, const std::string& name) override;

  // ---- this PC's karaoke side: the karaoke facet (karaoke/) ----
  Karaoke& karaoke() { return *karaoke_; }
  // The page's karaoke messages, handed to the facet (karaoke/karaoke.cpp); on the karaoke work
  // queue, except the voice trim, on the page's pump.
  void setVoiceTrim(int db) override;
  void karCommand(const wire::Object& cmd) override;
  void karApproveRequest(const std::string& id) override;
  void karRequestMic(bool speech) override;
  void karDoneSinging(bool handBack) override;
  void karMicFailed(const std::string& why) override;
  // ---- the karaoke work queue as other features meet it (karaoke/karsnap.cpp) ----
  karSnapshot karSnap();
  // Runs fn on the work queue and waits for it at most 3 s; directly when the queue is not
  // running.
  void karDoWait(std::function<void()> fn);
  void karToast(const std::string& key, const std::string& name);

  // ---- what a song is and where it comes from: the songs facet (songs/) ----
  Songs& songs() { return *songs_; }
  // The page's and the party's calls, handed to the facet (songs/songs.cpp).
  void resolve(const std::string& text, const std::string& forTag) override;
  void search(const std::string& q, bool longList, const std::string& forTag) override;
  void notePlayerFailed(int code, const std::string& videoId) override;
  void notePlayerPlaying(const std::string& videoId) override;
  void OnUnplayable(const std::string& id, const std::string& peer, const std::string& videoId,
                    int32_t code, int64_t seq) override;
  void emitFilms() override;
  void radioMessage(const std::string& name, const wire::Object& m) override;
  void songEnded(int64_t seq, const std::string& videoId, int64_t lenMs) override;
  void OnMemberEnded(const std::string& id, const std::string& name, int64_t seq,
                     const std::string& videoId, int64_t lenMs) override;
  void react(int e) override;
  void OnReact(const wire::ReactCounts& counts, const std::string& by) override;
  void OnStageAll(bool on, const std::string& by) override;
  void noteVisuals(bool on, const std::string& why) override;
  void OnSwitchResetIgnored(int64_t seq) override;
  void OnSwitchResetSent(int64_t fromSeq, int64_t toSeq, int n) override;
  void noteSourceTitle(const std::string& videoId, const std::string& title) override;
  void noteDurationOf(const std::string& videoId, int64_t ms) override;
  int64_t DurationOf(const std::string& videoId) override;
  void beatListen(bool on) override;
  void beatSetWant(bool on) override;
  void beatTick() override;

  // ---- the members' names (app.cpp) and the work queue's records as tests read them ----
  // The member's display name from the members list, else its id.
  std::string memberName(const std::string& id);
  // Tests read the play state on the work queue through this.
  void withPlay(const std::function<void(playRun&)>& fn) { fn(play); }
  void withKar(const std::function<void(karRun&)>& fn) { fn(kar); }
  titleBook& titleBookRef() { return titles; }

  // ---- the song itself back in place of its karaoke version: the karaoke facet's; any task ----
  void OnBackToSong(const std::string& videoId, int64_t posMs, bool playing) override;

  // ---- what the host and the member's client report (callbacks.cpp) ----
  // Each runs on the task of the line or host that calls it; those that end the party leave on
  // a task of their own, since leaving stops the very caller.
  int64_t HostOwnNudgeMs() override;
  bool HostOwnTuneLocked() override;
  void OnAnnounce(const std::string& text) override;
  void OnBeep(bool on, int64_t t0) override;
  void OnCalAdj(const party::MsById& adj) override;
  void OnCalStart(int64_t t0, int64_t slotMs, const std::string& measurerId,
                  const std::vector<std::string>& slots) override;
  void OnDjAsked(const std::string& name, const std::string& id) override;
  void OnDjChanged(const std::string& djId) override;
  void OnFullscreenAsked(bool on) override;
  void OnHostError(const std::string& text) override;
  void OnKaraoke(const wire::KaraokeState& state) override;
  void OnListenWindow(int64_t t0, int32_t ms, const std::string& refId, bool quiet) override;
  void OnLiveReport(const std::string& text) override;
  void OnLockChanged(bool locked) override;
  void OnMembersChanged(const std::vector<wire::Member>& members) override;
  void OnMergeAsk(const std::string& id, const std::string& name) override;
  void OnMergeDim(const std::string& id, int32_t w, int32_t h, int32_t r, int32_t ra, int32_t rs,
                  int32_t um) override;
  void OnMergeSet(bool on, const std::vector<std::string>& ids, const std::vector<int32_t>& gx,
                  const std::vector<int32_t>& gy, int32_t seam, const std::string& by, bool fill,
                  int32_t fillPct) override;
  void OnQueueChanged(const std::vector<wire::QueueItem>& queue) override;
  void OnState(const wire::PlaybackState& state) override;
  void OnVolume(int32_t pct) override;
  void OnWallCal(const std::string& id, double vo, double ho, double sc) override;
  void OnWallGuides(bool on) override;
  void OnWallPrep(const std::vector<std::string>& ids, const std::vector<int32_t>& gx,
                  const std::vector<int32_t>& gy, const std::vector<int32_t>& ro,
                  int64_t t0) override;
  void OnWallState(int32_t state, const std::string& by) override;
  void OnWallVisuals(bool on, const std::string& by) override;
  void OnClockSync(int64_t offsetMs, int64_t rttMs) override;
  void OnDenied(const std::string& reason) override;
  void OnDisconnected(const std::string& why, party::EndKind kind) override;
  void OnKicked() override;
  void OnLyrics(const std::string& key, const wire::List& lines) override;
  void OnProfiles(const std::string& tbl) override;
  void OnWelcome(const std::string& hostName, const std::vector<wire::Member>& members,
                 const wire::PlaybackState& state, const std::string& djId,
                 const std::vector<wire::QueueItem>& queue, bool locked) override;
  void OnHostNote(const std::string& text) override;
  void OnHostWarn(const std::string& text) override;

 private:
  // Each subsystem's facet reaches the shared services and the party's fields it works on (under
  // the same mu and the same lock orders) as a part of this object.
  friend class Finding;
  friend class Karaoke;
  friend class Listening;
  friend class NetHealth;
  friend class Party;
  friend class Songs;
  friend class Staying;
  friend class Timing;

  App(std::shared_ptr<Settings> settings, std::shared_ptr<Recorder> rec, std::string version,
      std::string device);

  void logPump(std::stop_token stop);
  // The long-lived loops; each runs until stop.
  void clockLoop(std::stop_token stop);
  void voiceLevelLoop(std::stop_token stop);
  // Waits until the App's clock reaches at; false when the App stops first.
  bool waitUntil(std::stop_token st, int64_t at);
  void gamesStart();
  void toast(const std::string& text);
  void setTitle(const std::string& title);
  std::string ownId();
  // The IPv4 address of the network this PC uses now, or empty.
  std::string ownIpNow();
  // The karaoke work queue's failure hook.
  void karPanic(std::exception_ptr failure);
  void noteFailure(const std::string& name, const std::string& what);

  // ---- this object ----
  std::mutex mu;    // this PC's party role and view, the flags below, most feature fields
  std::mutex uiMu;  // ui and shell only
  std::shared_ptr<Sender> ui;
  std::shared_ptr<Shell> shell;
  const std::shared_ptr<Settings> settings;
  const std::shared_ptr<Recorder> rec;
  const std::string version;
  const std::string device;
  int role = 0;                                    // 0 in no party, 1 hosting, 2 member; under mu
  bool pageReady = false;                          // under mu
  bool stopped = false;                            // under mu
  std::stop_source stop;                           // requested exactly once, by Stop
  std::atomic<const mono::Clock*> clock{nullptr};  // replaces the monotonic clock in tests
  std::function<bool(std::stop_token, int64_t)> clockPace;  // set before Start, then only read

  // The page's log feed: many writers, one reader (the log pump, which alone owns logWin).
  base::BoundedQueue<std::string> logQ{512};
  std::atomic<int64_t> logLost{0};
  LogWindow logWin;

  // ---- this PC in a party, under mu ----
  std::mutex pushMu;  // whole pushes of the party view; before mu
  std::shared_ptr<party::Host> host;
  std::shared_ptr<party::Client> client;
  std::shared_ptr<discovery::Advertiser> adv;  // shared: the page's invitations use it outside mu
  std::string hostName;
  std::string partyName;
  std::string hostIp;
  int hostPort = 0;
  std::vector<wire::Member> members;
  std::string djId;
  bool locked = false;
  std::vector<wire::QueueItem> queue;
  wire::PlaybackState state;
  party::TunesById tunes;
  bool connected = false;
  bool userLeft = false;
  bool stepped = false;
  std::optional<party::MsById> fines;
  int32_t syncState = 0;
  int64_t syncSpan = party::kNoValue;
  int64_t fine = 0;
  bool tuneLockedV = false;

  // ---- the first screen's search and the join ladder (finding/); its fields under mu ----
  // Made with the object; declared before the tasks, which are joined before it goes.
  std::unique_ptr<Finding> finding_;
  // ---- the party's line and its survival (staying/); the same ----
  std::unique_ptr<Staying> staying_;
  // ---- the party's network health (nethealth/); its state in nt, under nt's lock ----
  std::unique_ptr<NetHealth> netHealth_;
  // ---- what a song is and where it comes from (songs/); the same ----
  std::unique_ptr<Songs> songs_;
  // ---- this PC's karaoke side (karaoke/); made and kept the same way ----
  std::unique_ptr<Karaoke> karaoke_;
  // ---- the listening rounds, this PC's ear and the remembered places (listening/); the
  // rounds' record under its own lock, never taken under mu ----
  std::unique_ptr<Listening> listening_;
  // ---- asks, invitations, the party's volume, the rest lift, staying awake (party/); the asks',
  // the invitation's and the volume's state in nt, under nt's lock ----
  std::unique_ptr<Party> partyFacet_;
  // ---- the device timing: the clock, the rounds, the light, the own tune's moves and the sound
  // path's watch (timing/); the window and the rounds under mu, the rest under their own locks ----
  std::unique_ptr<Timing> timing_;

  // ---- asks, invitations, the party's volume and this PC's rest (party/netrec.h); the party
  // facet keeps it and the network-health facet keeps its reports in it too ----
  netRecord nt;
  // The party's karaoke state as last heard (on, singer, requests, speech); none outside one.
  base::Slot<wire::KaraokeState> karShared;

  // ---- this PC's own tune, under mu. The timing facet moves it; it stays here since the
  // listening facet's hand hold and ear verdicts and the karaoke turn read and set it too ----
  anchorRun anc;  // the anchor, the trim, the start carry
  tuneRun tn;     // the refusals, the ear's value, the fine tune's re-send
  // The party is held while this PC is off its network; the staying facet holds and ends it,
  // the join ladder and the welcome read it. Under mu.
  bool netHold = false;

  // ---- karaoke (karaoke/karrun.h): the party's record as this PC last received it, and the
  // karaoke work queue, which the sound path and the songs use too ----
  karRun kar;
  karActor karQ;

  // ---- songs that will not play and the titles the players reported: on the work queue only.
  // The songs facet works on them; they stay here since the karaoke side keeps its versions and
  // their titles in them too ----
  playRun play;
  titleBook titles;

  // The karaoke voice sender in use, for the stage report; the microphone's switch and the ear
  // read it too.
  base::Cell<std::shared_ptr<stageVoiceCounters>> karVoice;

  // ---- the timers (app.cpp) ----
  // The features' timers, made on first use: on a task of their own on the real clock, and only
  // through runDueTimers on a clock set by hand. Declared late so that they stop before the fields
  // their callbacks reach.
  party::Timers& timers();
  nowClock timerClock{*this};
  std::once_flag timersOnce;
  std::unique_ptr<party::Timers> timersMade;

  // ---- the tasks this object started; joined when it goes ----
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu;
  std::list<Task> tasks;  // under tasksMu
  bool closing = false;   // under tasksMu: no new task once set
};

}  // namespace palimbrosa::app

// The application object: the one object behind the page. Every page message reaches it through
// HandleMessage, every message to the page leaves through emit, and every feature keeps its state
// in one of its field groups. The process entry makes it with New, attaches it to the window
// (Attach) and starts its long-lived tasks (Start) on the UI thread, and ends it with Stop.
//
// Locks: pushMu before mu, mu before the settings' own lock; uiMu alone and only for an instant.
// Nothing calls emit, the host, the client or the window while holding mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

#include "app/advertiser.h"
#include "app/beat.h"
#include "app/clock.h"
#include "app/karactor.h"
#include "app/logfeed.h"
#include "app/netrec.h"
#include "app/pages.h"
#include "app/recorder.h"
#include "app/settings.h"
#include "app/shell.h"
#include "base/queue.h"
#include "base/slot.h"
#include "mono/mono.h"
#include "party/client.h"
#include "party/host.h"
#include "power/stayawake.h"
#include "wire/karaoke_state.h"

namespace palimbrosa::app {

class App : public PageHandlers,
            public party::HostListener,
            public party::ClientListener,
            public party::DeckAskListener,
            public party::ClientAskListener,
            public party::PartyEndedListener,
            public party::TuneFinesListener,
            public party::HostNoteListener {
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
  // Keeps this PC awake while it is in a party, and its screen on while a song plays and for a
  // while after; any task. Called by the party's moves and by every new playback state.
  void awakeSync();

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

  // ---- the party clock and the playback-state intake (clock.cpp) ----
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
  // The games' song starts that did not fit their queue.
  int64_t gamesDropped() const { return gm.dropped.load(); }
  // The features' hooks on a new state; each later feature fills its own (clockhooks.cpp).
  void anchorStateIn(const wire::PlaybackState& s, bool newSong);
  void liveOnNewTrack(const wire::PlaybackState& s);
  void gamesSongStarted(const wire::PlaybackState& s);
  void stageOnState(const wire::PlaybackState& s);
  void karOnPlayback(const wire::PlaybackState& s);
  void radioOnPlayback(const wire::PlaybackState& s);
  void djOnState(const wire::PlaybackState& s);
  void maybeAutoDjAhead();
  void noteGoodOffset(const std::shared_ptr<const clock::Sync>& sync, int64_t offsetMs);
  // A member's clock estimate of its host; none when hosting or in no party.
  std::shared_ptr<const clock::Sync> liveSync();
  void setKarDuration(int64_t ms) override;
  bool karSinging() override;
  void setVoiceOutLatency(int ms) override;

  // ---- the mascots' beat (beat.cpp) ----
  void beatListen(bool on) override;
  void beatSetWant(bool on) override;
  void beatTick() override;
  // When this PC leaves a party and when the app stops.
  void beatStop();
  // ---- songs from outside (links.cpp, search.cpp), each on a task of its own ----
  void resolve(const std::string& text, const std::string& forTag) override;
  void search(const std::string& q, bool longList, const std::string& forTag) override;

  // ---- this PC in a party (party.cpp, partyview.cpp, partycmds.cpp, partyend.cpp) ----
  void createParty(const std::string& name, bool locked) override;
  void joinParty(const std::string& ip, int port) override;
  void leaveParty(const std::string& reason) override;
  // Becomes or stays a member of the party at ip:port on a new client; a reconnect keeps the
  // party view while the line comes back.
  void dialPartyVia(const std::string& ip, int port, bool reconnect, bool welcomeFirst);
  void partySpeed(bool on);
  void powerSay(bool force);
  // This PC's own IPv4 address, at most 5 s old; empty without a usable network.
  std::string localIpCached();
  void pushParty();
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
  bool isSteppedOut();
  void answerCalAdj();

  // ---- asks and their reminders (asks.cpp) ----
  // The open asks, kind 0 (to sing or speak), 1 (for the deck), 2 (the master offer); mu held.
  struct askRef {
    int kind = 0;
    std::string id;
    std::string name;
  };
  struct askRights {
    bool answer = false;
    bool decline = false;
    bool waits = false;
  };
  // The deck asks and the master offer as the network record holds them. Taken under nt's lock
  // before mu, so that the two locks are never held together.
  struct asksSeen {
    std::vector<deckSeen> deck;
    std::optional<deckSeen> master;
  };
  asksSeen asksSeenNow();
  // kar is the karaoke state as last heard and me this PC's id, each taken once by the caller.
  std::vector<askRef> asksNowLocked(const asksSeen& seen, const wire::KaraokeState* kar);
  askRights askRightsLocked(int kind, const std::string& id, const std::string& me,
                            const wire::KaraokeState* kar);
  wire::List asksJSONLocked(const asksSeen& seen, const std::string& me);
  void askAnswer(int k, const std::string& id, bool yes) override;
  void OnDeckAsk(const std::string& id, const std::string& name, bool on,
                 const std::string& why) override;
  void OnDeckAsksReset(const party::AskPairs& asks) override;
  void asksChanged();
  void netKaraokeMoved(const wire::KaraokeState* old, const wire::KaraokeState* now);
  void speechBackAlerted(const wire::KaraokeState* state);
  void syncAskReminder(bool again);
  void askRemindFire(int64_t gen);
  // The host's offer of the master role to the holder of an open deck.
  void masterOfferOnDeck(const std::string& id);
  void masterOfferClose();
  void masterOfferMembers(const std::vector<wire::Member>& list);
  void masterAnswer(const std::string& id, bool yes);
  // For tests on a clock set by hand (setClock, before the first ask): runs the reminders that
  // have come due and returns how many ran. On the real clock they run on a task of their own.
  int runDueTimers();

  // ---- idle phones and invitations (invites.cpp) ----
  void idleList() override;
  void invitePhone(const std::string& ip, int port, const std::string& nonce,
                   const std::string& name, const std::string& model) override;
  void OnInvite(const std::string& party, const std::string& host, const std::string& ip,
                int port);
  void inviteAnswer(const std::string& id, bool yes) override;
  void netInviteGone();
  void joinVia(const std::string& how) override;

  // ---- volume keys, the deck holder's volume and the rest lift (volume.cpp, restlift.cpp) ----
  // The window's volume key; true when it moves the party's volume (the key is taken).
  bool VolumeKey(bool up);
  void volumeStep(int dir) override;
  void volumeTo(int pct) override;
  void volSliderSent(int pct) override;
  void setVolKeys(bool on) override;
  void partyVolumeStart(const std::shared_ptr<party::Host>& h);
  void partyVolumeFromRow(int pct) override;
  void restVolumeMoved(int pct) override;
  // The rest lift's four steps run on the karaoke work queue only.
  void syncRestBoost();
  void restForget();
  void restResend();
  // Whether this PC's sound plays on its own built-in speakers now (may wait on the sound server).
  bool ownSpeakersNow();
  // The way this PC's move of the party's volume goes: to its own host or to the host's line;
  // neither when the gate is closed (no party, line down, deck elsewhere, keys off).
  struct volumeRoute;
  volumeRoute volumeGate();
  void sendPartyVolume(const volumeRoute& r, int pct);
  void sendRestLift(int pct);

  // The network record's reset for a new party and at its end (raises askGen).
  void netNewParty();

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
  void OnDesync(const std::string& text) override;
  void OnDjAsked(const std::string& name, const std::string& id) override;
  void OnDjChanged(const std::string& djId) override;
  void OnDriftAdj(const party::MsById& adj) override;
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
  void OnReact(const wire::ReactCounts& counts, const std::string& by) override;
  void OnSetOwnTune(int64_t ms, bool locked) override;
  void OnSongStartLine(const std::string& text) override;
  void OnStageAll(bool on, const std::string& by) override;
  void OnState(const wire::PlaybackState& state) override;
  void OnTunesChanged() override;
  void OnUnplayable(const std::string& id, const std::string& peer, const std::string& videoId,
                    int32_t code, int64_t seq) override;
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
  void OnSyncState(int32_t s, int64_t span) override;
  void OnTunes(const party::TunesById& tunes) override;
  void OnWelcome(const std::string& hostName, const std::vector<wire::Member>& members,
                 const wire::PlaybackState& state, const std::string& djId,
                 const std::vector<wire::QueueItem>& queue, bool locked) override;
  void OnPartyEnded(const std::string& byId, const std::string& byName) override;
  void OnTuneFines(const party::MsById& fines) override;
  void OnHostNote(const std::string& text) override;

 private:
  App(std::shared_ptr<Settings> settings, std::shared_ptr<Recorder> rec, std::string version,
      std::string device);

  void logPump(std::stop_token stop);
  // The long-lived loops; each runs until stop.
  void posLoop(std::stop_token stop);
  void clockLoop(std::stop_token stop);
  void nearbyLoop(std::stop_token stop);
  void voiceLevelLoop(std::stop_token stop);
  void doorLoop(std::stop_token stop);
  void outAppStart(std::stop_token stop);
  void gamesStart();
  void outProbeFix();
  // Empties what this PC shows of a party: members, queue, playback, tunes, sync, deck, lock.
  void resetPartyViewLocked();
  void toast(const std::string& text);
  void setTitle(const std::string& title);
  std::string ownId();
  // The IPv4 address of the network this PC uses now, or empty.
  std::string ownIpNow();
  // The karaoke work queue's failure hook.
  void karPanic(std::exception_ptr failure);
  void noteFailure(const std::string& name, const std::string& what);
  void beatStart(int64_t gen);
  void beatSay(bool ok, int64_t period, int64_t bpm, int64_t age, int64_t now, bool force, double conf);
  void beatStopAside(std::shared_ptr<beatCapture> c);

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
  std::shared_ptr<Advertiser> adv;  // shared: the page's invitations use it outside mu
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
  std::atomic<bool> fullSpeed{false};
  std::atomic<int32_t> powerSaid{0};
  std::atomic<bool> volGate{false};
  struct {
    std::mutex mu;
    std::string text;
    int64_t at = 0;  // now() when read; 0 never
  } localIp;
  struct {
    std::mutex mu;
    bool said[3] = {false, false, false};
    bool saidOK = false;
  } quiet;

  // ---- asks, invitations, the party's volume and this PC's rest (netrec.h) ----
  netRecord nt;
  // The party's karaoke state as last heard (on, singer, requests, speech); none outside one.
  base::Slot<wire::KaraokeState> karShared;
  // The rest lift; touched only on the karaoke work queue, so it needs no lock.
  struct {
    int steps = 0;
    int base = -1;
    int setTo = -1;
    bool optOut = false;
    int told = 0;
  } rb;

  // ---- device timing ----
  clockRun clk;  // the relock window under mu, the clock notes under their own lock
  gamesRun gm;

  // ---- karaoke ----
  struct karRun {
    std::atomic<bool> singing{false};
    int64_t durationMs = 0;  // on the karaoke work queue only
    std::atomic<int64_t> outLatency{0};
  };
  karRun kar;
  karActor karQ;

  // ---- the mascots' beat ----
  beatRun beat;

  // ---- staying awake (awake.cpp) ----
  class nowClock final : public mono::Clock {
   public:
    explicit nowClock(App& app) : app_(app) {}
    int64_t NowMs() const override { return app_.now(); }

   private:
    App& app_;
  };
  power::StayAwake::Hooks awakeHooks();
  nowClock awakeClock{*this};
  power::StayAwake awake{awakeHooks()};  // reads awakeClock

  // ---- asks and invitations (asks.cpp, invites.cpp) ----
  // The ask reminders' timers, made on first use: on a task of their own on the real clock, and
  // only through runDueTimers on a clock set by hand. Declared late so that they stop before the
  // fields their callbacks reach.
  party::Timers& timers();
  nowClock timerClock{*this};
  std::once_flag timersOnce;
  std::unique_ptr<party::Timers> timersMade;
  std::string joinHow;  // how the next join came about, for its log line; under mu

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

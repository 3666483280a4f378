// The application object: the one object behind the page. Every page message reaches it through
// HandleMessage, every message to the page leaves through emit, and every feature keeps its state
// in one of its field groups. The process entry makes it with New, attaches it to the window
// (Attach) and starts its long-lived tasks (Start) on the UI thread, and ends it with Stop. The
// calls of the page and of the party's host, client and scanner are listed in its base, AppCalls
// (appcalls.h), with the facet that answers each.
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

#include "app/appcalls.h"
#include "app/core/logfeed.h"
#include "app/core/nowclock.h"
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

class Dj;
class Finding;
class Games;
class Karaoke;
class Listening;
class NetHealth;
class Party;
class Songs;
class Staying;
class Timing;
class Wall;

class App : public AppCalls {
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
  // Any thread: words for the person at this PC, which the page shows in its own language. key
  // names a PC string of tools/strings/pc*.json; vars give its {placeholders} their values (texts
  // or whole numbers). toastKey shows them in the toast box, noteKey on the stage's note line.
  void toastKey(const std::string& key, wire::Object vars = {});
  void noteKey(const std::string& key, wire::Object vars = {});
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

  // ---- what the page-message table reaches in this object itself ----
  Settings& settingsRef() override { return *settings; }
  Recorder& recorderRef() override { return *rec; }
  void post(std::function<void()> fn) override;
  void task(const std::string& name, std::function<void()> fn) override;
  // Writes the log bundle and tells the page where it went; on a task of its own.
  void saveAllLogs() override;
  void keepStartLead(const wire::Object& m) override;
  // The karaoke's small pieces (loops.cpp).
  void setKarDuration(int64_t ms) override;
  bool karSinging() override;
  void setVoiceOutLatency(int ms) override;
  void addRendererLate(int n) override;

  // ---- the facets, one per subsystem (each in its folder) ----
  Finding& finding() { return *finding_; }
  Staying& staying() { return *staying_; }
  NetHealth& netHealth() { return *netHealth_; }
  Songs& songs() { return *songs_; }
  Karaoke& karaoke() { return *karaoke_; }
  Listening& listening() { return *listening_; }
  Party& partyFacet() { return *partyFacet_; }
  Timing& timing() { return *timing_; }
  Dj& djFacet() { return *dj_; }
  Games& games() { return *games_; }
  Wall& wall() { return *wall_; }

  // ---- the features' hooks on a new state (clockhooks.cpp) ----
  // Each later feature fills its own.
  void stageOnState(const wire::PlaybackState& s);
  void karOnPlayback(const wire::PlaybackState& s);
  void radioOnPlayback(const wire::PlaybackState& s);
  void djOnState(const wire::PlaybackState& s);
  void maybeAutoDjAhead();
  // The DJ console's tick on every hosting round; the listening rounds' ask to line up.
  void djTick();

  // ---- what every facet reads of the party's core view (app.cpp) ----
  // The member's display name from the members list, else its id.
  std::string memberName(const std::string& id);
  // Which side of the party this PC is, for a line to the host; read under mu at once.
  struct netOut {
    int role = 0;
    std::shared_ptr<party::Host> host;
    std::shared_ptr<party::Client> client;
    std::string hostIp;
  };
  netOut netOutNow();
  // The member's current client, or none; for tests that end its line behind the ladder's back.
  std::shared_ptr<party::Client> clientNow();

  // ---- the karaoke work queue as other features meet it (karaoke/karsnap.cpp) ----
  karSnapshot karSnap();
  // Runs fn on the work queue and waits for it at most 3 s; directly when the queue is not
  // running.
  void karDoWait(std::function<void()> fn);
  void karToast(const std::string& key, const std::string& name);

  // ---- for tests ----
  // On a clock set by hand (setClock, before the first ask): runs the reminders that have come
  // due and returns how many ran. On the real clock they run on a task of their own.
  int runDueTimers();
  // The play state, the karaoke record and the titles, read on the work queue.
  void withPlay(const std::function<void(playRun&)>& fn) { fn(play); }
  void withKar(const std::function<void(karRun&)>& fn) { fn(kar); }
  // The address this member knows its host by, replaced (empty: a line that came without one).
  void setHostIp(std::string ip) {
    std::lock_guard lock(mu);
    hostIp = std::move(ip);
  }
  titleBook& titleBookRef() { return titles; }

 private:
  // Each subsystem's facet reaches the shared services and the party's fields it works on (under
  // the same mu and the same lock orders) as a part of this object.
  friend class Dj;
  friend class Finding;
  friend class Games;
  friend class Karaoke;
  friend class Listening;
  friend class NetHealth;
  friend class Party;
  friend class Songs;
  friend class Staying;
  friend class Timing;
  friend class Wall;
  // The listeners' and the page's calls reach the facets and the party's core view through it.
  friend class AppCalls;

  App(std::shared_ptr<Settings> settings, std::shared_ptr<Recorder> rec, std::string version,
      std::string device);

  void logPump(std::stop_token stop);
  // The long-lived loops; each runs until stop.
  void clockLoop(std::stop_token stop);
  void voiceLevelLoop(std::stop_token stop);
  // Waits until the App's clock reaches at; false when the App stops first.
  bool waitUntil(std::stop_token st, int64_t at);
  void gamesStart();
  void setTitle(const std::string& title);
  std::string ownId();
  // The IPv4 address of the network this PC uses now, or empty.
  std::string ownIpNow();
  // The karaoke work queue's failure hook.
  void karPanic(std::exception_ptr failure);
  void noteFailure(const std::string& name, const std::string& what);
  // The member's line c ended: the lost-line ladder takes it (callbacks.cpp). Nothing once c is
  // no longer the current line; none stands for the current one (the client's report names none).
  void lineEnded(const std::shared_ptr<party::Client>& c, const std::string& why,
                 party::EndKind kind);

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

  // ---- the facets: made with the object and declared before the tasks, which are joined
  // before they go. Their fields are under mu unless said here ----
  std::unique_ptr<Finding> finding_;      // the first screen's search and the join ladder
  std::unique_ptr<Staying> staying_;      // the party's line and its survival
  std::unique_ptr<NetHealth> netHealth_;  // the party's network health; its state in nt
  std::unique_ptr<Songs> songs_;          // what a song is and where it comes from
  std::unique_ptr<Karaoke> karaoke_;      // this PC's karaoke side
  // The listening rounds, this PC's ear and the remembered places; the rounds' record under its
  // own lock, never taken under mu.
  std::unique_ptr<Listening> listening_;
  // Asks, invitations, the party's volume, the rest lift, staying awake, the moves between the
  // roles; the asks', the invitation's and the volume's state in nt.
  std::unique_ptr<Party> partyFacet_;
  // The device timing: the clock, the rounds, the light, the own tune's moves and the sound
  // path's watch; the window and the rounds under mu, the rest under their own locks.
  std::unique_ptr<Timing> timing_;
  // The crate, the sharing of this PC's music files and the copies of the party's; its state
  // under its own locks, never taken under mu.
  std::unique_ptr<Dj> dj_;
  // The games: their two tasks, the hub and the picture (games/games.h).
  std::unique_ptr<Games> games_;
  // This PC's screen wall: its record under mu (wall/wall.h).
  std::unique_ptr<Wall> wall_;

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

// Defined here, where App is complete.
inline App& AppCalls::self() {
  return static_cast<App&>(*this);
}

}  // namespace palimbrosa::app

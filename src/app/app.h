// The application object: the one object behind the page. Every page message reaches it through
// HandleMessage, every message to the page leaves through emit, and every feature keeps its state
// in one of its field groups. The process entry makes it with New, attaches it to the window
// (Attach) and starts its long-lived tasks (Start) on the UI thread, and ends it with Stop.
//
// Locks: mu before the settings' own lock; uiMu alone and only for an instant.
// Nothing calls emit, the host, the client or the window while holding mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "app/karactor.h"
#include "app/logfeed.h"
#include "app/pages.h"
#include "app/recorder.h"
#include "app/settings.h"
#include "app/shell.h"
#include "base/queue.h"
#include "mono/mono.h"

namespace palimbrosa::app {

class App : public PageHandlers {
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
  void setKarDuration(int64_t ms) override;
  bool karSinging() override;
  void setVoiceOutLatency(int ms) override;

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

  // The page's log feed: many writers, one reader (the log pump, which alone owns logWin).
  base::BoundedQueue<std::string> logQ{512};
  std::atomic<int64_t> logLost{0};
  LogWindow logWin;

  // ---- device timing: the page's estimate of the song's timeline, under mu ----
  int64_t uiT0 = 0;
  int64_t uiSpread = 0;
  int64_t uiTrim = 0;
  int64_t uiT0At = 0;
  int64_t uiLead = 0;

  // ---- karaoke ----
  struct karRun {
    std::atomic<bool> singing{false};
    int64_t durationMs = 0;  // on the karaoke work queue only
    std::atomic<int64_t> outLatency{0};
  };
  karRun kar;
  karActor karQ;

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

// The one window and its page host. The page is shown by Chromium, which our process starts and
// drives over its DevTools pipe; the "UI thread" is the thread that calls Run: it owns every
// DevTools event and runs every call handed to it with Dispatch.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/core/shell.h"
#include "base/result.h"
#include "ui/serve.h"
#include "win/heartbeat.h"
#include "wire/value.h"

namespace palimbrosa::win {

class Pipe;
class Fetcher;
struct Message;

struct Options {
  std::string Title;
  int Width = 0;  // outer size; 1180 by 780 when either is below 1
  int Height = 0;
  int X = 0;  // outer position; the window manager places the window when both are 0
  int Y = 0;
  bool Maximized = false;
  int MinWidth = 0;  // smallest outer size
  int MinHeight = 0;
  std::string StartURL;  // loaded first and on a reload
  bool Debug = false;    // developer tools, context menus and browser keys
  std::string DataPath;  // the browser's user-data folder
  std::string WebRoot;   // folder served under Host
  std::string Host;      // the page's origin, "https://" + host name
  std::string MediaRoot;
  std::string MediaHost;  // host name of the media folder
  // Called on the fetch worker before each media answer, with its Range header ("" when none);
  // it may block to hold the answer back (how the tests make a player run dry).
  std::function<void(std::string_view range)> BeforeMedia;
  // Further hosts answered from folders the way the media folder is: host name, folder, and the
  // type of its files addressed without an extension ("" to read the type from the name).
  struct Site {
    std::string host;
    std::string root;
    std::string bareType;
  };
  std::vector<Site> MoreMedia;
  // NAME=value entries the browser gets over this process's environment (a test's own sound sink
  // per browser, without changing the environment other threads read).
  std::vector<std::string> BrowserEnv;
  // Page files when WebRoot is empty.
  std::function<std::optional<ui::Served>(std::string_view path)> Serve;

  // All on the UI thread.
  std::function<void(const std::string& text)> OnMessage;  // from the page's own origin only
  std::function<void()> OnClose;
  std::function<void(int x, int y, int width, int height, bool maximised)> OnRect;
  std::function<void(int kind)> OnRendererGone;
  std::function<void(const std::string& error, int64_t count)> OnEvalError;
  // A failure of the page host itself; the process ends with exit code 1 after it returns.
  std::function<void(const std::string& error)> OnEmbedError;
};

class Window;

// Called on the UI thread once the page host is set up, before the first navigation, so that
// the application is ready before the page can send its first message. The window may be kept
// past Run: once closed, its operations do nothing.
extern std::function<void(std::shared_ptr<Window>)> ReadyHook;

// Opens the window and runs its loop on the calling thread until the window is closed (by the
// person, by Close, by RequestClose or because the browser went away).
base::Status Run(const Options& options);

// A desktop to show a window on: an X or a Wayland display is named. Without one the page is
// shown headless.
bool HasDisplay();

// Closes the running window the way the person would; a window still starting closes as soon
// as it can. Safe from any thread and from a signal-handling thread.
void RequestClose();

// The error of the audio-file picker.
using PickError = app::PickError;
using PickDone = app::PickDone;

class Window final : public app::Shell,
                     public app::DjPicker,
                     public std::enable_shared_from_this<Window> {
 public:
  explicit Window(const Options& options);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shell; any thread.
  void Close() override;
  void Flash() override;
  void IdleTouch(double x, double y) override;
  void Minimize() override;
  void OpenExternal(const std::string& url) override;
  void SetFullscreen(bool on) override;
  void SetMicAllowed(bool on) override;
  void SetTitle(const std::string& text) override;
  void ShowInFolder(const std::string& path) override;

  // Queues fn for the UI thread; never blocks. With 4096 calls waiting, the oldest is dropped
  // and counted; after the window began closing, fn is dropped without being counted.
  void Dispatch(std::function<void()> fn);
  // Runs the script in the page (through Dispatch); its result is not waited for.
  void Eval(std::string script);
  int64_t Dropped() const;
  int64_t EvalFailures() const { return evalFail_.load(); }
  // Loads StartURL again; onErr gets the error when the browser refuses. A reload that the page's
  // dying renderer takes down with it is asked for once more when the browser tells of the crash.
  void ReloadPage(std::function<void(const std::string&)> onErr);
  // There are no modal loops of ours on Linux.
  int64_t ModalSince() const { return 0; }
  // Brings the window forward (restoring it when minimised): a second start woke us.
  void BringToFront();
  // Gives the window this outer size, no smaller than the smallest one, where the window manager
  // lets it; the page hears of it as of a resize by the person. A full-screen window keeps its
  // size.
  void Resize(int width, int height);
  // The desktop's file chooser for music; done is called exactly once, on a thread of its own
  // (at once on the caller's thread when a chooser is already open).
  void PickAudioFiles(const std::string& title, PickDone done) override;

  bool Headless() const { return headless_; }

  static constexpr size_t kQueueLimit = 4096;
  static constexpr int kDrainBatch = 256;

 private:
  friend base::Status Run(const Options& options);
  struct Bounds {
    int left = 0, top = 0, width = 0, height = 0;
    std::string state;  // "normal", "minimized", "maximized", "fullscreen"
    bool operator==(const Bounds&) const = default;
  };

  base::Status run();
  void loop();
  void wake();
  void drain();
  void tick(int64_t now);
  void beginClose();
  void onBrowserGone();

  // DevTools (UI thread).
  int64_t call(std::string_view method, wire::Object params, bool onPage,
               std::function<void(const Message&)> onReply = nullptr);
  void onMessage(Message& m);
  void onTargetCreated(const wire::Object& info);
  void setUpPage(const std::string& sessionId);
  void pageReady();
  void onBinding(const Message& m);
  void onCrashed(const std::string& targetId);
  void confirmHang();
  void navigateToStart(std::function<void(const std::string&)> onErr);
  void embedFailed(const std::string& what, const std::string& error);

  // Work that runs on the UI thread.
  void evalScript(const std::string& script);
  void reportRect();
  void pollBounds();
  void readFinalBounds();
  void applyBounds(const Bounds& b);
  void setWindowState(const std::string& state);
  void setWindowRect(const Bounds& b);
  void flashTick();

  const Options opts_;
  const bool headless_;
  const std::string pageHost_;  // host name of Options.Host
  std::unique_ptr<Pipe> pipe_;
  std::unique_ptr<Fetcher> fetcher_;
  pid_t browserPid_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> closeAsked_{false};

  // mu_ guards queue_, closed_ and dropped_.
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  int64_t dropped_ = 0;

  // The UI thread's own state.
  bool closing_ = false;
  bool ended_ = false;
  bool browserGone_ = false;
  // The page's document is up (parsed and its scripts run) and no navigation has replaced it
  // since: only then does an unanswered beat mean a renderer that stopped answering.
  bool pageUp_ = false;
  // A reload's navigation has not brought a page yet; reloadOnErr_ is its error report.
  bool reloadWanted_ = false;
  std::function<void(const std::string&)> reloadOnErr_;
  int64_t navSeq_ = 0;    // the newest navigation to StartURL; older ones report nothing
  std::string runError_;  // why the window could not be opened
  std::optional<Bounds> lastReported_;
  std::unordered_map<int64_t, std::function<void(const Message&)>> pending_;
  std::map<std::string, std::string> targetTypes_;  // target id -> type
  std::string pageTarget_;
  std::string session_;  // the page's DevTools session: empty until attached
  struct Context {
    std::string uniqueId;
    std::string origin;
  };
  std::map<std::pair<std::string, int64_t>, Context> origins_;  // (session, context id)
  int64_t windowId_ = 0;
  bool micAllowed_ = false;
  bool fullscr_ = false;
  Bounds preFull_;
  std::optional<Bounds> lastBounds_;
  std::string title_;
  Heartbeat heartbeat_;
  int64_t beatId_ = 0;
  int64_t startedAt_ = 0;
  int64_t lastPoll_ = 0;
  std::atomic<int64_t> evalFail_{0};
  std::atomic<bool> flashing_{false};
};

// Names of the page host's pieces that tests and the page share.
inline constexpr std::string_view kBindingName = "__palimbrosaPost";

}  // namespace palimbrosa::win

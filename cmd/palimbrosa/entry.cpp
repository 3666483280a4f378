#include "entry.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/core/health.h"
#include "app/core/recorder.h"
#include "app/core/settings.h"
#include "app/core/stack.h"
#include "app/core/watchdog.h"
#include "app/dj/crate.h"
#include "base/queue.h"
#include "crashlog.h"
#include "inbox.h"
#include "mono/mono.h"
#include "ui/extract.h"
#include "ui/serve.h"
#include "win/instance.h"
#include "win/window.h"

namespace palimbrosa::entry {

void showFatal(const std::string& text);

namespace {

constexpr size_t kPageQueue = 8192;

const char kUsage[] =
    "Usage of palimbrosa:\n"
    "  -debug\n"
    "    \tenable Chromium's developer tools and context menu\n";

// The command line: -debug (also --debug, -debug=true|false); -h and -help print the usage.
// Returns the exit code to end with, or -1 to go on.
int parseFlags(int argc, char** argv, bool& debug) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) a.erase(0, 1);
    if (a == "-debug" || a == "-debug=true" || a == "-debug=1") {
      debug = true;
    } else if (a == "-debug=false" || a == "-debug=0") {
      debug = false;
    } else if (a == "-h" || a == "-help") {
      std::fputs(kUsage, stderr);
      return 0;
    } else {
      std::fprintf(stderr, "flag provided but not defined: %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  return -1;
}

// The window once the page host is ready; empty before and kept after it closed.
class WindowHolder {
 public:
  void set(std::shared_ptr<win::Window> w) {
    std::lock_guard lock(mu_);
    w_ = std::move(w);
  }
  std::shared_ptr<win::Window> get() const {
    std::lock_guard lock(mu_);
    return w_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<win::Window> w_;
};

// The page sender handed to the application: one message becomes one run of the page's
// receiver. Before the window exists the message is dropped.
class PageSender final : public app::Sender {
 public:
  explicit PageSender(const WindowHolder& holder) : holder_(holder) {}
  void Send(const std::string& json) override {
    if (std::shared_ptr<win::Window> w = holder_.get()) {
      w->Eval("window.brox && brox.rx(" + json + ")");
    }
  }

 private:
  const WindowHolder& holder_;
};

// SIGINT and SIGTERM close the program as closing the window does. They are taken by a thread
// of their own, so they must be blocked before any other thread starts.
sigset_t closeSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void blockCloseSignals() {
  const sigset_t set = closeSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchCloseSignals() {
  std::thread([] {
    const sigset_t set = closeSignals();
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) win::RequestClose();
    }
  }).detach();
}

// One copy per person and data folder: a second copy on the same folder would overwrite the
// first one's settings, while copies on separate folders (test runs) do not meet.
std::string instanceName(const std::string& dataDir) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(dataDir.data(), dataDir.size(), digest, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string name = "Palimbrosa.SingleInstance." + std::to_string(getuid()) + ".";
  for (unsigned int i = 0; i < 8 && i < n; ++i) {
    name += hex[digest[i] >> 4];
    name += hex[digest[i] & 15];
  }
  return name;
}

// Started with no display, the program shows nothing at all: this one line on the terminal
// says that it runs, where to look, and how to end it.
void sayHeadless(int terminal, const std::string& dataDir) {
  if (terminal < 0 || win::HasDisplay()) return;
  const std::string line =
      "palimbrosa: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so it runs without a "
      "window; its data folder is " +
      dataDir + " and its logs are in " + dataDir + "/logs — Ctrl-C closes it\n";
  [[maybe_unused]] ssize_t put = write(terminal, line.data(), line.size());
}

}  // namespace

int Main(int argc, char** argv) {
  bool debug = false;
  if (int code = parseFlags(argc, argv, debug); code >= 0) return code;
  blockCloseSignals();

  const std::string dataDir = app::DataDir();
  // The crash log takes over standard error; the terminal's is kept for the one line below.
  const int terminal = fcntl(2, F_DUPFD_CLOEXEC, 3);
  const int crashLog = openCrashLog(dataDir, kVersion);

  win::SingleInstance instance(instanceName(dataDir));
  if (!instance.Claim()) {
    instance.WakeExisting();
    closeCrashLog(crashLog);
    return 0;
  }
  sayHeadless(terminal, dataDir);
  if (terminal >= 0) close(terminal);

  std::shared_ptr<app::Settings> settings = app::LoadSettings(dataDir + "/settings.json");
  std::shared_ptr<app::Recorder> rec = app::Recorder::NewRecorder(dataDir + "/logs", 2000);
  std::shared_ptr<app::App> application =
      app::App::New(settings, rec, std::string(kVersion), deviceName());

  std::string webRoot;
  if (base::Result<std::string> laid = ui::Extract(dataDir); laid.ok()) {
    webRoot = laid.value();
  } else {
    rec->Note("WARN", "could not lay out the page: " + laid.error());
  }

  // The page queue and its pump: page messages reach HandleMessage in order, one at a time.
  auto warn = [rec](const std::string& line) { rec->Note("WARN", line); };
  PageInbox inbox(kPageQueue, warn);
  std::atomic<int64_t> lastReload{0};
  std::promise<void> pumpDone;
  std::shared_future<void> pumpFinished = pumpDone.get_future().share();
  std::thread([&inbox, &application, rec, &pumpDone] {
    while (std::optional<std::string> m = inbox.Next()) {
      try {
        application->HandleMessage(*m);
      } catch (...) {
        rec->Note("WARN", "a page message could not be handled: " +
                              app::failureText(std::current_exception()));
        rec->Note("WARN", app::stackAsOneLine());
      }
    }
    pumpDone.set_value();
  }).detach();

  WindowHolder holder;
  auto sender = std::make_shared<PageSender>(holder);
  instance.OnWake([&holder] {
    if (std::shared_ptr<win::Window> w = holder.get()) w->BringToFront();
  });

  win::Options o;
  o.Title = "Palimbrosa";
  settings->Read([&](const app::SettingsFields& f) {
    o.Width = f.WinW;
    o.Height = f.WinH;
    o.X = f.WinX;
    o.Y = f.WinY;
    o.Maximized = f.WinMax;
  });
  o.MinWidth = 760;
  o.MinHeight = 540;
  o.StartURL = "https://" + std::string(kPageHost) + "/index.html";
  o.Debug = debug;
  o.DataPath = dataDir + "/webview2";
  o.WebRoot = webRoot;
  o.Host = "https://" + std::string(kPageHost);
  o.MediaRoot = app::MediaDir(dataDir);
  o.MediaHost = std::string(kMediaHost);
  o.Serve = ui::Serve;
  o.OnMessage = [&inbox](const std::string& text) { inbox.Offer(text); };
  o.OnClose = [&] {
    inbox.Close();
    rec->Note("UI", "closing");
  };
  o.OnRect = [&](int x, int y, int w, int h, bool maximised) {
    settings->Set([&](app::SettingsFields& f) {
      WinRect kept{f.WinX, f.WinY, f.WinW, f.WinH, f.WinMax};
      rememberRect(kept, x, y, w, h, maximised);
      f.WinX = kept.x;
      f.WinY = kept.y;
      f.WinW = kept.w;
      f.WinH = kept.h;
      f.WinMax = kept.max;
    });
  };
  o.OnRendererGone = [&](int kind) {
    const int64_t now = mono::NowMs();
    RendererFailure f = rendererFailure(kind, now, lastReload.load());
    rec->Note("WARN", f.line);
    if (f.reload == Reload::None) return;
    lastReload = now;
    if (f.reload == Reload::Stage) {
      application->emit(wire::Object{{"m", "stageReload"}, {"why", "a frame's renderer exited"}});
    } else if (std::shared_ptr<win::Window> w = holder.get()) {
      w->ReloadPage([rec](const std::string& err) {
        rec->Note("WARN", "the page could not be loaded again: " + err);
      });
    }
  };
  o.OnEvalError = [&](const std::string& err, int64_t n) {
    rec->Note("WARN",
              "the page did not take a message (" + std::to_string(n) + " in a row): " + err);
  };
  o.OnEmbedError = [&](const std::string& err) {
    rec->Note("WARN", "Chromium: " + err);
    rec->Close();
  };

  // The UI watchdog and the health line watch the window from before it opens until the
  // program closes. They read the holder, the inbox, the recorder and the application: both
  // are stopped and joined right after the window's loop, while all of those still stand.
  auto ui = [&holder] { return app::uiThreadOf(holder.get()); };
  auto closing = [&inbox] { return inbox.closing(); };
  app::WatchdogInputs watched;
  watched.window = ui;
  watched.closing = closing;
  watched.rec = rec;
  watched.app = application.get();
  watched.crashLog = crashLog;
  app::Watchdog dog(watched);
  app::HealthInputs told;
  told.window = ui;
  told.closing = closing;
  told.pageWaiting = [&inbox] { return static_cast<int64_t>(inbox.size()); };
  told.rec = rec;
  app::Health health(told);
  std::jthread watchdog([&dog](std::stop_token stop) { dog.Run(stop); });
  std::jthread healthLine([&health](std::stop_token stop) { health.Run(stop); });

  win::ReadyHook = [&](std::shared_ptr<win::Window> w) {
    holder.set(w);
    application->Attach(sender, w);
    application->Start();
  };
  watchCloseSignals();

  if (base::Status st = win::Run(o); !st.ok()) {
    rec->Note("WARN", "window: " + st.error());
    showFatal(st.error());
  }

  // Shut-down: what the page sent is still handled; then the application lets go of the
  // network, for at most kStopLimitMs.
  inbox.Close();
  watchdog.request_stop();
  healthLine.request_stop();
  watchdog.join();
  healthLine.join();
  stopInTime(
      pumpFinished, [&application] { application->Stop(); }, warn, kStopLimitMs);
  rec->Close();
  closeCrashLog(crashLog);
  std::fflush(nullptr);
  // Whatever still runs (a Stop that hangs, the pump) is cut off here.
  _exit(0);
}

}  // namespace palimbrosa::entry

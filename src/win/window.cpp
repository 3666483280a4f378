#include "win/window.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "mono/mono.h"
#include "win/browser.h"
#include "win/devtools.h"
#include "win/fetch.h"

namespace palimbrosa::win {

std::function<void(std::shared_ptr<Window>)> ReadyHook;

bool HasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

namespace {

// The running window, for RequestClose; a close asked for before there is one waits here.
std::mutex currentMu;
Window* current = nullptr;
bool closePending = false;

// How long the browser gets to show its first page before the window is given up.
constexpr int64_t kStartLimitMs = 30000;
// How long the browser gets to end by itself once asked to close.
constexpr int kBrowserGraceMs = 1500;

std::string dataUrlTitle(const std::string& title) {
  std::string out = "data:text/html,%3Ctitle%3E";
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : title) {
    if (std::isalnum(c) || c == ' ' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "%3C/title%3E";
}

std::vector<std::string> browserArgs(const Options& o, bool headless) {
  const int w = (o.Width < 1 || o.Height < 1) ? 1180 : o.Width;
  const int h = (o.Width < 1 || o.Height < 1) ? 780 : o.Height;
  std::vector<std::string> a = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + o.DataPath,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--password-store=basic",
      "--disable-dev-shm-usage",
      "--test-type",
      // The page keeps the party's time: no throttling of its timers in the background.
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      // Headless, the page host's window is a plain browser window, and Chromium builds its
      // address bar's pop-ups as pages of their own that took more processor time than the page
      // (an app window has no address bar and builds none).
      "--disable-features=IntensiveWakeUpThrottling,WebUIOmniboxPopup,WebUIOmniboxAimPopup",
      "--autoplay-policy=no-user-gesture-required",
      "--window-size=" + std::to_string(w) + "," + std::to_string(h),
  };
  if (geteuid() == 0) a.push_back("--no-sandbox");  // Chromium refuses its sandbox to root
  if (headless) {
    a.push_back("--headless=new");
  } else {
    a.push_back("--class=Palimbrosa");
    if (o.X != 0 || o.Y != 0) {
      a.push_back("--window-position=" + std::to_string(o.X) + "," + std::to_string(o.Y));
    }
    if (o.Maximized) a.push_back("--start-maximized");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    if (wl && *wl) a.push_back("--ozone-platform-hint=auto");
  }
  for (const std::string& extra : extraBrowserArgs)
    a.push_back(extra);
  // An app window (no tabs, no address bar), opened on a blank page of our title; the start
  // address is loaded once the page host is set up.
  const std::string first = dataUrlTitle(o.Title);
  a.push_back(headless ? first : "--app=" + first);
  return a;
}

}  // namespace

Window::Window(const Options& options)
    : opts_(options),
      headless_(!HasDisplay()),
      pageHost_(HttpsHost(options.Host)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      title_(options.Title),
      heartbeat_(heartbeatTimes.everyMs, heartbeatTimes.timeoutMs) {}

Window::~Window() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

base::Status Run(const Options& options) {
  // What the browser says on a pipe it closed is a failed write, not a signal that ends us.
  signal(SIGPIPE, SIG_IGN);
  auto w = std::make_shared<Window>(options);
  if (w->wakeFd_ < 0) return base::Fail("the window's wake-up descriptor could not be made");
  {
    std::lock_guard lock(currentMu);
    current = w.get();
    if (closePending) {
      closePending = false;
      w->closeAsked_ = true;
    }
  }
  base::Status st = w->run();
  {
    std::lock_guard lock(currentMu);
    current = nullptr;
  }
  return st;
}

void RequestClose() {
  std::lock_guard lock(currentMu);
  if (current) {
    current->Close();
  } else {
    closePending = true;
  }
}

base::Status Window::run() {
  BrowserLaunch launch;
  launch.program = browserProgram;
  launch.args = browserArgs(opts_, headless_);
  launch.logPath = opts_.DataPath.empty() ? "" : opts_.DataPath + "/browser.log";
  launch.env = opts_.BrowserEnv;
  if (!opts_.DataPath.empty()) {
    std::string mk = opts_.DataPath;
    // The user-data folder holds the page's storage: the person's only.
    for (size_t i = 1; i <= mk.size(); ++i) {
      if (i == mk.size() || mk[i] == '/') mkdir(mk.substr(0, i).c_str(), 0700);
    }
  }
  base::Result<BrowserProcess> b = LaunchBrowser(launch);
  if (!b.ok()) return base::Fail("the page host could not be started: " + b.error());
  browserPid_ = b->pid;
  pipe_ = std::make_unique<Pipe>(b->toBrowser, b->fromBrowser);

  Hosts hosts;
  hosts.page = pageHost_;
  hosts.webRoot = opts_.WebRoot;
  hosts.serve = opts_.Serve;
  hosts.media = opts_.MediaRoot.empty() ? "" : opts_.MediaHost;
  hosts.mediaRoot = opts_.MediaRoot;
  hosts.beforeMedia = opts_.BeforeMedia;
  std::vector<std::string> names = {hosts.page, hosts.media};
  for (const Options::Site& site : opts_.MoreMedia) {
    hosts.moreMedia.push_back({site.host, site.root, site.bareType});
    names.push_back(site.host);
  }
  fetcher_ = std::make_unique<Fetcher>(*pipe_, hosts);

  wire::List patterns;
  for (const std::string& h : names) {
    if (h.empty()) continue;
    patterns.push_back(
        wire::Object{{"urlPattern", "https://" + h + "/*"}, {"requestStage", "Request"}});
  }
  call("Fetch.enable", wire::Object{{"patterns", std::move(patterns)}}, false,
       [this](const Message& m) {
         if (m.failed) embedFailed("the page's files could not be served", m.error);
       });
  // Every permission is refused unless granted below (the microphone, for the page only).
  call("Browser.grantPermissions", wire::Object{{"permissions", wire::List{}}}, false);
  call("Target.setDiscoverTargets", wire::Object{{"discover", true}}, false);

  startedAt_ = mono::NowMs();
  loop();

  fetcher_.reset();
  if (!browserGone_) pipe_->Send("Browser.close", wire::Object{});
  pipe_->Close();
  EndBrowser(browserPid_, browserGone_ ? 0 : kBrowserGraceMs);
  pipe_.reset();
  if (!runError_.empty()) return base::Fail(runError_);
  return {};
}

void Window::loop() {
  std::vector<Message> messages;
  while (!ended_) {
    if (closeAsked_.exchange(false)) beginClose();
    if (ended_) break;
    pollfd fds[2] = {{pipe_->readFd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = poll(fds, 2, 250);
    if (n > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v = 0;
      [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof v);
      drain();
    }
    if (n > 0 && fds[0].revents != 0) {
      messages.clear();
      bool open = pipe_->Read(messages);
      for (Message& m : messages) {
        if (ended_) break;
        onMessage(m);
      }
      if (!open && !ended_) onBrowserGone();
    }
    if (!ended_) tick(mono::NowMs());
  }
}

void Window::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = write(wakeFd_, &one, sizeof one);
}

void Window::Dispatch(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= kQueueLimit) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(fn));
  }
  wake();
}

int64_t Window::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Window::drain() {
  for (int i = 0; i < kDrainBatch; ++i) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      fn();
    } catch (...) {
      // One failing call must not keep the next from running.
    }
  }
  // More wait: let the browser's events in between batches.
  std::lock_guard lock(mu_);
  if (!queue_.empty() && !closed_) wake();
}

void Window::Close() {
  closeAsked_ = true;
  wake();
}

void Window::beginClose() {
  if (closing_) return;
  closing_ = true;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }
  readFinalBounds();
  reportRect();
  if (opts_.OnClose) {
    try {
      opts_.OnClose();
    } catch (...) {
    }
  }
  ended_ = true;
}

void Window::onBrowserGone() {
  browserGone_ = true;
  if (!closing_ && opts_.OnRendererGone) {
    try {
      opts_.OnRendererGone(0);
    } catch (...) {
    }
  }
  // Without the browser there is no window left to show: close as the person would.
  beginClose();
}

void Window::tick(int64_t now) {
  if (session_.empty()) {
    if (now - startedAt_ > kStartLimitMs) {
      runError_ =
          "the browser did not open its page within " + std::to_string(kStartLimitMs / 1000) + " s";
      closing_ = true;
      ended_ = true;
    }
    return;
  }
  if (!closing_ && pageUp_) {
    switch (heartbeat_.Tick(now)) {
      case Heartbeat::Step::Beat: {
        const int64_t beat = ++beatId_;
        call("Runtime.evaluate", wire::Object{{"expression", "1"}}, true,
             [this, beat](const Message&) {
               if (beat == beatId_) heartbeat_.Answered();
             });
        break;
      }
      case Heartbeat::Step::Hung:
        confirmHang();
        break;
      case Heartbeat::Step::Nothing:
        break;
    }
  }
  if (!headless_ && windowId_ != 0 && now - lastPoll_ >= 1000) {
    lastPoll_ = now;
    pollBounds();
  }
  if (flashing_) flashTick();
}

}  // namespace palimbrosa::win

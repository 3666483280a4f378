// A real headless browser showing the test pages of tests/win/pages (and tests/win/media under a
// second made-up host), with every callback of the window recorded for the tests to wait on.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "shared.h"
#include "win/browser.h"
#include "win/window.h"
#include "wire/codec.h"

namespace palimbrosa::win::testing {

inline constexpr const char* kPageHost = "test.invalid";
inline constexpr const char* kMediaHost = "media.test.invalid";

class Harness {
 public:
  struct Rect {
    int x, y, w, h;
    bool max;
  };

  // Starts the window on a thread of its own; returns once the page host is ready.
  explicit Harness(std::function<void(Options&)> adjust = nullptr) {
    char tmpl[] = "/tmp/palimbrosa-win-XXXXXX";
    dir_ = mkdtemp(tmpl);
    extraBrowserArgs = {"--use-fake-device-for-media-stream"};
    Options o;
    o.Title = "Palimbrosa";
    o.Width = 800;
    o.Height = 600;
    o.StartURL = std::string("https://") + kPageHost + "/index.html";
    o.DataPath = dir_ + "/webview2";
    o.WebRoot = std::string(TEST_SOURCE_DIR) + "/pages";
    o.Host = std::string("https://") + kPageHost;
    o.MediaRoot = std::string(TEST_SOURCE_DIR) + "/media";
    o.MediaHost = kMediaHost;
    o.OnMessage = [this](const std::string& t) { push([&] { messages_.push_back(t); }); };
    o.OnClose = [this] { push([&] { ++closes_; }); };
    o.OnRect = [this](int x, int y, int w, int h, bool m) {
      push([&] { rects_.push_back({x, y, w, h, m}); });
    };
    o.OnRendererGone = [this](int kind) { push([&] { gone_.push_back(kind); }); };
    o.OnEvalError = [this](const std::string& e, int64_t n) {
      push([&] { evalErrors_.push_back({e, n}); });
    };
    if (adjust) adjust(o);
    ReadyHook = [this](std::shared_ptr<Window> w) { push([&] { window_ = w; }); };
    ui_ = std::thread([this, o] {
      base::Status st = Run(o);
      push([&] {
        ended_ = true;
        runError_ = st.ok() ? "" : st.error();
      });
    });
    waitUntil([&] { return window_ != nullptr || ended_; });
  }

  ~Harness() {
    // A window that opened after the constructor stopped waiting is closed all the same.
    waitUntil([&] { return window_ != nullptr || ended_; });
    if (window_) {
      window_->Close();
    } else if (!read<bool>([&] { return ended_; })) {
      RequestClose();
    }
    if (ui_.joinable()) ui_.join();
    ReadyHook = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<Window> window() { return window_; }
  const std::string& dataDir() const { return dir_; }

  // Waits until pred (read under the lock) holds; false on time-out.
  bool waitUntil(const std::function<bool()>& pred, int ms = kEventMs) {
    std::unique_lock lock(mu_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
  }
  template <typename T>
  T read(const std::function<T()>& fn) {
    std::lock_guard lock(mu_);
    return fn();
  }

  // The decoded page messages named m received so far.
  std::vector<wire::Object> named(const std::string& m) {
    std::lock_guard lock(mu_);
    return namedLocked(m);
  }
  // Waits for the count-th page message named m.
  std::optional<wire::Object> waitNamed(const std::string& m, size_t count = 1, int ms = kEventMs) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(ms),
                      [&] { return namedLocked(m).size() >= count; })) {
      return std::nullopt;
    }
    return namedLocked(m)[count - 1];
  }

  // Evaluates expr (a value or a promise) in the page and returns its outcome: the value as
  // JSON text, or "error:" + the error's name.
  std::string ask(const std::string& expr, int ms = kEventMs) {
    const int id = ++asks_;
    window_->Eval("Promise.resolve().then(() => (" + expr +
                  ")).then((v) => window.chrome.webview.postMessage(JSON.stringify({m: 'ans', "
                  "id: " +
                  std::to_string(id) +
                  ", v})), (e) => window.chrome.webview.postMessage(JSON.stringify({m: 'ans', "
                  "id: " +
                  std::to_string(id) + ", err: String((e && e.name) || e)})))");
    std::unique_lock lock(mu_);
    std::optional<wire::Object> got;
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const wire::Object& o : namedLocked("ans")) {
        if (wire::OptInt(&o, "id", 0) == id) got = o;
      }
      return got.has_value();
    });
    if (!got) return "timeout";
    if (wire::Has(&*got, "err")) return "error:" + wire::OptString(&*got, "err", "");
    auto it = got->find("v");
    if (it == got->end()) return "undefined";
    return wire::EncodeValue(it->second).value_or("?");
  }

  // The browser's renderer processes (found by their process group, the browser's pid).
  std::vector<pid_t> renderers() {
    pid_t browser = -1;
    std::vector<std::pair<pid_t, std::string>> all;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string cmd = readWhole("/proc/" + std::string(e->d_name) + "/cmdline");
      // The browser leads its own process group (its helpers carry the same flags).
      if (cmd.find("--remote-debugging-pipe") != std::string::npos &&
          cmd.find(dir_) != std::string::npos && getpgid(pid) == pid) {
        browser = pid;
      }
      all.push_back({pid, cmd});
    }
    if (d) closedir(d);
    std::vector<pid_t> out;
    for (auto& [pid, cmd] : all) {
      if (browser > 0 && getpgid(pid) == browser &&
          cmd.find("--type=renderer") != std::string::npos) {
        out.push_back(pid);
      }
    }
    return out;
  }
  pid_t browserPid() {
    auto r = renderers();
    return r.empty() ? -1 : getpgid(r[0]);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::vector<Rect> rects_;
  std::vector<int> gone_;
  std::vector<std::pair<std::string, int64_t>> evalErrors_;
  int closes_ = 0;
  bool ended_ = false;
  std::string runError_;

 private:
  void push(const std::function<void()>& fn) {
    {
      std::lock_guard lock(mu_);
      fn();
    }
    cv_.notify_all();
  }
  std::vector<wire::Object> namedLocked(const std::string& m) {
    std::vector<wire::Object> out;
    // A singing page sends fifty and more messages a second; decoding every one at each wait
    // made a long test's waits slower and slower until they ran out.
    const std::string quoted = "\"" + m + "\"";
    for (const std::string& t : messages_) {
      if (t.find(quoted) == std::string::npos) continue;
      base::Result<wire::Object> o = wire::Decode(t);
      if (o.ok() && wire::OptString(&o.value(), "m", "") == m) out.push_back(o.value());
    }
    return out;
  }

  std::string dir_;
  std::thread ui_;
  std::shared_ptr<Window> window_;
  int asks_ = 0;
};

// Headless: the tests of the page host never need a display.
inline void goHeadless() {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
}

}  // namespace palimbrosa::win::testing

// An X server of the test's own (Xvfb on a display number it picks) with openbox as its window
// manager, so that the window's operations meet a real window manager.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared.h"

extern char** environ;

namespace palimbrosa::win::testing {

class XServer {
 public:
  XServer() : XServer(1600, 1000) {}
  // A screen of width × height pixels, for a test that reads the screen's size back.
  XServer(int width, int height) {
    // Once in a while the X server ends right after it said it was ready (seen on a busy
    // machine, openbox and the browser then unable to open its display): it is started again.
    for (int starts = 0; starts < 3 && display_.empty(); ++starts) {
      if (!startServer(width, height)) return;
      if (!startWindowManagerOn()) stopServer();
    }
  }
  ~XServer() {
    stopServer();
    unsetenv("DISPLAY");
  }
  bool ok() const { return !display_.empty(); }

  // The newest visible window of the program's class (its X id in decimal); "" when none.
  static std::string windowId() {
    std::string id = shellOutput("xdotool search --onlyvisible --class Palimbrosa | tail -1");
    while (!id.empty() && id.back() == '\n')
      id.pop_back();
    return id;
  }

 private:
  // Xvfb on a display number it picks, once it says it is ready; false when it could not be run.
  bool startServer(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    static int servers = 0;
    logs_ = "/tmp/palimbrosa-x-" + std::to_string(getpid()) + "-" + std::to_string(++servers);
    posix_spawn_file_actions_addopen(&fa, 2, (logs_ + "-xvfb.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const char* argv[] = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                          screen.c_str(), "-nolisten",  "tcp", nullptr};
    if (posix_spawnp(&xvfb_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      xvfb_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char buf[16] = {};
    ssize_t n = xvfb_ > 0 ? read(fds[0], buf, sizeof buf - 1) : 0;  // the display, once ready
    close(fds[0]);
    if (n <= 0) {
      stopServer();
      return false;
    }
    display_ = ":" + std::string(buf, static_cast<size_t>(n - (buf[n - 1] == '\n')));
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    return true;
  }

  // openbox is up once it owns the window manager selection. A loaded machine may take a while
  // to start it, and once in a while it ends at its start (seen as a zombie while the wait went
  // on for minutes): then it is started again. False when the X server itself has ended.
  bool startWindowManagerOn() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int starts = 0; starts < 3 && std::chrono::steady_clock::now() < deadline; ++starts) {
      if (!startWindowManager()) return true;
      while (std::chrono::steady_clock::now() < deadline && !windowManaged()) {
        int status = 0;
        if (waitpid(wm_, &status, WNOHANG) == wm_) {
          wm_ = -1;
          int xStatus = 0;
          const bool xGone = waitpid(xvfb_, &xStatus, WNOHANG) == xvfb_;
          if (xGone) xvfb_ = -1;
          std::fprintf(stderr,
                       "openbox ended at its start on %s (wait status %d): %s\nthe X server %s "
                       "(wait status %d): %s\n",
                       display_.c_str(), status, readLog("-openbox.log").c_str(),
                       xGone ? "has ended" : "runs", xStatus, readLog("-xvfb.log").c_str());
          if (xGone) return false;
          break;
        }
        usleep(25000);
      }
      if (wm_ > 0) return true;
    }
    return true;
  }

  void stopServer() {
    for (pid_t* p : {&wm_, &xvfb_}) {
      if (*p > 0) {
        kill(*p, SIGTERM);
        waitpid(*p, nullptr, 0);
      }
      *p = -1;
    }
    for (const char* which : {"-xvfb.log", "-openbox.log"})
      std::remove((logs_ + which).c_str());
    display_.clear();
  }

  bool startWindowManager() {
    posix_spawn_file_actions_t fa;
    const char* wm[] = {"openbox", nullptr};
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (logs_ + "-openbox.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool started =
        posix_spawnp(&wm_, "openbox", &fa, nullptr, const_cast<char**>(wm), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (!started) wm_ = -1;
    return started;
  }
  // What Xvfb and openbox print, kept only to tell why one of them ended at its start.
  std::string readLog(const std::string& which) const {
    std::string text;
    if (FILE* f = std::fopen((logs_ + which).c_str(), "r")) {
      char buf[1024];
      text.assign(buf, std::fread(buf, 1, sizeof buf, f));
      std::fclose(f);
    }
    return text;
  }
  static bool windowManaged() {
    return shellOutput("xdotool getactivewindow >/dev/null 2>&1; "
                       "xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
               .find("window id") != std::string::npos;
  }

  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  std::string display_;
  std::string logs_;
};

}  // namespace palimbrosa::win::testing

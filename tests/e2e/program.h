// The whole program as a person starts it: its own temporary HOME, no display (headless), and
// every process it started ended when the test is done.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../win/shared.h"
#include "ui/tree.h"

extern char** environ;

namespace palimbrosa::e2e {

using win::testing::kEventMs;
using win::testing::readWhole;
using win::testing::shellOutput;

// The pages' content tag, computed by the shell's own tools from the repository's web/.
// The folder name the program gives its pages: the tag of the tree built into it (the web folder
// and the page libraries the build adds), which this test binary embeds too.
inline std::string contentTag() { return ui::ContentTag(); }

class Program {
 public:
  Program() {
    char tmpl[] = "/tmp/palimbrosa-e2e-XXXXXX";
    home_ = mkdtemp(tmpl);
    dataDir_ = home_ + "/.local/share/Palimbrosa";
    std::filesystem::create_directories(dataDir_);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    killLeftovers();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  const std::string& dataDir() const { return dataDir_; }
  // The X display the program is shown on; headless without one.
  void setDisplay(std::string display) { display_ = std::move(display); }

  // Starts the program; returns its pid.
  pid_t Start(const std::vector<std::string>& args = {}) {
    pid_t pid = spawn(args);
    if (pid_ <= 0) pid_ = pid;
    return pid;
  }
  pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> env = {"HOME=" + home_, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    if (!display_.empty()) env.push_back("DISPLAY=" + display_);
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      env.push_back("ASAN_OPTIONS=" + std::string(asan));
    std::vector<char*> envp;
    for (std::string& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = {PALIMBROSA_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (std::string& a : argv)
      av.push_back(a.data());
    av.push_back(nullptr);
    // What the program says on its standard error before the crash log takes it over.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 2, stderrPath().c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    pid_t pid = -1;
    posix_spawn(&pid, av[0], &files, nullptr, av.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    return pid;
  }
  // The terminal's part of the program's standard error, of every start so far.
  std::string stderrText() const { return readWhole(stderrPath()); }

  // Waits for a process of ours to end; its exit code, or -1 on time-out.
  static int waitExit(pid_t pid, int ms) {
    for (int waited = 0; waited <= ms; waited += 20) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  int Term(int ms = kEventMs) {
    kill(pid_, SIGTERM);
    int code = waitExit(pid_, ms);
    if (code >= 0) pid_ = -1;
    return code;
  }

  // Today's log file of the program.
  std::string log() const {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[64];
    std::strftime(name, sizeof name, "/logs/palimbrosa-%Y-%m-%d.log", &tm);
    return readWhole(dataDir_ + name);
  }
  // Waits until the log holds text (count times); false on time-out.
  bool waitLog(const std::string& text, int count = 1, int ms = kEventMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (occurrences(log(), text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The time of day in milliseconds of the first log line holding text, from the nth on (the
  // lines begin "HH:MM:SS.mmm "); -1 when there is none.
  static int64_t lineTime(const std::string& log, const std::string& text, int nth = 1) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) == std::string::npos || --nth > 0) continue;
      int h = 0, m = 0, sec = 0, ms = 0;
      if (std::sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &sec, &ms) != 4) return -1;
      return ((int64_t{h} * 60 + m) * 60 + sec) * 1000 + ms;
    }
    return -1;
  }
  static int occurrences(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
      ++n;
    return n;
  }

  // The browser's processes of this program (their command line names our HOME).
  std::vector<pid_t> browserProcesses(const std::string& type = "") const {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string cmd = readWhole("/proc/" + std::string(e->d_name) + "/cmdline");
      if (cmd.find(home_) == std::string::npos || cmd.find("chromium") == std::string::npos)
        continue;
      if (!type.empty() && cmd.find("--type=" + type) == std::string::npos) continue;
      out.push_back(pid);
    }
    if (d) closedir(d);
    return out;
  }

 private:
  std::string stderrPath() const { return home_ + "/stderr.txt"; }
  void killLeftovers() {
    for (pid_t p : browserProcesses())
      kill(p, SIGKILL);
  }

  std::string home_;
  std::string dataDir_;
  std::string display_;
  pid_t pid_ = -1;
};

// A page of the test's own, laid out where the program will look for its pages: the program
// trusts a folder with its marker, so it shows this page in place of the built-in one.
inline void layOutProbePage(const std::string& dataDir, const std::string& tag) {
  const std::string dir = dataDir + "/web-" + tag;
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/index.html") << R"(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head><body><script>
  const post = (o) => window.chrome.webview.postMessage(JSON.stringify(o));
  const heard = new Set();
  window.brox = { rx(o) {
    if (!o || typeof o !== 'object' || heard.has(o.m)) return;
    heard.add(o.m);
    post({ m: 'log', ch: 'UI', line: 'probe heard ' + o.m });
  } };
  addEventListener('resize', () => post({ m: 'log', ch: 'UI', line: 'probe resized' }));
  post({ m: 'log', ch: 'UI', line: 'probe page up at ' + location.origin });
  post({ m: 'ready' });
</script></body></html>
)";
  std::ofstream(dir + "/.ok") << "ok";
}

}  // namespace palimbrosa::e2e

// A real PulseAudio server on a private socket and a private home, with one 50 kHz null sink,
// started by the test and stopped by its process id; and child processes run with its address.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../app/tempdir.h"

extern char** environ;

namespace palimbrosa::loopback::testing {

namespace fs = std::filesystem;

// argv with env on top of this process's environment; the child's id, or -1.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> vars = env;
  for (char** e = environ; *e; e++) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('=') + 1);
    bool mine = false;
    for (const std::string& m : env)
      mine |= m.rfind(key, 0) == 0;
    if (!mine) vars.push_back(kv);
  }
  std::vector<char*> a, v;
  for (const std::string& s : argv)
    a.push_back(const_cast<char*>(s.c_str()));
  for (const std::string& s : vars)
    v.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  v.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), v.data()) == 0 ? pid : -1;
}

inline void Reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300; i++) {
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

class PulseServer {
 public:
  PulseServer() {
    for (const char* sub : {"home", "config", "runtime"}) {
      fs::create_directory(dir_ / sub);
      ::chmod((dir_ / sub).c_str(), 0700);
    }
    // A null sink at 44.1 kHz keeps a fast clock; 50 kHz keeps time (see the sound notes).
    fs::create_directory(dir_ / "config/pulse");
    std::ofstream(dir_ / "config/pulse/daemon.conf")
        << "default-sample-rate = 50000\ndefault-sample-format = float32le\n";
    pid_ = Spawn(
        {"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
         "--disallow-exit", "--use-pid-file=no", "--log-target=file:" + (dir_ / "pulse.log"),
         "--load=module-native-protocol-unix socket=" + (dir_ / "native") + " auth-anonymous=1",
         "--load=module-null-sink sink_name=room rate=50000"},
        Env());
    for (int i = 0; i < 1000 && !Ready(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~PulseServer() { Reap(pid_); }
  bool Ready() const {
    return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0 && fs::exists(dir_ / "native");
  }
  std::vector<std::string> Env() const {
    return {"HOME=" + (dir_ / "home"), "XDG_CONFIG_HOME=" + (dir_ / "config"),
            "XDG_RUNTIME_DIR=" + (dir_ / "runtime"), "PULSE_SERVER=unix:" + (dir_ / "native")};
  }
  const app::testing::TempDir& Dir() const { return dir_; }
  // The server's process, for tests that stop and continue it.
  pid_t Pid() const { return pid_; }

 private:
  app::testing::TempDir dir_;
  pid_t pid_ = -1;
};

// Sets this process's variables for one test, and puts the old ones back.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::string>& vars) {
    for (const std::string& kv : vars) {
      const std::string key = kv.substr(0, kv.find('='));
      const char* old = std::getenv(key.c_str());
      saved_.push_back({key, old ? old : "", old != nullptr});
      ::setenv(key.c_str(), kv.substr(key.size() + 1).c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const Saved& s : saved_) {
      if (s.had)
        ::setenv(s.key.c_str(), s.value.c_str(), 1);
      else
        ::unsetenv(s.key.c_str());
    }
  }

 private:
  struct Saved {
    std::string key, value;
    bool had;
  };
  std::vector<Saved> saved_;
};

}  // namespace palimbrosa::loopback::testing

// What the output's tests against a real sound server share: commands run with the server's
// address, a sink's monitor recorded with each sample placed on the monotonic clock, and the
// output's lines as they came.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../beat/clicktrack.h"
#include "mono/mono.h"

extern char** environ;

namespace palimbrosa::voiceout::testing {

// A shell command's standard output (the process's environment names the server).
using beat::testing::run;

// A mono float32 recording of a sink's monitor in 0.5 ms fragments. Where its first sample lies
// on the monotonic clock is bounded by every read: no sample reaches us before it was played.
class MonitorRecording {
 public:
  MonitorRecording(const std::string& sink, int rate) : rate_(rate) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const std::string dev = "--device=" + sink + ".monitor";
    const std::string r = "--rate=" + std::to_string(rate);
    // 0.5 ms fragments: 25 frames of 4 bytes at 50 kHz.
    const std::string fragment = "--latency=" + std::to_string(rate / 2000 * 4);
    std::vector<std::string> args = {"parec",  dev,    r, "--channels=1", "--format=float32le",
                                     fragment, "--raw"};
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "parec", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read(); });
  }
  ~MonitorRecording() { Stop(); }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The recording's sample 0 on the monotonic clock, ms; 0 before any sample came.
  double ZeroMs() {
    std::lock_guard lock(mu_);
    return zero100_ / 10000.0;
  }
  // An idle null sink renders two seconds ahead until a client asks for less: its monitor gives
  // the first samples once the sink runs in this recording's small blocks. Waits up to 5 s.
  void UntilTheSinkRuns() {
    for (int i = 0; i < 500 && Samples().size() < static_cast<size_t>(rate_ / 10); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<float> Samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }
  // Where each rising edge above 0.25 is heard, monotonic ms.
  std::vector<double> EdgesMs() {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (size_t i = 1; i < samples_.size(); i++)
      if (samples_[i] > 0.25f && samples_[i - 1] <= 0.25f)
        out.push_back(zero100_ / 10000.0 + static_cast<double>(i) * 1000.0 / rate_);
    return out;
  }

 private:
  void read() {
    std::vector<char> buf(1 << 16);
    std::string carry;
    while (true) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) return;
      const int64_t now = mono::NowQPC100ns();
      carry.append(buf.data(), static_cast<size_t>(n));
      const size_t whole = carry.size() / 4 * 4;
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < whole; i += 4) {
        float v;
        std::memcpy(&v, carry.data() + i, 4);
        samples_.push_back(v);
      }
      carry.erase(0, whole);
      const double zero =
          static_cast<double>(now) - static_cast<double>(samples_.size()) * 1e7 / rate_;
      if (zero100_ == 0 || zero < zero100_) zero100_ = zero;
    }
  }

  int rate_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<float> samples_;
  double zero100_ = 0;
};

// The output's lines, each with the monotonic ms it came at.
class Lines {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back({l, mono::NowMs()});
    };
  }
  // The ms at which the n-th (from 1) line holding part came; 0 when it has not come within
  // waitMs.
  int64_t Wait(const std::string& part, int n = 1, int waitMs = 5000) {
    for (int i = 0; i <= waitMs / 10; i++) {
      {
        std::lock_guard lock(mu_);
        int seen = 0;
        for (const auto& [l, at] : lines_)
          if (l.find(part) != std::string::npos && ++seen == n) return at;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  int Count(const std::string& part) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.first.find(part) != std::string::npos;
    }));
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_)
      out += l.first + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, int64_t>> lines_;
};

}  // namespace palimbrosa::voiceout::testing

// A microphone the test controls: a private PulseAudio server (50 kHz) whose default source is a
// pipe source fed by the test, in 2 ms chunks paced on the monotonic clock, with clicks at known
// samples; and the reading of clicks back out of a recorded window.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "../beat/clicktrack.h"
#include "../loopback/pulse_server.h"
#include "mono/mono.h"

namespace palimbrosa::earcap::testing {

using loopback::testing::PulseServer;
using loopback::testing::ScopedEnv;

inline constexpr int kRate = 50000;

// Runs pactl against the server; true when it succeeded.
inline bool Pactl(const PulseServer& server, std::vector<std::string> args) {
  args.insert(args.begin(), "pactl");
  const pid_t p = loopback::testing::Spawn(args, server.Env());
  int status = 0;
  return p > 0 && ::waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// pactl's output.
inline std::string PactlOut(const PulseServer& server, const std::string& args) {
  std::string cmd;
  for (const std::string& kv : server.Env())
    cmd += kv + " ";
  return beat::testing::run(cmd + "pactl " + args + " 2>&1");
}

// The record streams on the server (pactl's short list, one line each).
inline int RecordStreams(const PulseServer& server) {
  const std::string list = PactlOut(server, "list short source-outputs");
  return static_cast<int>(std::count(list.begin(), list.end(), '\n'));
}

// Polls the server until exactly n streams record from it; false after ms.
inline bool RecordStreamsWithin(const PulseServer& server, int n, int ms) {
  for (int waited = 0; waited <= ms; waited += 50) {
    if (RecordStreams(server) == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Writes mono s16le silence with a click every clickEvery samples into a pipe source's FIFO,
// 2 ms at a time from the moment it starts, without a break, until destroyed.
class PipeWriter {
 public:
  static constexpr int kChunk = kRate / 500;  // 2 ms
  static constexpr int kClickLength = 10;
  static constexpr int16_t kClick = 20000;

  PipeWriter(const std::string& fifo, int clickEvery) : clickEvery_(clickEvery) {
    // Never blocks: a FIFO without its reader is an error at once.
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    start100ns_ = mono::NowQPC100ns();
    thread_ = std::thread([this] { run(); });
  }
  ~PipeWriter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The time of sample s on the NowMs scale: chunk k is written when its last sample is due.
  double sampleMs(int64_t s) const {
    return static_cast<double>(start100ns_ - mono::Base100ns()) / 10'000.0 + mono::kOffsetMs +
           static_cast<double>(s) * 1000.0 / kRate;
  }
  // Click k starts at sample (k + 1) * clickEvery.
  int64_t clickSample(int64_t k) const { return (k + 1) * clickEvery_; }

 private:
  void run() {
    // A reader that goes away must give an error here, not a signal to the whole test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::vector<int16_t> chunk(kChunk);
    int64_t written = 0;
    for (int64_t k = 0; !stop_ && fd_ >= 0; k++) {
      for (int i = 0; i < kChunk; i++) {
        const int64_t s = written + i;
        chunk[i] = s >= clickEvery_ && s % clickEvery_ < kClickLength ? kClick : 0;
      }
      const int64_t due = start100ns_ + (k + 1) * 20'000;
      timespec ts{static_cast<time_t>(due / 10'000'000), static_cast<long>(due % 10'000'000) * 100};
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      if (::write(fd_, chunk.data(), chunk.size() * 2) < 0) return;
      written += kChunk;
    }
  }

  int clickEvery_;
  int fd_ = -1;
  int64_t start100ns_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The server with a pipe source "mic" ("Desk Mic", mono s16le 50 kHz) as the default source.
// A pipe source reads its FIFO only while something records from it, so one other recorder
// keeps it reading in real time, as a real microphone runs: the writer never waits on a full
// pipe and what it writes reaches the server when it is written.
class PipeMic {
 public:
  PipeMic() {
    loaded_ = server_.Ready() &&
              Pactl(server_, {"load-module", "module-pipe-source", "source_name=mic",
                              "file=" + fifo_, "format=s16le", "rate=50000", "channels=1",
                              "source_properties=\"device.description='Desk Mic'\""}) &&
              Pactl(server_, {"set-default-source", "mic"});
    if (!loaded_) return;
    keeper_ = loopback::testing::Spawn({"parec", "-d", "mic", "--raw", "--format=s16le",
                                        "--rate=50000", "--channels=1", "/dev/null"},
                                       server_.Env());
    loaded_ = keeper_ > 0 && RecordStreamsWithin(server_, 1, 3000);
  }
  ~PipeMic() { loopback::testing::Reap(keeper_); }
  PipeMic(const PipeMic&) = delete;
  PipeMic& operator=(const PipeMic&) = delete;

  bool loaded() const { return loaded_; }
  const PulseServer& server() const { return server_; }
  const std::string& fifo() const { return fifo_; }

 private:
  PulseServer server_;
  ScopedEnv env_{server_.Env()};
  std::string fifo_ = server_.Dir() / "mic.fifo";
  bool loaded_ = false;
  pid_t keeper_ = -1;
};

// The samples where a click starts: above half a click after at least 100 quiet samples.
inline std::vector<int64_t> ClickStarts(const std::vector<int16_t>& pcm) {
  std::vector<int64_t> at;
  int64_t quiet = 100;
  for (size_t k = 0; k < pcm.size(); k++) {
    if (std::abs(pcm[k]) > 5000) {
      if (quiet >= 100) at.push_back(static_cast<int64_t>(k));
      quiet = 0;
    } else {
      quiet++;
    }
  }
  return at;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace palimbrosa::earcap::testing

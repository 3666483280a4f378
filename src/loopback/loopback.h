// A copy of the sound this program itself plays, never the microphone and never other programs'
// sound: every PulseAudio playback stream whose process is this program or one of the processes
// it started (the browser's audio service among them) is recorded through its own monitor, the
// streams are mixed to mono float samples at 44100 Hz and handed, stamped with the program's
// millisecond clock, to a callback. Recording a stream's monitor leaves the stream where it is:
// this PC's own sound is not delayed by a single sample.
//
// Threads: Start and Stop from any thread; the callback only on the capture's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace palimbrosa::loopback {

inline constexpr std::string_view kErrUnavailable = "loopback: process loopback unavailable";
inline constexpr int kRate = 44100;

// Whether err is (or wraps) the error that says no sound server can hand us our own sound.
bool IsUnavailable(const std::string& err);

// samples: mono, rate kRate; empty = a heartbeat (no sound for 200 ms). at: the program's
// monotonic ms right after the samples were taken. The span is reused for the next delivery.
using ChunkFn = std::function<void(std::span<const float> samples, int rate, int64_t at)>;

struct State;

class Capture {
 public:
  explicit Capture(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Asks the capture to end and waits until it has, at most 1 s. Safe more than once.
  ~Capture() { Stop(); }
  void Stop();
  bool Done() const;
  // Waits at most ms for the capture to end; true when it has.
  bool WaitDone(int64_t ms) const;
  // Why the capture ended by itself; empty while it runs and when it was stopped.
  std::string Err() const;
  std::string Info() const;

  struct Stats {
    int64_t chunks, frames, silent, glitches, heartbeats, panics, streams;
  };
  Stats Counts() const;

 private:
  std::shared_ptr<State> s_;
};

bool Supported();

// Connects to the sound server and starts recording this program's own streams (blocks at most
// about 5 s). No server: an error wrapping kErrUnavailable.
base::Result<std::shared_ptr<Capture>> Start(ChunkFn callback);

namespace detail {
// This process and every process below it, from /proc (or another folder laid out like it).
std::vector<int> ProcessTree(int root, const std::string& proc = "/proc");
}  // namespace detail

}  // namespace palimbrosa::loopback

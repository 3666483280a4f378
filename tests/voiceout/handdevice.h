// A device on a hand clock for the renderer's and the output's tests: the engine takes frames at
// the rate times (1 + skew), inserts silence when the queue runs dry, and plays each frame a fixed
// pipeline after taking it. It notes where each rising edge of the written sound is heard, on the
// hand clock, so a test reads placement straight off it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "voiceout/stream.h"

namespace palimbrosa::voiceout::testing {

class HandDevice : public Stream {
 public:
  int rate = 48000;
  int buffer = 1920;  // 40 ms
  int period = 480;
  double skewPpm = 0;
  double pipeFrames = 480;  // 10 ms from the engine to the speaker
  int64_t latency100 = 100'000;
  // Read as a sound server's stream is: the queue and the position count only the frames of
  // ours not yet heard and heard (the way to the speaker is in the queue).
  bool ownFrames = false;
  // Then, the clock learns of the silence the engine played of its own at this many frames a ms
  // (0: at once), as a clock read off the server's reports finds its place again bit by bit.
  double learnPerMs = 0;
  std::atomic<int64_t> now100{int64_t{10'000} << 20};  // a whole ms
  std::string id = "hand";
  // Rising edges of the written sound: where each is heard, 100 ns on the hand clock.
  std::vector<double> heard100;
  int64_t writes = 0;
  int64_t nonzero = 0;  // samples written that were not 0
  // The next Padding fails with this error once, when not empty.
  std::string padError;

  void Advance(double ms) { now100.fetch_add(static_cast<int64_t>(std::llround(ms * 10'000))); }
  double SilenceFrames() const { return silence; }

  int BufferFrames() const override { return buffer; }
  voiceout::Format Format() const override { return {rate, 2, SampleKind::Float32, 8}; }
  int64_t Now100ns() const override { return now100.load(); }
  int PeriodFrames() const override { return period; }
  int64_t StreamLatency100ns() const override { return latency100; }
  base::Result<int> Padding() override {
    if (!padError.empty()) {
      const std::string e = padError;
      padError.clear();
      return base::Fail(e);
    }
    update();
    if (ownFrames)
      return static_cast<int>(
          std::floor(std::max(static_cast<double>(written) - heardOurs(), 0.0)));
    return static_cast<int>(std::floor(static_cast<double>(written) - taken));
  }
  DevicePosition Position() override {
    update();
    const double played = ownFrames ? heardOurs() : slots - pipeFrames;
    if (!started || played <= 0) return {};
    return {played, Now100ns(), true};
  }
  base::Status Write(std::span<const float> s) override {
    update();
    writes++;
    for (size_t i = 0; i < s.size(); i++) {
      const bool on = s[i] > 0.25f;
      if (s[i] != 0) nonzero++;
      if (on && !lastOn) {
        // Frame `written + i` is taken after every frame before it and the silence so far
        // (later silence cannot come before it: the queue holds it).
        const double slot = static_cast<double>(written + static_cast<int64_t>(i)) + silence;
        heard100.push_back(static_cast<double>(start100) + (slot + pipeFrames) * 1e7 / devRate());
      }
      lastOn = on;
    }
    written += static_cast<int64_t>(s.size());
    return {};
  }
  void Close() override { closed++; }
  std::string ID() const override { return id; }
  std::string Info() const override { return "hand device"; }
  base::Status Prefill(int frames) override {
    written += std::min(frames, buffer);
    return {};
  }
  base::Status Start() override {
    started = true;
    start100 = Now100ns();
    return {};
  }
  base::Result<bool> Wait(int) override { return true; }

  int closed = 0;

 private:
  double devRate() const { return rate * (1 + skewPpm / 1e6); }
  void update() {
    if (!started) return;
    const double now = static_cast<double>(Now100ns() - start100) * devRate() / 1e7;
    const double fresh = now - slots;
    if (fresh <= 0) return;
    const double take = std::min(fresh, static_cast<double>(written) - taken);
    taken += take;
    silence += fresh - take;
    known = learnPerMs > 0 ? std::min(silence, known + learnPerMs * fresh * 1000.0 / devRate())
                           : silence;
    slots = now;
  }
  // The frames of ours heard by now, as the device's clock has it.
  double heardOurs() const {
    return std::min(std::max(slots - pipeFrames - known, 0.0), static_cast<double>(written));
  }

  bool started = false;
  int64_t start100 = 0;
  int64_t written = 0;
  double taken = 0;
  double slots = 0;
  double silence = 0;
  double known = 0;  // of the silence, what the clock has learned of
  bool lastOn = false;
};

}  // namespace palimbrosa::voiceout::testing

// A voice source for the output's tests: consecutive 10 ms chunks on the party grid from a start
// instant, silent but for a 1 ms impulse at the start of every `every`-th chunk. It records the
// party instants of its impulses, and what the output told it.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "voice/chunk.h"

namespace palimbrosa::voiceout::testing {

class Impulses : public voice::Source {
 public:
  Impulses(int rate, double startMs, int every, std::function<void(const voice::Chunk&)> out)
      : rate_(rate), next_(startMs), every_(every), out_(std::move(out)) {
    pulse_.PCM.assign(static_cast<size_t>(rate / 100), 0);
    for (int i = 0; i < rate / 1000; i++)
      pulse_.PCM[static_cast<size_t>(i)] = 24000;
    pulse_.Samples = rate / 100;
    pulse_.Rate = rate;
    quiet_.Samples = rate / 100;
    quiet_.Rate = rate;
  }
  void PumpTo(int64_t partyMs) override {
    while (next_ <= static_cast<double>(partyMs)) {
      voice::Chunk& c = n_ % every_ == 0 ? pulse_ : quiet_;
      c.Seq = static_cast<uint64_t>(n_) + 1;
      c.Restart = n_ == 0;
      c.AtMs = next_;
      if (n_ % every_ == 0) {
        std::lock_guard lock(mu_);
        if (instants_.size() < instants_.capacity()) instants_.push_back(next_);
      }
      out_(c);
      n_++;
      next_ += 10;
    }
  }
  void ReportUnderrun(int64_t n) override { late_ += n; }
  void SetOutputLatencyMs(int64_t ms) override { lead_ = ms; }

  void Reserve(size_t n) { instants_.reserve(n); }
  std::vector<double> Instants() {
    std::lock_guard lock(mu_);
    return instants_;
  }
  int64_t Late() const { return late_.load(); }
  int64_t Lead() const { return lead_.load(); }

 private:
  int rate_;
  double next_;
  int every_;
  std::function<void(const voice::Chunk&)> out_;
  voice::Chunk pulse_, quiet_;
  int64_t n_ = 0;
  std::mutex mu_;
  std::vector<double> instants_;
  std::atomic<int64_t> late_{0};
  std::atomic<int64_t> lead_{-1};
};

}  // namespace palimbrosa::voiceout::testing

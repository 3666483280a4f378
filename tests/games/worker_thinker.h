// The bots' task for tests: one thread thinking the decisions in turn. Their returns wait for the
// test's thread, the games task here: one at a time through deliver, or all at once through
// Settle once every decision given has come back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "games/hub.h"

namespace palimbrosa::games::testing {

class WorkerThinker final : public Thinker {
 public:
  using Clock = std::chrono::steady_clock;

  WorkerThinker() : worker_([this] { loop(); }) {}
  ~WorkerThinker() override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  void Think(std::function<void()> f) override {
    std::lock_guard lock(mu_);
    work_.push_back(std::move(f));
    ++pending_;
    cv_.notify_all();
  }
  void Back(std::function<void()> f) override {
    std::lock_guard lock(mu_);
    backs_.push_back({Clock::now(), std::move(f)});
    cv_.notify_all();
  }
  // The first return, when it came, after waiting up to the limit; it is run here.
  std::optional<Clock::time_point> deliver(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return !backs_.empty(); })) return std::nullopt;
    auto [at, f] = std::move(backs_.front());
    backs_.pop_front();
    lock.unlock();
    f();
    return at;
  }
  // Waits for every decision given to be thought, then runs all returns so far.
  void Settle() {
    std::deque<std::pair<Clock::time_point, std::function<void()>>> backs;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return pending_ == 0; });
      backs.swap(backs_);
    }
    for (auto& b : backs)
      b.second();
  }
  // When each decision began to be thought.
  std::vector<Clock::time_point> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return done_ || !work_.empty(); });
      if (work_.empty()) return;
      auto f = std::move(work_.front());
      work_.pop_front();
      starts_.push_back(Clock::now());
      lock.unlock();
      f();
      lock.lock();
      --pending_;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  std::deque<std::pair<Clock::time_point, std::function<void()>>> backs_;
  std::vector<Clock::time_point> starts_;
  int pending_ = 0;
  bool done_ = false;
  std::thread worker_;
};

}  // namespace palimbrosa::games::testing

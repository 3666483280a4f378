#include "party/timers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>

#include "base/threads.h"

namespace palimbrosa::party {

struct Timers::Core {
  explicit Core(const mono::Clock& c) : clock(c) {}

  // The earliest timer when it is due, taken out of the queue; nullptr otherwise.
  std::shared_ptr<Timer> takeDue() {
    std::lock_guard lock(mu);
    if (queue.empty() || queue.begin()->first > clock.NowMs()) return nullptr;
    std::shared_ptr<Timer> t = std::move(queue.begin()->second);
    queue.erase(queue.begin());
    return t;
  }

  static bool fire(Timer& t, std::function<void()>& fn) {
    if (t.done_.exchange(true)) return false;
    fn = std::move(t.fn_);
    return true;
  }

  const mono::Clock& clock;
  std::mutex mu;
  std::condition_variable_any wake;
  std::multimap<int64_t, std::shared_ptr<Timer>> queue;  // by due time, then arming order
  bool changed = false;
};

namespace {

void runOne(std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    // One failing callback must not take every later timer of the host down with it.
  }
  fn = nullptr;  // what the callback holds is let go of outside any lock
}

}  // namespace

Timers::Timers(const mono::Clock& clock, bool ownTask) : core_(std::make_shared<Core>(clock)) {
  if (!ownTask) return;
  task_ = std::jthread([core = core_](std::stop_token stop) {
    std::unique_lock lock(core->mu);
    while (!stop.stop_requested()) {
      if (core->queue.empty()) {
        core->wake.wait(lock, stop, [&] { return core->changed; });
        core->changed = false;
        continue;
      }
      const int64_t left = core->queue.begin()->first - core->clock.NowMs();
      if (left > 0) {
        core->wake.wait_for(lock, stop, std::chrono::milliseconds(left),
                            [&] { return core->changed; });
        core->changed = false;
        continue;
      }
      std::shared_ptr<Timer> t = std::move(core->queue.begin()->second);
      core->queue.erase(core->queue.begin());
      lock.unlock();
      std::function<void()> fn;
      if (Core::fire(*t, fn)) runOne(fn);
      t.reset();
      lock.lock();
    }
  });
}

Timers::~Timers() {
  {
    std::lock_guard lock(core_->mu);
    core_->queue.clear();
  }
  if (!task_.joinable()) return;
  task_.request_stop();
  // On the timer task itself it holds the core and ends as soon as this callback returns.
  base::JoinUnlessSelf(task_);
}

std::shared_ptr<Timer> Timers::After(int64_t ms, std::function<void()> fn) {
  auto t = std::make_shared<Timer>();
  t->fn_ = std::move(fn);
  {
    std::lock_guard lock(core_->mu);
    core_->queue.emplace(core_->clock.NowMs() + std::max<int64_t>(ms, 0), t);
    core_->changed = true;
  }
  core_->wake.notify_all();
  return t;
}

int Timers::RunDue() {
  int ran = 0;
  while (std::shared_ptr<Timer> t = core_->takeDue()) {
    std::function<void()> fn;
    if (!Core::fire(*t, fn)) continue;
    runOne(fn);
    ++ran;
  }
  return ran;
}

}  // namespace palimbrosa::party

/*
 * Runs posted closures one at a time, in order, on the task that calls run; mu_ guards the queue
 * and both flags but is released while a job runs, so a job may itself post.
 */
#include "app/karactor.h"

namespace palimbrosa::app {

bool karActor::post(Job fn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    q_.push_back(std::move(fn));
  }
  wake_.notify_one();
  return true;
}

bool karActor::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void karActor::run(std::stop_token stop, const FailureHook& onFailure) {
  auto runOne = [&](Job& job) {
    try {
      job();
    } catch (...) {
      if (onFailure) onFailure(std::current_exception());
    }
  };
  std::unique_lock lock(mu_);
  started_ = true;
  for (;;) {
    wake_.wait(lock, stop, [&] { return !q_.empty(); });
    if (stop.stop_requested()) break;
    Job job = std::move(q_.front());
    q_.pop_front();
    lock.unlock();
    runOne(job);
    lock.lock();
  }
  // Closing and emptying the queue under one lock means a post either still runs below or returns
  // false.
  closed_ = true;
  std::deque<Job> rest = std::move(q_);
  lock.unlock();
  for (Job& job : rest)
    runOne(job);
}

}  // namespace palimbrosa::app

/*
 * Producers append under the lock, while one consumer takes each job out under it and runs it
 * unlocked, so jobs may post more.
 */
#include "app/karaoke/karactor.h"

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

bool karActor::next(bool closing, Job& job) {
  std::lock_guard lock(mu_);
  if (q_.empty()) {
    // Shares post's lock, so no job can slip in between the empty check and the closing and stay
    // unrun.
    if (closing) closed_ = true;
    return false;
  }
  job = std::move(q_.front());
  q_.pop_front();
  return true;
}

void karActor::drain(bool closing, const FailureHook& onFailure) {
  // Clearing job destroys its captures outside mu_; otherwise next's assignment would do so under
  // the lock.
  for (Job job; next(closing, job); job = nullptr) {
    try {
      job();
    } catch (...) {
      if (onFailure) onFailure(std::current_exception());
    }
  }
}

void karActor::run(std::stop_token stop, const FailureHook& onFailure) {
  started_.store(true);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, stop, [&] { return !q_.empty(); });
    }
    if (stop.stop_requested()) break;
    drain(false, onFailure);
  }
  drain(true, onFailure);
}

}  // namespace palimbrosa::app

// The karaoke side's serial work queue: closures posted from any thread run one at a time, in
// order, on the queue's one task. The karaoke, voice and sound-path work keeps its order here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>

namespace palimbrosa::app {

class karActor {
 public:
  using Job = std::function<void()>;
  // Told of a failure inside a job; the queue goes on with the next job.
  using FailureHook = std::function<void(std::exception_ptr failure)>;

  // Appends fn and wakes the queue's task without blocking. False, and fn is dropped, once the
  // queue is closed.
  bool post(Job fn);
  // Runs jobs until stop; then runs what is still queued, also what is posted meanwhile, and
  // closes once it finds nothing left. Called once, on the task.
  void run(std::stop_token stop, const FailureHook& onFailure);
  // Whether run has begun.
  bool started() const { return started_.load(); }

 private:
  // The oldest job, or false when none waits; closing then shuts the queue for good.
  bool next(bool closing, Job& job);
  // Runs jobs until none waits.
  void drain(bool closing, const FailureHook& onFailure);

  std::mutex mu_;  // q_ and closed_; never held while a job runs
  std::condition_variable_any wake_;
  std::deque<Job> q_;
  bool closed_ = false;
  std::atomic<bool> started_{false};
};

}  // namespace palimbrosa::app

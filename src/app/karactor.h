// The karaoke side's serial work queue: closures posted from any thread run one at a time, in
// order, on the queue's one task. The karaoke, voice and sound-path work keeps its order here.
#pragma once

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
  // Runs jobs until stop; then runs what is still queued and closes. Called once, on the task.
  void run(std::stop_token stop, const FailureHook& onFailure);
  // Whether run has begun.
  bool started() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<Job> q_;
  bool closed_ = false;
  bool started_ = false;
};

}  // namespace palimbrosa::app

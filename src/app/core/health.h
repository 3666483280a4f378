// The health line: every ten minutes one UI line about the process (threads, heap, the page's
// queues), and a warning when the number of threads or the heap keeps climbing, which is what a
// leak looks like from outside.
//
// Threads: the process entry starts Run on a thread of its own before the window opens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "app/core/recorder.h"
#include "app/core/watchdog.h"

namespace palimbrosa::app {

struct HealthInputs {
  // The window; nullptr until the page host is ready.
  std::function<std::shared_ptr<UIThread>()> window;
  // The process is closing: the health line stops.
  std::function<bool()> closing;
  // Page messages waiting in the page queue.
  std::function<int64_t()> pageWaiting;
  std::shared_ptr<Recorder> rec;
  // The readings; liveThreads and heapInUse when empty.
  std::function<int64_t()> threads;
  std::function<int64_t()> heapBytes;
};

class Health {
 public:
  static constexpr int64_t kEveryMs = 10 * 60 * 1000;

  explicit Health(HealthInputs in);

  // One line; false once the process is closing.
  bool Tick();
  // The first line ten minutes after the start, then one every ten minutes, until stop or
  // closing; a failure inside ends it without a word.
  void Run(std::stop_token stop);

 private:
  HealthInputs in_;
  int64_t topThreads_ = 0;  // the highest counts seen at earlier lines
  int64_t topHeapMb_ = 0;
};

// The threads of this process (/proc/self/status), at least 1.
int64_t liveThreads();
// The bytes the allocator has handed out and not taken back.
int64_t heapInUse();

}  // namespace palimbrosa::app

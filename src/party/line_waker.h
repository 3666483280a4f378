// Wakes the writers of many lines from a thread of its own. A text sent to every member queues a
// reference on each line without waking that line's writer (LineConn::SendLater); waking a writer
// that sleeps costs its sender a system call and, on a virtual CPU, an interrupt to another
// processor, so a relay to 24 members that woke each writer itself spent most of its time there.
// The sender hands the lines to one waker instead and pays for a single wake; each line still
// writes its lines in the order they were queued.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace palimbrosa::party {

class LineConn;

class LineWaker {
 public:
  LineWaker() = default;
  // Wakes whatever is still due, then ends the thread.
  ~LineWaker();
  LineWaker(const LineWaker&) = delete;
  LineWaker& operator=(const LineWaker&) = delete;

  // Marks the line's writer to be woken at the next Kick. Allocates only while its list grows
  // past the most lines it ever held.
  void Add(std::shared_ptr<LineConn> line);
  // Wakes the waker, which wakes every line added since the last Kick; starts its thread on
  // first use. Nothing when no line was added.
  void Kick();

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<LineConn>> due_;  // under mu_
  bool kicked_ = false;                          // under mu_
  std::jthread thread_;                          // started under mu_
};

}  // namespace palimbrosa::party

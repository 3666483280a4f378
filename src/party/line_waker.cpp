#include "party/line_waker.h"

#include "party/line.h"

namespace palimbrosa::party {

LineWaker::~LineWaker() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
  // Lines added after the thread's last round, or with no thread at all, are woken here.
  for (const std::shared_ptr<LineConn>& line : due_) line->WakeWriter();
}

void LineWaker::Add(std::shared_ptr<LineConn> line) {
  std::lock_guard lock(mu_);
  due_.push_back(std::move(line));
}

void LineWaker::Kick() {
  {
    std::lock_guard lock(mu_);
    if (due_.empty()) return;
    kicked_ = true;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  cv_.notify_one();
}

void LineWaker::run(std::stop_token stop) {
  // Swapped with due_ so that both keep their room and a round allocates nothing.
  std::vector<std::shared_ptr<LineConn>> taking;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return kicked_; });
      if (!kicked_) return;  // stopped with nothing kicked
      kicked_ = false;
      taking.swap(due_);
    }
    for (const std::shared_ptr<LineConn>& line : taking) line->WakeWriter();
    taking.clear();
  }
}

}  // namespace palimbrosa::party

// The page queue between the UI thread (one writer) and the pump (one reader). The UI thread
// never waits: a full queue drops the message, counts it and says so now and then.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "base/queue.h"

namespace palimbrosa::entry {

class PageInbox {
 public:
  using Warn = std::function<void(const std::string&)>;
  PageInbox(size_t capacity, Warn warn) : queue_(capacity), warn_(std::move(warn)) {}

  // UI thread: one page message. Dropped once closing; counted when the queue is full, with a
  // WARN at the first drop and at every 500th.
  void Offer(const std::string& text);
  // Closing: no message is taken any more; those queued are still handled.
  void Close();
  bool closing() const { return closing_; }
  int64_t dropped() const { return dropped_; }
  // The pump: the next message, or nullopt once closed and empty.
  std::optional<std::string> Next() { return queue_.Pop(); }
  size_t size() const { return queue_.size(); }

 private:
  base::BoundedQueue<std::string> queue_;
  Warn warn_;
  std::atomic<bool> closing_{false};
  std::atomic<int64_t> dropped_{0};
};

// Waits for the pump to finish, then runs stop on a task of its own. True when stop finished
// within limitMs; otherwise the task is left to run and warn has said so.
bool stopInTime(std::shared_future<void> pumpDone, std::function<void()> stop,
                std::function<void(const std::string&)> warn, int64_t limitMs);

}  // namespace palimbrosa::entry

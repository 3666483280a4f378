/*
 * Moves page messages from the UI thread into a bounded queue and bounds the wait at shut-down.
 * Offer refuses once Close has set the flag. stopInTime runs stop only after the pump ends, on a
 * detached thread.
 */
#include "inbox.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/core/stack.h"

namespace palimbrosa::entry {

void PageInbox::Offer(const std::string& text) {
  if (closing_) return;
  if (queue_.TryPush(text)) return;
  const int64_t n = ++dropped_;
  // Warns at drops 1, 500, 1000 and so on.
  if (n == 1 || n % 500 == 0) {
    warn_("the page is sending faster than the app can read — " + std::to_string(n) +
          " message(s) dropped");
  }
}

void PageInbox::Close() {
  closing_ = true;
  queue_.Close();
}

bool stopInTime(std::shared_future<void> pumpDone, std::function<void()> stop,
                std::function<void(const std::string&)> warn, int64_t limitMs) {
  // Shared with the thread, which may set it after this function timed out.
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  std::thread([pumpDone, stop = std::move(stop), warn, stopped] {
    pumpDone.wait();
    try {
      stop();
    } catch (...) {
      warn("shutdown: " + app::failureText(std::current_exception()));
    }
    stopped->set_value();
  }).detach();
  if (done.wait_for(std::chrono::milliseconds(limitMs)) == std::future_status::ready) return true;
  warn("the network did not let go in time; closing anyway");
  return false;
}

}  // namespace palimbrosa::entry

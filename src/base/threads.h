// Ending the tasks an object owns from its destructor, which may run on one of those very tasks
// (the task held the last reference): a thread cannot join itself.
#pragma once

#include <thread>

namespace palimbrosa::base {

// Joins t; on t's own thread lets it go instead, to end by itself once the caller returns.
inline void JoinUnlessSelf(std::jthread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace palimbrosa::base

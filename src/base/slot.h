// One shared, read-only value that any task may read and any task may replace. Readers keep the
// value they took for as long as they need it; a replacement never changes it under them.
//
// A plain mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 builds the latter on a
// lock bit that ThreadSanitizer cannot see, and the slot is held only for a pointer copy.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace palimbrosa::base {

template <class T>
class Slot {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<const T> next) { exchange(std::move(next)); }
  // Puts next in and gives back what was there.
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> next) {
    std::lock_guard lock(mu_);
    std::swap(value_, next);
    return next;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace palimbrosa::base

// Hands numbered values to a listener so that it never hears an older one after a newer one,
// while no lock is held as it listens (it may call back into the host).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace palimbrosa::party {

template <typename T>
class newestTeller {
 public:
  explicit newestTeller(int64_t before) : told_(before) {}

  // Tells value, numbered n, through tell unless a newer value was told already or is on its
  // way. One thread tells at a time; the one telling now takes this value too before it stops,
  // so a call may return before its value is told.
  template <typename Fn>
  void Tell(int64_t n, T value, Fn&& tell) {
    {
      std::lock_guard lock(mu_);
      if (n <= told_) return;
      told_ = n;
      next_ = std::move(value);
      if (telling_) return;
      telling_ = true;
    }
    for (;;) {
      T now;
      {
        std::lock_guard lock(mu_);
        if (!next_) {
          telling_ = false;
          return;
        }
        now = std::move(*next_);
        next_.reset();
      }
      try {
        tell(now);
      } catch (...) {
        // A listener that failed once must still hear the values after this one.
        std::lock_guard lock(mu_);
        telling_ = false;
        throw;
      }
    }
  }

 private:
  std::mutex mu_;
  int64_t told_;
  std::optional<T> next_;
  bool telling_ = false;
};

}  // namespace palimbrosa::party

// A value that many threads read and replace whole, such as a name, the deck holder's line or
// an outside site's address that a test points at a local fake.
// Readers get a copy; nobody ever sees half a write. The lock is the cell's own and is held only
// for the copy, so a cell may be read or written under any other lock.
#pragma once

#include <mutex>
#include <utility>

namespace palimbrosa::base {

template <typename T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  T Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Store(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Stores the value and returns the one it replaced.
  T Exchange(T value) {
    std::lock_guard lock(mu_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace palimbrosa::base

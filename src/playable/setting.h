// A replaceable value that any task may read while another replaces it: the outside sites'
// addresses, the clients and the trusted certificates are such values, so that tests can point
// them at a local fake.
#pragma once

#include <mutex>
#include <utility>

namespace palimbrosa::playable {

template <typename T>
class Setting {
 public:
  explicit Setting(T value) : value_(std::move(value)) {}
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Puts value in place and gives back the one it replaced, so a test can restore it.
  T replace(T value) {
    std::lock_guard lock(mu_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

}  // namespace palimbrosa::playable

// Replaces a hook for one scope and puts the old value back at its end, however the scope ends:
// a failed assertion that returns early must not leave a fake (and what it points at) in place
// for the tests after it.
#pragma once

#include <type_traits>
#include <utility>

#include "app/core/seams.h"

namespace palimbrosa::app::testing {

template <typename T>
class Restore {
 public:
  Restore(seam<T>& s, std::type_identity_t<T> value) : s_(s), old_(s.replace(std::move(value))) {}
  ~Restore() { s_.replace(std::move(old_)); }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  seam<T>& s_;
  T old_;
};

}  // namespace palimbrosa::app::testing

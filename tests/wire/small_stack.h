// Runs a test body on a thread with a small stack, as line readers have: a walk that recursed
// once per level of a deep tree would overflow it.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

namespace palimbrosa::wire::testing {

inline void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace palimbrosa::wire::testing

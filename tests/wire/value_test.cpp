#include "wire/value.h"

#include <gtest/gtest.h>

#include <thread>

namespace palimbrosa::wire {
namespace {

TEST(Value, KeysKeepByteOrder) {
  Object o{{"b", 1}, {"a", 2}, {"Z", 3}, {"\xc3\xa9", 4}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "b", "\xc3\xa9"}));
}

TEST(Value, DeepTreeIsDestroyedOnASmallStack) {
  // A thread with a 256 KiB stack would overflow on a recursive destructor of 100000 levels.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  auto body = [](void*) -> void* {
    Value v = List{};
    for (int i = 0; i < 100000; ++i) {
      List l;
      l.push_back(std::move(v));
      v = Value(std::move(l));
    }
    Object o;
    o.emplace("k", std::move(v));
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, nullptr), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace
}  // namespace palimbrosa::wire

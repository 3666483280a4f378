#include "wire/value.h"

#include <gtest/gtest.h>

#include "small_stack.h"

namespace palimbrosa::wire {
namespace value_test {

TEST(Value, KeysKeepByteOrder) {
  Object o{{"b", 1}, {"a", 2}, {"Z", 3}, {"\xc3\xa9", 4}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "b", "\xc3\xa9"}));
}

TEST(Value, DeepTreeIsDestroyedOnASmallStack) {
  // A thread with a 256 KiB stack would overflow on a recursive destructor of 100000 levels.
  testing::OnSmallStack([] {
    Value v = List{};
    for (int i = 0; i < 100000; ++i) {
      List l;
      l.push_back(std::move(v));
      v = Value(std::move(l));
    }
    Object o;
    o.emplace("k", std::move(v));
  });
}

}  // namespace value_test
}  // namespace palimbrosa::wire

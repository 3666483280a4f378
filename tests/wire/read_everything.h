// Every typed reader on every value of a decoded tree, and the field readers on every key of
// every object: what the codec's random runs and its fuzz target do with whatever decoded.
#pragma once

#include <vector>

#include "wire/codec.h"

namespace palimbrosa::wire::testing {

inline void ReadEverything(const Value& root) {
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    (void)toString(*v);
    (void)toFloat(*v);
    (void)toInt64(*v);
    (void)toInt(*v);
    (void)toBool(*v);
    if (const List* l = v->ifList()) {
      for (const Value& c : *l)
        pending.push_back(&c);
      (void)ArrString(*l, 0, "");
      (void)ArrInt(*l, 1, 0);
      (void)ArrInt64(*l, -1, 0);
      (void)ArrObject(*l, 0);
    }
    if (const Object* o = v->ifObject()) {
      for (const auto& [k, c] : *o) {
        pending.push_back(&c);
        (void)OptInt(o, k, 0);
        (void)OptBool(o, k, false);
        (void)OptFloat(o, k, 0);
        (void)OptString(o, k, "");
        (void)IsNull(o, k);
        (void)toInt64(Value(k));
        (void)toBool(Value(k));
      }
    }
  }
}

}  // namespace palimbrosa::wire::testing

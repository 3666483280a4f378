// Whether a payload, picture or view is free of the all-seeing map: none of its keys anywhere,
// and the bone pile and the stock only as counts. A round's result ("res") shows the hands left,
// as the rule book's own view does, and is not looked into.
#pragma once

#include "wire/value.h"

namespace palimbrosa::games::testing {

inline bool mapFree(const wire::Value& v) {
  if (const wire::Object* o = v.ifObject()) {
    for (const auto& [key, value] : *o) {
      if (key == "res") continue;
      if (key == "hole" || key == "board5" || key == "hands") return false;
      if ((key == "bone" || key == "stock") && value.isList()) return false;
      if (!mapFree(value)) return false;
    }
  } else if (const wire::List* l = v.ifList()) {
    for (const wire::Value& e : *l)
      if (!mapFree(e)) return false;
  }
  return true;
}

}  // namespace palimbrosa::games::testing

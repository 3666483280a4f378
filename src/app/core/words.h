// Words for the person at this PC travel to the page as a PC string's key (tools/strings/pc*.json)
// and the values of its {placeholders}, texts or whole numbers; the page words them in the
// person's language. Log lines stay English and never go this way.
#pragma once

#include <string>
#include <utility>

#include "wire/value.h"

namespace palimbrosa::app {

// {"m": m, "key": key, "vars": vars}, "vars" left out when there is nothing to fill.
inline wire::Object pageWords(const char* m, const std::string& key, wire::Object vars = {}) {
  wire::Object out{{"m", m}, {"key", key}};
  if (!vars.empty()) out["vars"] = std::move(vars);
  return out;
}

// A toast in the toast box.
inline wire::Object toastWords(const std::string& key, wire::Object vars = {}) {
  return pageWords("toast", key, std::move(vars));
}

// The stage's note line.
inline wire::Object noteWords(const std::string& key, wire::Object vars = {}) {
  return pageWords("note", key, std::move(vars));
}

}  // namespace palimbrosa::app

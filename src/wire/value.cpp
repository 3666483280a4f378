#include "wire/value.h"

namespace palimbrosa::wire {

const std::string& Value::text() const {
  if (const auto* n = std::get_if<NumberText>(&v_)) return n->text;
  return std::get<std::string>(v_);
}

Value::~Value() {
  if (!isList() && !isObject()) return;
  // Nested lists and objects are moved out into one flat work list and emptied there, so
  // destroying a tree never recurses more than one level.
  std::vector<Value> pending;
  auto takeChildren = [&pending](Value& v) {
    if (auto* l = std::get_if<List>(&v.v_)) {
      for (Value& c : *l)
        if (c.isList() || c.isObject()) pending.push_back(std::move(c));
      l->clear();
    } else if (auto* o = std::get_if<Object>(&v.v_)) {
      for (auto& [key, c] : *o)
        if (c.isList() || c.isObject()) pending.push_back(std::move(c));
      o->clear();
    }
  };
  takeChildren(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    takeChildren(v);
  }
}

}  // namespace palimbrosa::wire

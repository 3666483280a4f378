#include "wire/value.h"

namespace palimbrosa::wire {

const std::string& Value::text() const {
  if (const auto* n = std::get_if<NumberText>(&v_)) return n->text;
  return std::get<std::string>(v_);
}

Value::Value(const Value& other) {
  if (!other.isList() && !other.isObject()) {
    v_ = other.v_;
    return;
  }
  // Each list or object is copied one level at a time; its nested lists and objects are left
  // as empty places on a work list and filled in later.
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (const auto* l = std::get_if<List>(&from->v_)) {
      List& copy = to->v_.emplace<List>();
      copy.reserve(l->size());  // no reallocation below, so the places stay where they are
      for (const Value& c : *l) {
        copy.emplace_back();
        if (c.isList() || c.isObject()) {
          pending.emplace_back(&c, &copy.back());
        } else {
          copy.back().v_ = c.v_;
        }
      }
    } else if (const auto* o = std::get_if<Object>(&from->v_)) {
      Object& copy = to->v_.emplace<Object>();
      for (const auto& [key, c] : *o) {
        Value& place = copy.emplace_hint(copy.end(), key, Value())->second;
        if (c.isList() || c.isObject()) {
          pending.emplace_back(&c, &place);
        } else {
          place.v_ = c.v_;
        }
      }
    }
  }
}

Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copied first: other may live inside this tree.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->v_.index() != y->v_.index()) return false;
    if (const auto* lx = std::get_if<List>(&x->v_)) {
      const List& ly = std::get<List>(y->v_);
      if (lx->size() != ly.size()) return false;
      for (size_t i = 0; i < lx->size(); ++i)
        pending.emplace_back(&(*lx)[i], &ly[i]);
    } else if (const auto* ox = std::get_if<Object>(&x->v_)) {
      const Object& oy = std::get<Object>(y->v_);
      if (ox->size() != oy.size()) return false;
      for (auto ix = ox->begin(), iy = oy.begin(); ix != ox->end(); ++ix, ++iy) {
        if (ix->first != iy->first) return false;
        pending.emplace_back(&ix->second, &iy->second);
      }
    } else if (x->v_ != y->v_) {
      return false;
    }
  }
  return true;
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

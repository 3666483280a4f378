// A map from text keys to values that remembers the order in which keys first came. The hub
// keeps its players, roster, tables and levels in these, so every device walks them in the order
// it heard of them, and a walk over a snapshot of the keys may add or remove entries as it goes.
//
// Thread: whoever owns the map; it has no lock.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palimbrosa::games {

template <typename V>
class omap {
 public:
  // Sets the value; a new key goes to the end of the order, a known one keeps its place.
  void put(const std::string& k, V v) {
    auto it = values_.find(k);
    if (it == values_.end()) {
      keys_.push_back(k);
      values_.emplace(k, std::move(v));
    } else {
      it->second = std::move(v);
    }
  }
  // The value, or V's zero value when the key is unknown.
  V get(std::string_view k) const {
    auto it = values_.find(k);
    return it == values_.end() ? V{} : it->second;
  }
  // The value in place, or nullptr; valid until the key is removed or the map cleared.
  V* find(std::string_view k) {
    auto it = values_.find(k);
    return it == values_.end() ? nullptr : &it->second;
  }
  const V* find(std::string_view k) const {
    auto it = values_.find(k);
    return it == values_.end() ? nullptr : &it->second;
  }
  bool has(std::string_view k) const { return values_.find(k) != values_.end(); }
  // Forgets the key; the others keep their order.
  void remove(std::string_view k) {
    auto it = values_.find(k);
    if (it == values_.end()) return;
    values_.erase(it);
    keys_.erase(std::find(keys_.begin(), keys_.end(), k));
  }
  void clear() {
    keys_.clear();
    values_.clear();
  }
  size_t size() const { return keys_.size(); }
  // The keys in order, as a copy to walk while the map changes.
  std::vector<std::string> snapshot() const { return keys_; }

 private:
  std::vector<std::string> keys_;
  std::map<std::string, V, std::less<>> values_;
};

}  // namespace palimbrosa::games

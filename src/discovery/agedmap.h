// A map of at most a fixed number of entries that forgets the one booked longest ago to make
// room: the books that any device on the LAN may fill (mDNS names, the senders of responses)
// stay bounded, and junk entries age out instead of locking real ones out.
// Not thread-safe: its owner's loop or lock guards it.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <string>

namespace palimbrosa::discovery {

template <typename V, typename K = std::string>
class agedMap {
 public:
  explicit agedMap(size_t cap) : cap_(cap) {}
  // Books key as the newest entry with its value.
  void put(const K& key, V value) {
    auto it = slots_.find(key);
    if (it != slots_.end()) {
      it->second.value = std::move(value);
      age_.splice(age_.end(), age_, it->second.at);
      return;
    }
    if (slots_.size() >= cap_) {
      slots_.erase(age_.front());
      age_.pop_front();
    }
    age_.push_back(key);
    slots_.emplace(key, slot{std::move(value), std::prev(age_.end())});
  }
  const V* find(const K& key) const {
    auto it = slots_.find(key);
    return it == slots_.end() ? nullptr : &it->second.value;
  }
  // The value in place, without making the entry any newer.
  V* find(const K& key) {
    auto it = slots_.find(key);
    return it == slots_.end() ? nullptr : &it->second.value;
  }
  size_t size() const { return slots_.size(); }
  template <typename Fn>
  void each(Fn&& fn) const {
    for (const auto& [key, s] : slots_)
      fn(key, s.value);
  }

 private:
  struct slot {
    V value;
    typename std::list<K>::iterator at;
  };
  size_t cap_;
  std::map<K, slot> slots_;
  std::list<K> age_;  // oldest first
};

}  // namespace palimbrosa::discovery

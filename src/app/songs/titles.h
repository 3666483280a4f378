// What this PC learned about songs: the title book (the titles players and look-ups found, the
// last 300 changed) and the durations the stage page measured (the first-noted 64). Both live
// as long as the application; each has its own lock, so any task may use them.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace palimbrosa::app {

class titleBook {
 public:
  static constexpr size_t kMax = 300;
  // The title of id, or empty.
  std::string get(const std::string& id);
  // True when the title (capped at 160 UTF-16 units) was new or changed for a valid id; a
  // changed title moves its id to the newest place.
  bool put(const std::string& id, const std::string& title);

 private:
  std::mutex mu;
  std::unordered_map<std::string, std::string> m;
  std::deque<std::string> order;  // oldest first
};

class durationBook {
 public:
  static constexpr size_t kMax = 64;
  static constexpr int64_t kMaxMs = 86'400'000;
  // Keeps ms for a valid id when 0 < ms <= 24 h; a known id keeps its place of first note.
  void note(const std::string& id, int64_t ms);
  // 0 when none was noted.
  int64_t of(const std::string& id);

 private:
  std::mutex dursMu;
  std::unordered_map<std::string, int64_t> durs;
  std::deque<std::string> durOrd;  // in order of first note
};

}  // namespace palimbrosa::app

// The hosts one scan has reported. Any device on the LAN can fill it with finds at made-up
// addresses (one mDNS response may name dozens), so a full book makes room by forgetting the
// unconfirmed find reported longest ago. A confirmed find, one whose host answered this scan
// itself (a hello, or the sweep's dial of its party port), is never forgotten for another.
// Not thread-safe: the scanner's lock guards it.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <string>

namespace palimbrosa::discovery {

class reportedBook {
 public:
  explicit reportedBook(size_t cap) : cap_(cap) {}

  enum class Verdict {
    New,        // booked: report it
    Confirmed,  // booked before unconfirmed, confirmed now
    Known,      // booked already, nothing new
    Full,       // no room: every find booked is confirmed
  };
  Verdict take(const std::string& ip, bool confirmed);
  bool has(const std::string& ip) const { return finds_.count(ip) > 0; }
  bool empty() const { return finds_.empty(); }
  size_t size() const { return finds_.size(); }
  void clear();

 private:
  struct find {
    bool confirmed = false;
    std::list<std::string>::iterator at;  // in unconfirmed_, while unconfirmed
  };
  size_t cap_;
  std::map<std::string, find> finds_;
  std::list<std::string> unconfirmed_;  // oldest first
};

}  // namespace palimbrosa::discovery

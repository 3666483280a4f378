// The decoding guard's native list: the files the page says it is decoding now, and the files a
// page died decoding during this run of the program, which every later page is told not to
// decode. Neither set is saved: a new run of the program decodes every file again.
//
// Threads: the page message task calls Dj::decodeMessage and Dj::decodePageReady; mu guards only
// the two sets, and the log notes and the page message are made after it is released.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace palimbrosa::app {

struct decodeRun {
  // At most this many decodes are followed at once; a further one is not remembered.
  static constexpr size_t kFlightMax = 8;
  // At most this many files are refused; a further one is logged but not remembered.
  static constexpr size_t kNoMax = 64;

  std::mutex mu;
  std::set<std::string> flight;
  std::set<std::string> no;
};

}  // namespace palimbrosa::app

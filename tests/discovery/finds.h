// A scan's listener for tests: every find as "name ip:port road", in order, and the quiet
// reports. The scan's threads call it while the test reads it.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/scanner.h"

namespace palimbrosa::discovery::testing {

struct Finds : FoundListener, FoundHowListener {
  void OnFound(const std::string&, const std::string&, int) override {}
  void OnFoundHow(const std::string& name, const std::string& ip, int port,
                  const std::string& how) override {
    std::lock_guard lock(mu);
    found.push_back(name + " " + ip + ":" + std::to_string(port) + " " + how);
  }
  void OnScanQuiet() override { quiet++; }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return found;
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(found.begin(), found.end(), line) != found.end();
  }
  std::mutex mu;
  std::vector<std::string> found;
  std::atomic<int> quiet{0};
};

}  // namespace palimbrosa::discovery::testing

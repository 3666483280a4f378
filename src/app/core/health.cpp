#include "app/core/health.h"

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace palimbrosa::app {

Health::Health(HealthInputs in) : in_(std::move(in)) {
  if (!in_.threads) in_.threads = liveThreads;
  if (!in_.heapBytes) in_.heapBytes = heapInUse;
}

bool Health::Tick() {
  if (in_.closing && in_.closing()) return false;
  const int64_t g = std::max<int64_t>(1, in_.threads());
  const int64_t h = in_.heapBytes() >> 20;
  const int64_t waiting = in_.pageWaiting ? in_.pageWaiting() : 0;
  int64_t dropped = 0;
  int64_t failed = 0;
  if (std::shared_ptr<UIThread> ui = in_.window ? in_.window() : nullptr) {
    dropped = ui->Dropped();
    failed = ui->EvalFailures();
  }
  in_.rec->Note("UI", fmt::format("health: {} threads, {} MB heap, {} page messages waiting, {} "
                                  "dropped, {} page calls failed",
                                  g, h, waiting, dropped, failed));
  // A little growth is a busy party; this much more than the highest seen before is a leak.
  if (topThreads_ > 0 && g > topThreads_ + 40) {
    in_.rec->Note("WARN", fmt::format("the live threads climbed from {} to {} — that is a leak; "
                                      "please send this log",
                                      topThreads_, g));
  }
  if (topHeapMb_ > 0 && h > 2 * topHeapMb_ + 64) {
    in_.rec->Note("WARN", fmt::format("memory climbed from {} MB to {} MB — please send this log",
                                      topHeapMb_, h));
  }
  topThreads_ = std::max(topThreads_, g);
  topHeapMb_ = std::max(topHeapMb_, h);
  return true;
}

void Health::Run(std::stop_token stop) {
  try {
    while (detail::waitOrStop(stop, kEveryMs) && Tick()) {
    }
  } catch (...) {
    // The health line is a diagnosis, not a duty: a failure ends it and nothing else.
  }
}

int64_t liveThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      try {
        return std::max<int64_t>(1, std::stoll(line.substr(8)));
      } catch (...) {
        break;
      }
    }
  }
  return 1;
}

int64_t heapInUse() {
  // Small blocks live in the arenas, large ones are mapped one by one; both are in use.
  struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

}  // namespace palimbrosa::app

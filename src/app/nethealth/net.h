// This PC's side of the party's network health: the report loop's pure steps (a report from the
// page's player totals and the link probe's facts, the stall mark) and the words of the host's
// network events. The loop itself and the view, rest and commands live on App (net.cpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netbook/report.h"
#include "netprobe/link.h"

namespace palimbrosa::app {

// No stall mark: the report speaks of no stop.
inline constexpr int64_t kNoStallMark = std::numeric_limits<int64_t>::min();

// A full report from the player totals (none, or the page's list as frameTotals accepted it)
// and the link.
netbook::Report reportFrom(const std::optional<std::vector<int64_t>>& totals,
                           const netprobe::Link& link);
// The player-clock instant at which the report's current stop began; kNoStallMark without one.
int64_t stallMark(const netbook::Report& r, const std::optional<std::vector<int64_t>>& totals);
// Totals kept from the page, aged by d ms: "not playing" (when known) and "read at" move on.
std::vector<int64_t> agedTotals(std::vector<int64_t> totals, int64_t d);

// The English words this PC logs for a network event of the host.
std::string netEventWords(int kind, const std::string& name, const std::string& by);
// The page's toast key for the host's refusal code of a rest.
std::string restRefusalKey(int code);

// A full report waiting for the page's totals: one answer, or closed when the party ends.
struct totalsWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::vector<int64_t>> got;
  bool done = false;

  // Offers the answer without blocking; the first one stays.
  void offer(std::optional<std::vector<int64_t>> t) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      got = std::move(t);
      done = true;
    }
    cv.notify_all();
  }
};

}  // namespace palimbrosa::app

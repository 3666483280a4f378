// The first screen's search for parties: the App's side of the nearby list (the scanner it runs
// while the page asks, the list's rows, the door knocks that drop parties whose host closed).
// Every field here is under the App's main lock, except `listed`, which the scanner's sweep
// reads without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "discovery/scanner.h"
#include "nearby/list.h"

namespace palimbrosa::app {

// What the first screen keeps between searches.
struct homeRun {
  bool doorBusy = false;    // a door-knock pass is running
  std::string heldNoted;    // the IP last noted as held because its party ended here
  std::string closedNoted;  // the ip:port last noted as held because its door was refused
  std::string endedIp;      // the party that ended while this PC was its member
  int64_t endedAt = 0;
  int64_t endedApplied = 0;  // the endedAt already handed to the list
};

struct nearbyRun {
  nearby::List nearby;
  // The IPs on the list, published for the scanner's sweep.
  std::atomic<std::shared_ptr<const std::set<std::string>>> listed{
      std::make_shared<const std::set<std::string>>()};
  bool scanning = false;  // the first screen asked for a search
  // The search was stopped and not started again: a find still on its way from the scanner
  // being stopped is dropped, so the emptied list stays empty.
  bool stopped = false;
  std::shared_ptr<discovery::Scanner> scan;
};

// A row not found again for longer than this leaves the list.
inline constexpr int64_t kNearbySilentMs = 19000;
// The scanner is renewed about this often (a fresh scan reports every host again).
inline constexpr int64_t kNearbyRenewMs = 15000;
inline constexpr int64_t kNearbyTickMs = 2000;
inline constexpr int kDoorKnockMs = 800;

}  // namespace palimbrosa::app

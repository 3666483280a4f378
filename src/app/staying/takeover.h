// The take-over of a party whose host is gone: who keeps the deck on the new host, and the
// trace of the take-over's steps that tests follow.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/seams.h"
#include "wire/member.h"

namespace palimbrosa::app {

class App;

// The deck holder for the new host, that member's address (empty when the deck is this PC's)
// and the note to log (empty: nothing to say).
struct deckChoice {
  std::string id;
  std::string ip;
  std::string note;
};
deckChoice deckSeed(const std::string& me, const std::string& djId,
                    const std::vector<wire::Member>& list);

// Called with the name of each call of a take-over just before it is made, in order; nothing by
// default.
extern seam<std::function<void(std::string_view step)>> seamTakeoverStep;

// This PC's screen wall as the take-over hands it to the new host: whether one stands, its
// panels, who raised it, this PC's place among them (-1 none) and the colours it last heard.
struct wallNow {
  bool on = false;
  std::vector<std::string> ids;
  std::string initiator;
  int place = -1;
  std::optional<bool> visuals;
};
// What the take-over reads of this PC's wall, with mu held: its wall record.
extern seam<std::function<wallNow(App&)>> seamWallOfThisPc;

}  // namespace palimbrosa::app

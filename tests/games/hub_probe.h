// The hub's books as the tables' code sees them, for the tests of the games package. One
// definition for every test file of the binary: the hub names it as its friend.
#pragma once

#include <string>
#include <utility>

#include "games/hub.h"

namespace palimbrosa::games {

struct HubProbe {
  static void put(Hub& h, Table t) {
    const std::string id = t.ID;
    h.tables.put(id, std::move(t));
  }
  static Table* table(Hub& h, const std::string& id) { return h.tables.find(id); }
  static std::string newID(Hub& h) { return h.tableNo.newID(); }
  static const omap<std::string>& roster(const Hub& h) { return h.roster; }
};

}  // namespace palimbrosa::games

// The hub's books as the tables' code sees them, and a UI that records what the hub tells it,
// for the tests of the games package. One definition for every test file of the binary: the hub
// names the probe as its friend.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

// The hub's notes, records and changes, as the page would have been told them.
class RecordingUI : public UI {
 public:
  void OnGameNote(const std::string& code, const std::string& arg) override {
    notes.push_back(code + ":" + arg);
  }
  void OnGamesChanged() override { ++changes; }
  void OnInvite(const std::string&, const std::string&, const std::string&) override {}
  void OnRecord(const std::string& text) override { records.push_back(text); }
  std::vector<std::string> notes;
  std::vector<std::string> records;
  int changes = 0;
};

}  // namespace palimbrosa::games

// The hub's books as the tables' code sees them, and a UI that records what the hub tells it,
// for the tests of the games package. One definition for every test file of the binary: the hub
// names the probe as its friend.
#pragma once

#include <cstdint>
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
  static Scores& scores(Hub& h) { return h.scores; }
  // What the table host does after a change the test made to the rule book itself.
  static void afterChange(Hub& h, Table& t, int64_t now) { h.afterChange(t, now); }
  // An action as if it came from that seat's player, a bot's included.
  static void act(Hub& h, const std::string& from, const std::string& tb, const wire::Object& a,
                  int64_t now) {
    h.hostAct(from, tb, &a, -1, now);
  }
};

// The hub's notes, records and changes, as the page would have been told them.
class RecordingUI : public UI {
 public:
  void OnGameNote(const std::string& code, const std::string& arg) override {
    notes.push_back(code + ":" + arg);
  }
  void OnGamesChanged() override { ++changes; }
  void OnInvite(const std::string& table, const std::string& by, const std::string& game) override {
    invites.push_back(table + ":" + by + ":" + game);
  }
  void OnRecord(const std::string& text) override { records.push_back(text); }
  std::vector<std::string> notes;
  std::vector<std::string> records;
  std::vector<std::string> invites;  // "table:by:game"
  int changes = 0;
};

}  // namespace palimbrosa::games

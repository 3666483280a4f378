// The party's scoreboard as every hub keeps it: the finished games ("events", oldest first, at
// most 600) and the board of players with their points (at most 96). A score event travels and is
// kept in its tidy form: exactly "id" (the table id, "." and the game number), "gm", "tb" and "r",
// one row [player id, name, "w" | "l" | "d"] per game seat. A win is 3 points, a draw 1.
//
// Thread: the games task only, inside the hub.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/text.h"
#include "wire/value.h"

namespace palimbrosa::games {

inline constexpr size_t kScoreMaxEvents = 600;
inline constexpr size_t kScoreMaxPlayers = 96;
inline constexpr size_t kScoreMaxRows = 6;

struct ScoreEntry {
  std::string ID;
  std::string Name;  // the last non-empty name an event brought
  int Points = 0;
  int Wins = 0;
  int Draws = 0;
  int Played = 0;
  bool Bot() const { return IsBotId(ID); }
};

// The event rebuilt from its usable keys, each text cleaned to its limit; none (the whole event
// refused) when its id, game, rows or results are not an event's.
std::optional<wire::Object> scoreTidy(const wire::Object& event);
// Whether a row of a tidy event's rows names the id.
bool inRows(const wire::List& rows, std::string_view id);

class Scores {
 public:
  Scores() = default;
  // The board points into its entries, so a copy would point into the original's.
  Scores(const Scores&) = delete;
  Scores& operator=(const Scores&) = delete;
  Scores(Scores&&) = default;
  Scores& operator=(Scores&&) = default;

  // Stores the event unless it is refused, already held, or finds no room on the board; the
  // stored tidy event (held until it is forgotten or the board is cleared), or none.
  const wire::Object* add(const wire::Object& event);
  // The board's entries by rank: more points, more wins, fewer games, then the name's UTF-16
  // order; entries equal in all of these keep their board order.
  std::vector<const ScoreEntry*> Ranking() const;
  // 1 plus the entries with more points; 0 for an id not on the board.
  int Rank(std::string_view id) const;
  // The held events, oldest first, in pieces whose 2 plus (each event's encoded UTF-16 length
  // plus 1) stays within the limit; an event longer than the limit is a piece by itself.
  std::vector<wire::List> chunks(int limit) const;

  size_t Events() const { return events_.size(); }
  size_t Players() const { return board_.size(); }
  const ScoreEntry* Entry(std::string_view id) const;
  bool Holds(std::string_view eventId) const { return byId_.find(eventId) != byId_.end(); }
  void clear();

 private:
  struct Held {
    wire::Object event;
    int units = 0;  // the UTF-16 length of its encoding
  };
  // One entry not among the tidy rows leaves the board: the least played, the latest among
  // equals.
  bool evictOutside(const wire::List& rows);

  std::deque<std::string> events_;
  std::map<std::string, Held, std::less<>> byId_;
  // The entries in the order they came onto the board; a map's nodes stay where they are.
  std::vector<const ScoreEntry*> board_;
  std::map<std::string, ScoreEntry, std::less<>> entries_;
};

}  // namespace palimbrosa::games

/*
 * Keeps a score table fed by game results. add has scoreTidy check and trim an event, makes room
 * for new players, books each row into the totals and then logs the event. entries_ owns the
 * totals and board_ points into it, so the two must change together, while events_ keeps the order
 * of the events held in byId_. Dropping an old event from the log does not touch the totals.
 */
#include "games/scores.h"

#include <algorithm>
#include <set>

#include "games/hub.h"
#include "jrt/text.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

bool isResult(std::string_view r) {
  return r == "w" || r == "d" || r == "l";
}

int pointsOf(std::string_view r) {
  return r == "w" ? 3 : r == "d" ? 1 : 0;
}

}  // namespace

// One bad row refuses the whole event, so a game is never booked for only some of its players.
std::optional<wire::Object> scoreTidy(const wire::Object& event) {
  const std::string id = clean(wire::OptString(&event, "id", ""), kScoreEventUnits);
  const size_t dot = id.find('.');
  if (jrt::Len(id) <= 2 || dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string game = wire::OptString(&event, "gm", "");
  if (!Known(game)) return std::nullopt;
  const wire::List* rows = wire::OptArray(&event, "r");
  if (rows == nullptr || rows->empty() || rows->size() > kScoreMaxRows) return std::nullopt;
  wire::List tidy;
  std::set<std::string, std::less<>> ids;
  for (const wire::Value& row : *rows) {
    const wire::List* l = row.ifList();
    if (l == nullptr) return std::nullopt;
    std::string player = clean(wire::ArrString(*l, 0, ""), kPlayerIdUnits);
    const std::string result = wire::ArrString(*l, 2, "");
    // Ids are compared after cleaning, so two that become equal count as a repeat. The set takes a
    // copy, which leaves player free to be moved below.
    if (player.empty() || !isResult(result) || !ids.insert(player).second) return std::nullopt;
    tidy.emplace_back(
        wire::List{std::move(player), clean(wire::ArrString(*l, 1, ""), kNameUnits), result});
  }
  return wire::Object{{"id", id},
                      {"gm", game},
                      {"tb", clean(wire::OptString(&event, "tb", ""), kTableIdUnits)},
                      {"r", std::move(tidy)}};
}

bool inRows(const wire::List& rows, std::string_view id) {
  return std::any_of(rows.begin(), rows.end(), [&](const wire::Value& row) {
    const wire::List* l = row.ifList();
    return l != nullptr && !l->empty() && l->front().kind() == wire::Value::Kind::Text &&
           l->front().text() == id;
  });
}

// Returns the stored event, or null when it is malformed, already held or finds no room for its
// new players.
const wire::Object* Scores::add(const wire::Object& event) {
  std::optional<wire::Object> tidy = scoreTidy(event);
  if (!tidy) return nullptr;
  std::string id = tidy->at("id").text();
  if (Holds(id)) return nullptr;
  // Refers into tidy, so tidy may be moved into byId_ only after all rows are booked.
  const wire::List& rows = tidy->at("r").list();
  // The tidy rows' ids are clean already.
  const size_t newcomers =
      static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [&](const wire::Value& row) {
        return !Entry(row.list()[0].text());
      }));
  // With one place free and two newcomers, one player is evicted. Players of this event are
  // spared.
  while (board_.size() + newcomers > kScoreMaxPlayers)
    if (!evictOutside(rows)) return nullptr;

  for (const wire::Value& row : rows) {
    const wire::List& l = row.list();
    const std::string& player = l[0].text();
    const std::string& name = l[1].text();
    const std::string& result = l[2].text();
    auto [it, fresh] = entries_.try_emplace(player);
    ScoreEntry& e = it->second;
    if (fresh) {
      e.ID = player;
      board_.push_back(&e);
    }
    // An empty name keeps the one known from earlier events.
    if (!name.empty()) e.Name = name;
    ++e.Played;
    e.Points += pointsOf(result);
    if (result == "w") ++e.Wins;
    if (result == "d") ++e.Draws;
  }

  const int units = jrt::Len(wire::Encode(*tidy));
  const auto held = byId_.try_emplace(id, Held{std::move(*tidy), units}).first;
  events_.push_back(std::move(id));
  if (events_.size() > kScoreMaxEvents) {
    // The players keep their totals.
    byId_.erase(events_.front());
    events_.pop_front();
  }
  return &held->second.event;
}

// Removes the player with the fewest games who is not in the rows; among equals the latest on the
// board goes, so games of 2, 1, 1 lose the third. False when everyone is in the rows.
bool Scores::evictOutside(const wire::List& rows) {
  size_t out = board_.size();
  for (size_t i = 0; i < board_.size(); ++i) {
    // Most entries have played more than the one found so far: that test goes first.
    if (out < board_.size() && board_[i]->Played > board_[out]->Played) continue;
    if (!inRows(rows, board_[i]->ID)) out = i;
  }
  if (out == board_.size()) return false;
  // Looked up while board_ still holds the pointer to the id.
  const auto entry = entries_.find(board_[out]->ID);
  board_.erase(board_.begin() + static_cast<std::ptrdiff_t>(out));
  entries_.erase(entry);
  return true;
}

std::vector<const ScoreEntry*> Scores::Ranking() const {
  std::vector<const ScoreEntry*> ranked(board_.begin(), board_.end());
  // Two players may both have 6 points, from two wins or from a win and three draws; the two wins
  // rank first. Full ties keep board order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const ScoreEntry* a, const ScoreEntry* b) {
    if (a->Points != b->Points) return a->Points > b->Points;
    if (a->Wins != b->Wins) return a->Wins > b->Wins;
    if (a->Played != b->Played) return a->Played < b->Played;
    return jrt::Compare(a->Name, b->Name) < 0;
  });
  return ranked;
}

// Counts points alone, unlike Ranking, so ties share a place: 9, 6, 6, 3 give ranks 1, 2, 2, 4. An
// unknown id gets 0.
int Scores::Rank(std::string_view id) const {
  const ScoreEntry* me = Entry(id);
  if (me == nullptr) return 0;
  int above = 0;
  for (const auto& [other, e] : entries_)
    if (e.Points > me->Points) ++above;
  return above + 1;
}

std::vector<wire::List> Scores::chunks(int limit) const {
  std::vector<wire::List> pieces;
  int64_t size = 0;
  for (const std::string& id : events_) {
    const Held& h = byId_.at(id);
    // At limit 100, three events of 40 units bring the size to 43, then 84, and the third opens a
    // new piece. An event above the limit still gets a piece of its own.
    if (pieces.empty() || (!pieces.back().empty() && size + h.units + 1 > limit)) {
      pieces.emplace_back();
      size = 2;
    }
    pieces.back().push_back(h.event);
    size += h.units + 1;
  }
  return pieces;
}

const ScoreEntry* Scores::Entry(std::string_view id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

void Scores::clear() {
  events_.clear();
  byId_.clear();
  // The pointers go before the entries they point to.
  board_.clear();
  entries_.clear();
}

}  // namespace palimbrosa::games

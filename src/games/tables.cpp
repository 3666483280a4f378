// Tables opened here and a person's commands about any table: opening (alone or with the team's
// bots), bots added and removed, a seat asked for, leaving, watching, acting, starting, playing
// again and closing. A command whose conditions fail does nothing at all; a host's refusal of a
// request sent to it comes back as "no" (mirror.cpp).
#include "games/tables.h"

#include <algorithm>
#include <optional>

#include "games/chess_rules.h"
#include "games/dominoes_rules.h"
#include "games/hub.h"
#include "games/poker_rules.h"
#include "games/roster.h"
#include "games/rummy_rules.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

// The integer under the key, as the forgiving reader takes it; none when absent or unreadable.
std::optional<int32_t> optionInt(const wire::Object* opts, std::string_view key) {
  if (opts == nullptr) return std::nullopt;
  auto it = opts->find(key);
  if (it == opts->end()) return std::nullopt;
  return wire::toInt(it->second);
}

// The integer when it is one of the allowed values, else the default.
int32_t allowed(const wire::Object* opts, std::string_view key, std::initializer_list<int32_t> ok,
                int32_t def) {
  // v is tested for presence, not for its number, so an allowed 0 is kept: "tc" 0 stays 0, while
  // "tc" 7 falls back to 10.
  const std::optional<int32_t> v = optionInt(opts, key);
  return v && std::find(ok.begin(), ok.end(), *v) != ok.end() ? *v : def;
}

// Replaces any times held under the key with this one. A key already held is updated in place even
// when 64 are kept; a 65th key empties the memo first.
void markNow(memo& m, const std::string& key, int64_t now) {
  // The same bound as every rate memo: a crowd of new keys starts it afresh.
  constexpr size_t kTableMemoKeys = 64;
  if (m.find(key) == m.end() && m.size() >= kTableMemoKeys) m.clear();
  m[key] = {now};
}

}  // namespace

int MinSeats(std::string_view game) {
  return Known(game) ? 2 : 0;
}

int TeamFor(std::string_view game) {
  if (game == "chess") return 1;
  if (game == "poker" || game == "dominoes") return 3;
  if (game == "rummy") return 2;
  return 0;
}

wire::Object cleanOpts(std::string_view game, const wire::Object* opts) {
  if (game == "chess")
    return {{"tc", allowed(opts, "tc", {0, 3, 5, 10, 15}, 10)},
            {"inc", allowed(opts, "inc", {0, 2, 5}, 0)}};
  if (game == "poker")
    return {{"stack", allowed(opts, "stack", {500, 1000, 2000}, 1000)},
            {"up", allowed(opts, "up", {0, 10}, 10)}};
  if (game == "dominoes") {
    // Teams only for exactly 1; a value given otherwise plays without them.
    const std::optional<int32_t> teams = optionInt(opts, "teams");
    // optionInt gives none both for a missing key and for an unreadable value, so presence is
    // asked separately: a missing "teams" means 1, an unreadable one or a 2 means 0.
    const bool teamsGiven = opts != nullptr && opts->find("teams") != opts->end();
    return {{"mode", wire::OptString(opts, "mode", "") == "draw" ? "draw" : "block"},
            {"teams", !teamsGiven || teams == 1 ? 1 : 0},
            {"to", allowed(opts, "to", {0, 50, 100, 150}, 100)}};
  }
  if (game == "rummy") return {{"to", allowed(opts, "to", {0, 100, 150, 250}, 100)}};
  return {};
}

std::unique_ptr<Rules> create(std::string_view game, const wire::Object& opts, int players,
                              Rand& rng, int64_t now) {
  // Options are cleaned here even if the table cleaned them before, so the rule books get allowed
  // values whoever calls.
  const wire::Object o = cleanOpts(game, &opts);
  // Chess with any other number of players matches no later branch and ends at the last return, so
  // callers must be ready for null.
  if (game == "chess" && players == 2)
    return NewChess(wire::OptInt(&o, "tc", 10), wire::OptInt(&o, "inc", 0), now);
  if (players < 1) return nullptr;
  if (game == "poker")
    return NewPoker(players, wire::OptInt(&o, "stack", 1000), wire::OptInt(&o, "up", 10), rng, now);
  if (game == "dominoes")
    return NewDominoes(players, wire::OptInt(&o, "teams", 1) == 1,
                       wire::OptString(&o, "mode", "") == "draw", wire::OptInt(&o, "to", 100), rng,
                       now);
  if (game == "rummy") return NewRummy(players, wire::OptInt(&o, "to", 100), rng, now);
  return nullptr;
}

// Gives null both for an unknown table and for one hosted elsewhere; the host-only commands below
// rely on this to do nothing in either case.
games::Table* Hub::hosted(const std::string& id) {
  games::Table* t = tables.find(id);
  return t != nullptr && hosts(*t) ? t : nullptr;
}

wire::Object Hub::tableJSON(const games::Table& t) const {
  wire::List seats;
  // An empty seat goes out as null instead of being skipped, so that a place in the list is still
  // the seat's number.
  for (size_t i = 0; i < t.Seats.size(); ++i) {
    if (t.Seats[i].empty()) {
      seats.emplace_back(nullptr);
    } else {
      seats.emplace_back(wire::Object{{"i", t.Seats[i]}, {"n", t.Names[i]}});
    }
  }
  wire::Object o{{"id", t.ID},       {"gm", t.Game},          {"h", t.Host},
                 {"hn", t.HostName}, {"s", std::move(seats)}, {"st", t.Status},
                 {"o", t.Opts},      {"rv", t.Rev},           {"w", t.Watchers()}};
  if (t.Challenge > 0) o["ch"] = t.Challenge;
  return o;
}

void Hub::announce(const games::Table& t, const std::optional<std::vector<std::string>>& to) {
  say(to, wire::Object{{"k", "tb"}, {"t", tableJSON(t)}});
}

// Seats the opener at 0 and marks the person as busy at this table, but announces nothing: that is
// left to the callers. A person who already sits or watches somewhere has myTable set and is
// refused.
games::Table* Hub::openHere(const std::string& game, const wire::Object* opts) {
  if (!active || !Offers(game) || !myTable.empty()) return nullptr;
  games::Table t = newTable(tableNo.newID(), game);
  t.Host = myID;
  t.HostName = myName;
  t.Opts = cleanOpts(game, opts);
  t.Seats[0] = myID;
  t.Names[0] = myName;
  // Taken before the table is moved into the store; from then on the local t must not be read, so
  // the result is looked up again by id.
  const std::string id = t.ID;
  tables.put(id, std::move(t));
  myTable = id;
  record("🎲 opened a " + game + " table (" + id + ")");
  return tables.find(id);
}

std::string Hub::OpenTable(const std::string& game, const wire::Object* opts) {
  games::Table* t = openHere(game, opts);
  if (t == nullptr) return "";
  announce(*t, std::nullopt);
  changed();
  return t->ID;
}

std::string Hub::OpenWithTeam(const std::string& game, const wire::Object* opts, int64_t now) {
  games::Table* t = openHere(game, opts);
  if (t == nullptr) return "";
  const std::string id = t->ID;
  // One seat is the opener's, so the team is cut to the rest: poker's 3 bots would become 1 at a
  // table of two seats.
  const int bots = std::min(TeamFor(game), static_cast<int>(t->Seats.size()) - 1);
  for (int i = 0; i < bots; ++i)
    seatBot(*t);
  // Counts the seats really filled less the opener, since seatBot may find no bot to seat.
  record("🎲 the Palimbrosa team sat down at " + id + " (" + std::to_string(t->Seated() - 1) + ")");
  // A successful start announces the table itself. When it fails, the table stays open and waiting
  // with its bots, and has to be announced here.
  if (!StartGame(id, now)) {
    announce(*t, std::nullopt);
    changed();
  }
  return id;
}

// Fills the lowest empty seat and the name at the same index, or changes nothing. Raising Rev and
// announcing are the caller's work.
bool Hub::seatBot(games::Table& t) {
  const Bot* bot = pickNear(t.Seats, MyLevel(), *rng);
  if (bot == nullptr) return false;
  auto free = std::find(t.Seats.begin(), t.Seats.end(), std::string());
  if (free == t.Seats.end()) return false;
  *free = std::string(bot->ID);
  t.Names[static_cast<size_t>(free - t.Seats.begin())] = bot->Label();
  return true;
}

bool Hub::AddBot(const std::string& table) {
  games::Table* t = hosted(table);
  // seatBot comes last because it changes the table: it runs only once every other condition has
  // held.
  if (t == nullptr || t->Status != 0 || t->Full() || !seatBot(*t)) return false;
  // Raised before the announcement, which carries it as "rv".
  ++t->Rev;
  announce(*t, std::nullopt);
  changed();
  return true;
}

bool Hub::RemoveBot(const std::string& table, int seat) {
  games::Table* t = hosted(table);
  // The range is checked before the seat is read; a negative seat cast to size_t would index far
  // outside the list.
  if (t == nullptr || t->Status != 0 || seat < 0 || seat >= static_cast<int>(t->Seats.size()) ||
      !IsBot(t->Seats[static_cast<size_t>(seat)]))
    return false;
  t->Seats[static_cast<size_t>(seat)].clear();
  t->Names[static_cast<size_t>(seat)].clear();
  ++t->Rev;
  announce(*t, std::nullopt);
  changed();
  return true;
}

void Hub::Sit(const std::string& table, int seat, int64_t now) {
  games::Table* t = tables.find(table);
  // Being at this same table already is allowed, so a watcher can ask for a seat without leaving
  // first.
  if (!active || t == nullptr || t->Status != 0 || !(myTable.empty() || myTable == table)) return;
  t->LeftHere = false;
  // Taking a seat at the invited table answers the invitation.
  if (invTable == table) forgetInvite();
  // A table hosted here is judged at once; for any other only a request goes out, and no seat is
  // filled here.
  if (hosts(*t)) {
    hostSit(myID, table, seat, now);
  } else {
    sayTo(t->Host, wire::Object{{"k", "sit"}, {"tb", table}, {"s", seat}});
  }
}

void Hub::Leave(const std::string& table, int64_t now) {
  games::Table* t = tables.find(table);
  if (t == nullptr) {
    // The table may be gone while the person is still marked as being at it; without this,
    // openHere and Watch would go on refusing.
    if (myTable == table) myTable.clear();
    changed();
    return;
  }
  // The host cannot merely stand up: leaving its own table closes it for everybody.
  if (hosts(*t)) {
    CloseTable(table, now);
    return;
  }
  // Either sign of a seat, MySeat or the table's own list, is enough to send "stand" instead of
  // "unwatch".
  const bool watching = t->MySeat == -1 && t->SeatOf(myID) < 0;
  sayTo(t->Host, wire::Object{{"k", watching ? "unwatch" : "stand"}, {"tb", table}});
  // Kept by host, not by table, and noted for an "unwatch" as well.
  markNow(standSaid, t->Host, now);
  if (myTable == table) myTable.clear();
  forgetView(*t);
  t->LeftHere = true;
  changed();
}

void Hub::Watch(const std::string& table) {
  games::Table* t = tables.find(table);
  if (!active || t == nullptr || !myTable.empty()) return;
  // Set before the host has answered, so that no other table can be opened or watched in the
  // meantime.
  myTable = table;
  t->MySeat = -1;
  t->LeftHere = false;
  if (hosts(*t)) return;
  sayTo(t->Host, wire::Object{{"k", "watch"}, {"tb", table}});
  changed();
}

void Hub::Act(const std::string& table, const wire::Object& action, int64_t now) {
  games::Table* t = tables.find(table);
  if (t == nullptr) return;
  if (hosts(*t)) {
    // The host's own action is made on the state it sees now: never stale.
    hostAct(myID, table, &action, t->stateRev, now);
  } else {
    // ViewRev names the view the person acted on, where the host's own path above passes the
    // current stateRev.
    sayTo(t->Host, wire::Object{{"k", "a"}, {"tb", table}, {"rv", t->ViewRev}, {"a", action}});
  }
}

// Resets everything that belongs to one game, for a first start and for a repeat. Callers must
// have checked that rules is not null, and must announce and send views afterwards.
void Hub::newGame(games::Table& t, std::vector<std::string> order, std::unique_ptr<Rules> rules) {
  // Read before the move below takes the list away.
  const size_t n = order.size();
  t.order = std::move(order);
  t.rules = std::move(rules);
  // These lists are indexed by place in the order, not by seat: with seats 0 and 2 taken, the
  // person at seat 2 is player 1.
  t.goneSince.assign(n, 0);
  t.abandoned.assign(n, false);
  t.endViews = 2;
  t.endScore.reset();
  t.Status = 1;
  // Cleared so that closing the table during this game does not record the last game's result.
  t.outcome.clear();
  ++t.gameNo;
  t.botRev = -1;
  // The last game's decision may still think: it is stopped and its return only ends.
  stopThinking(t);
  t.botTicket = 0;
  t.botBusy = false;
  // Raised here for both callers, so their announcements carry a new number without raising it
  // themselves.
  ++t.Rev;
}

bool Hub::StartGame(const std::string& table, int64_t now) {
  games::Table* t = hosted(table);
  if (t == nullptr || t->Status != 0 || t->Seated() < MinSeats(t->Game)) return false;
  // Empty seats are left out, so players are numbered without gaps while the seats stay as they
  // are.
  std::vector<std::string> order;
  for (const std::string& s : t->Seats)
    if (!s.empty()) order.push_back(s);
  // The first in the order plays White: a coin decides who.
  if (t->Game == "chess" && rng->NextBoolean()) std::reverse(order.begin(), order.end());
  // Built before the table is touched: if there is no rule book, the table still waits as it was.
  std::unique_ptr<Rules> rules =
      create(t->Game, t->Opts, static_cast<int>(order.size()), *rng, now);
  if (!rules) return false;
  // Counted now because order is moved away in the next call, and the record needs the number.
  const size_t players = order.size();
  newGame(*t, std::move(order), std::move(rules));
  announce(*t, std::nullopt);
  record("🎲 " + t->Game + " started at " + table + " with " + std::to_string(players) +
         " player(s)");
  sendViews(*t, now);
  changed();
  return true;
}

// Repeats an ended game with those of its players who remain. Everything that can fail is done
// before the first change to the table.
bool Hub::Again(const std::string& table, int64_t now) {
  games::Table* t = hosted(table);
  if (t == nullptr || t->Status != 2 || t->order.size() < 2) return false;
  std::vector<std::string> order;
  // Walks the last game's order, not the seats, so the turn order carries over and nobody who was
  // not in that game is added.
  for (const std::string& id : t->order) {
    // The hub's own person and bots count as present without a look at the roster.
    const bool here = id == myID || IsBot(id) || roster.has(id);
    if (here && t->SeatOf(id) >= 0 && t->stood.count(id) == 0) order.push_back(id);
  }
  if (static_cast<int>(order.size()) < MinSeats(t->Game)) return false;
  // Colours change every game.
  if (t->Game == "chess") std::reverse(order.begin(), order.end());
  std::unique_ptr<Rules> rules =
      create(t->Game, t->Opts, static_cast<int>(order.size()), *rng, now);
  if (!rules) return false;
  for (size_t i = 0; i < t->Seats.size(); ++i) {
    // Whoever is not in the new order loses both seat and name, so that the announced seats match
    // the players.
    if (std::find(order.begin(), order.end(), t->Seats[i]) != order.end()) continue;
    t->Seats[i].clear();
    t->Names[i].clear();
  }
  // Read before newGame replaces the old order with the new one.
  const size_t last = t->order.size();
  if (order.size() < last)
    record("🎲 " + table + ": again with " + std::to_string(order.size()) + " of the last game's " +
           std::to_string(last) + " — the others are no longer at the table");
  newGame(*t, std::move(order), std::move(rules));
  // Emptied only now, because the choice of players above depends on it; left filled, it would bar
  // these ids from the next repeat.
  t->stood.clear();
  announce(*t, std::nullopt);
  sendViews(*t, now);
  changed();
  return true;
}

void Hub::CloseTable(const std::string& table, int64_t) {
  games::Table* t = hosted(table);
  if (t == nullptr) return;
  // Copied first, since t must not be used once the table is removed, and the record is written
  // after that.
  const std::string outcome = t->outcome;
  // Needs the table, so a bot's decision is stopped before the removal.
  stopThinking(*t);
  tables.remove(table);
  say(std::nullopt, wire::Object{{"k", "x"}, {"tb", table}, {"why", "host"}});
  if (myTable == table) myTable.clear();
  record("🎲 closed table " + table + (outcome.empty() ? "" : " — " + outcome));
  changed();
}

}  // namespace palimbrosa::games

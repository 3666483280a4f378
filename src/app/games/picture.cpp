// The games picture: the one message from which the page's games screens draw everything. It is
// built on the games task whenever the picture's throttle lets it go (games.cpp).
#include "app/games/picture.h"

#include <optional>
#include <set>

#include "app/games/games.h"
#include "games/chess_position.h"
#include "games/roster.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace {

// The seats in seat order: a seat record for a taken one, null for a free one.
wire::List gamesSeats(const games::Hub& hub, const games::Table& t) {
  wire::List seats;
  for (size_t i = 0; i < t.Seats.size(); ++i) {
    if (t.Seats[i].empty()) {
      seats.emplace_back(nullptr);
    } else {
      seats.emplace_back(gamesSeat(hub, t.Seats[i], t.Names[i]));
    }
  }
  return seats;
}

// The keys a table's lobby record and this PC's board share.
wire::Object gamesTableKeys(const games::Hub& hub, const games::Table& t) {
  return wire::Object{{"id", t.ID},
                      {"g", t.Game},
                      {"h", t.Host},
                      {"hn", t.HostName},
                      {"s", gamesSeats(hub, t)},
                      {"st", t.Status},
                      {"o", t.Opts},
                      {"w", t.Watchers()},
                      {"ch", t.Challenge},
                      {"ms", t.ID == hub.MyTable() ? t.MySeat : -2}};
}

// Every legal move of the view's position in UCI, when it is this seat's side to move; none when
// the position does not read or the other side moves (a draw offer waiting for an answer).
std::optional<wire::List> gamesLegal(const games::Table& t) {
  const std::optional<games::Pos> pos = games::PosFromFEN(wire::OptString(&*t.View, "fen", ""));
  if (!pos || pos->Side != t.MySeat) return std::nullopt;
  wire::List legal;
  const games::MoveList moves = pos->Legal();
  for (int i = 0; i < moves.size(); ++i)
    legal.emplace_back(games::uciOf(moves[i]));
  return legal;
}

}  // namespace

wire::Object gamesSeat(const games::Hub& hub, const std::string& id, const std::string& name) {
  wire::Object seat{{"i", id}, {"n", name}, {"lv", hub.LevelOf(id)}};
  const games::Bot* bot = games::IsBot(id) ? games::BotById(id) : nullptr;
  if (bot == nullptr) return seat;
  seat["bot"] = true;
  seat["face"] = bot->Face;
  seat["bn"] = bot->Name;
  if (bot->Zebo()) seat["zebo"] = true;
  return seat;
}

wire::Object gamesBoard(const games::Hub& hub, const games::Table& t) {
  wire::Object board = gamesTableKeys(hub, t);
  wire::List players;
  for (size_t i = 0; i < t.Players.size(); ++i)
    players.emplace_back(
        gamesSeat(hub, t.Players[i], i < t.PlayerNames.size() ? t.PlayerNames[i] : ""));
  const bool mine = hub.MyMove(t);
  board["p"] = std::move(players);
  board["host"] = t.Host == hub.MyID();
  board["sh"] = hub.ShiftOf(t);
  board["turn"] = hub.TurnSeat(t);
  board["mm"] = mine;
  board["vr"] = t.ViewRev;
  if (!t.View) return board;
  board["v"] = *t.View;
  if (t.Game == "chess" && mine) {
    if (std::optional<wire::List> legal = gamesLegal(t)) board["legal"] = std::move(*legal);
  }
  return board;
}

namespace {

// The scoreboard in rank order; each rank counted against every entry, so equal points share one.
wire::List gamesScoreboard(const games::Hub& hub) {
  const games::Scores& scores = hub.Scores();
  wire::List board;
  for (const games::ScoreEntry* e : scores.Ranking())
    board.emplace_back(wire::Object{{"id", e->ID},
                                    {"n", e->Name},
                                    {"pts", e->Points},
                                    {"w", e->Wins},
                                    {"d", e->Draws},
                                    {"gp", e->Played},
                                    {"rank", scores.Rank(e->ID)},
                                    {"bot", e->Bot()},
                                    {"me", e->ID == hub.MyID()}});
  return board;
}

// The ladder's rungs: the team bots of levels 1 to 10, then ZEBO.
wire::List gamesLadder(const games::Hub& hub) {
  constexpr int kRungs = 11;
  wire::List rungs;
  for (int level = 1; level <= kRungs; ++level) {
    const games::Bot* bot = games::BotAtLevel(level);
    if (bot == nullptr) continue;
    rungs.emplace_back(wire::Object{{"lv", level},
                                    {"tag", games::LevelTag(level)},
                                    {"id", bot->ID},
                                    {"n", bot->Name},
                                    {"face", bot->Face},
                                    {"desk", bot->Desk},
                                    {"role", bot->Role},
                                    {"open", hub.Unlocked(level)}});
  }
  return rungs;
}

}  // namespace

wire::Object Games::gamesPicture() {
  // Reading the invitation forgets one that no longer stands, before anything else reads it.
  const std::string invited = gm.hub->Invitation();
  const games::Hub& hub = *gm.hub;
  wire::List offered;
  for (const std::string& g : hub.Offered())
    offered.emplace_back(g);
  wire::List tables;
  std::set<std::string, std::less<>> seated;
  for (const games::Table* t : hub.Tables()) {
    wire::Object record = gamesTableKeys(hub, *t);
    record["mine"] = t->Host == hub.MyID();
    tables.emplace_back(std::move(record));
    for (const std::string& id : t->Seats)
      if (!id.empty()) seated.insert(id);
  }
  wire::List players;
  auto [ids, names] = hub.Players();
  for (const std::string& id : ids) {
    players.emplace_back(wire::Object{{"id", id},
                                      {"n", names[id]},
                                      {"lv", hub.LevelOf(id)},
                                      {"busy", seated.count(id) > 0},
                                      {"me", id == hub.MyID()}});
  }
  wire::Object picture{{"m", "games"},
                       {"on", hub.Active()},
                       {"me", hub.MyID()},
                       {"name", hub.MyName()},
                       {"lv", hub.MyLevel()},
                       {"sig", hub.Signal()},
                       {"now", now()},
                       {"offered", std::move(offered)},
                       {"my", hub.MyTable()},
                       {"tables", std::move(tables)},
                       {"players", std::move(players)},
                       {"board", gamesScoreboard(hub)},
                       {"ladder", gamesLadder(hub)},
                       {"lvTag", games::LevelTag(hub.MyLevel())}};
  if (!invited.empty())
    picture["inv"] =
        wire::Object{{"t", invited}, {"by", hub.InvitedBy()}, {"g", hub.InvitedGame()}};
  if (const games::Table* mine = hub.Table(hub.MyTable()))
    picture["table"] = gamesBoard(hub, *mine);
  return picture;
}

}  // namespace palimbrosa::app

// The scoreboard and the ladder on the hub. The host of a table scores each game its rule book
// ends, keeps the event and tells every hub with "sc"; the others believe it only from that host,
// once per announcement of the finished table. A hub that has just started asks one other hub for
// the whole board ("sbq") and takes its answer in pieces ("sb"). A won challenge at this device's
// own ladder level opens the next level.
#include <algorithm>
#include <optional>

#include "games/chess_rules.h"
#include "games/dominoes_rules.h"
#include "games/hub.h"
#include "games/ladder.h"
#include "games/poker_rules.h"
#include "games/roster.h"
#include "games/rummy_rules.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

// A board is sent in pieces of at most this many UTF-16 units.
constexpr int kBoardPieceUnits = 9000;
// Answers to one asker: at most this many in this long.
constexpr int kBoardAnswers = 3;
constexpr int64_t kBoardAnswersMs = 60000;
// Of one answer, at most this many pieces are taken.
constexpr int kBoardMaxPieces = 64;

// The seats of a winner seat within n seats: that seat "w", the others "l"; none without one.
// The results are set as chars: GCC 12 at -O3 warns falsely (-Wrestrict) on copying a "w" in.
std::optional<std::vector<std::string>> winnerSeat(int winner, size_t n) {
  if (winner < 0 || static_cast<size_t>(winner) >= n) return std::nullopt;
  std::vector<std::string> r(n, "l");
  r[static_cast<size_t>(winner)] = 'w';
  return r;
}

std::string pointsText(const std::string& result) {
  return result == "w" ? "3" : result == "d" ? "1" : "0";
}

}  // namespace

std::optional<std::vector<std::string>> Hub::results(const games::Table& t) const {
  if (!t.rules || !t.rules->Over()) return std::nullopt;
  const size_t n = t.order.size();
  if (const auto* chess = dynamic_cast<const ChessRules*>(t.rules.get())) {
    const std::string& res = chess->Result();
    if (res == "1-0") return winnerSeat(0, n);
    if (res == "0-1") return winnerSeat(1, n);
    if (res == "1/2-1/2") return std::vector<std::string>(n, "d");
    return std::nullopt;
  }
  if (const auto* poker = dynamic_cast<const PokerRules*>(t.rules.get()))
    return winnerSeat(poker->Winner(), n);
  if (const auto* rummy = dynamic_cast<const RummyRules*>(t.rules.get()))
    return winnerSeat(rummy->Winner(), n);
  if (const auto* dominoes = dynamic_cast<const DominoRules*>(t.rules.get())) {
    if (!dominoes->Teams()) return winnerSeat(dominoes->Winner(), n);
    const int side = dominoes->Winner();
    if (side < 0) return std::nullopt;
    std::vector<std::string> r(n, "l");
    for (size_t seat = 0; seat < n; ++seat)
      if (dominoes->TeamOf(static_cast<int>(seat)) == side) r[seat] = 'w';
    return r;
  }
  return std::nullopt;
}

void Hub::scoreGame(games::Table& t, int64_t) {
  const std::optional<std::vector<std::string>> res = results(t);
  if (!res) return;
  wire::List rows;
  for (size_t seat = 0; seat < t.order.size(); ++seat)
    rows.emplace_back(
        wire::List{t.order[seat], clean(nameOf(t.order[seat]), kNameUnits), (*res)[seat]});
  const wire::Object event{{"id", t.ID + "." + std::to_string(t.gameNo)},
                           {"gm", t.Game},
                           {"tb", t.ID},
                           {"r", std::move(rows)}};
  const wire::Object* stored = scores.add(event);
  const std::optional<wire::Object> unstored = stored ? std::nullopt : scoreTidy(event);
  const wire::Object* sent = stored ? stored : unstored ? &*unstored : nullptr;
  if (sent) {
    t.endScore = *sent;
    say(std::nullopt, wire::Object{{"k", "sc"}, {"e", *sent}});
  }
  if (stored) {
    record("🏆 " + stored->at("id").text() + " scored (" + t.Game + ", " +
           std::to_string(t.order.size()) + " player(s))");
    scored(*stored);
  }
  ladderCheck(t, *res);
}

void Hub::scored(const wire::Object& event) {
  for (const wire::Value& row : event.at("r").list()) {
    const wire::List& l = row.list();
    if (l[0].text() == myID) note("score", pointsText(l[2].text()));
  }
  changed();
}

void Hub::onScore(const std::string& from, const wire::Object* e, int64_t) {
  if (e == nullptr) return;
  const std::string tb = clean(wire::OptString(e, "tb", ""), kTableIdUnits);
  games::Table* t = tables.find(tb);
  if (t == nullptr || t->Host != from || t->Status != 2 || t->scoredRev == t->Rev) return;
  const std::string id = clean(wire::OptString(e, "id", ""), kScoreEventUnits);
  if (!id.starts_with(tb + ".")) return;
  if (const wire::List* rows = wire::OptArray(e, "r")) {
    for (const wire::Value& row : *rows) {
      const wire::List* l = row.ifList();
      if (l == nullptr || t->SeatOf(clean(wire::ArrString(*l, 0, ""), kPlayerIdUnits)) < 0) return;
    }
  }
  const wire::Object* stored = scores.add(*e);
  if (stored == nullptr) return;
  t->scoredRev = t->Rev;
  scored(*stored);
}

void Hub::sendBoard(const std::string& asker, int64_t now) {
  if (scores.Events() == 0 || !(players.has(asker) || roster.has(asker))) return;
  if (tooSoon(boardSent, asker, now, kBoardAnswersMs, kBoardAnswers)) return;
  std::vector<wire::List> pieces = scores.chunks(kBoardPieceUnits);
  const int of = static_cast<int>(pieces.size());
  for (int i = 0; i < of; ++i)
    sayTo(
        asker,
        wire::Object{
            {"k", "sb"}, {"ev", std::move(pieces[static_cast<size_t>(i)])}, {"n", i}, {"of", of}});
}

void Hub::onBoard(const std::string& from, const wire::Object& g, int64_t) {
  if (boardFrom.empty() || from != boardFrom) return;
  if (++boardPieces > kBoardMaxPieces) {
    boardFrom.clear();
    return;
  }
  int stored = 0;
  if (const wire::List* ev = wire::OptArray(&g, "ev")) {
    const size_t n = std::min(ev->size(), kScoreMaxEvents);
    for (size_t i = 0; i < n; ++i) {
      const wire::Object* e = (*ev)[i].ifObject();
      if (e == nullptr) continue;
      const std::string game = wire::OptString(e, "gm", "");
      // A hub without poker keeps no poker games it was not at.
      if (!Known(game) || (game == "poker" && !Offers(game))) continue;
      if (scores.add(*e)) ++stored;
    }
  }
  if (wire::OptInt(&g, "n", 0) >= wire::OptInt(&g, "of", 1) - 1) boardFrom.clear();
  if (stored == 0) return;
  record("🏆 the party's board so far: " + std::to_string(stored) + " game(s)");
  changed();
}

void Hub::ladderCheck(const games::Table& t, const std::vector<std::string>& res) {
  if (t.Challenge <= 0 || !hosts(t) || !ladder) return;
  auto mine = std::find(t.order.begin(), t.order.end(), myID);
  const size_t seat = static_cast<size_t>(mine - t.order.begin());
  if (mine == t.order.end() || seat >= res.size() || res[seat] != "w") return;
  const int level = ladder->Level();
  if (level != t.Challenge || level >= kLadderTop) {
    record("🪜 a win against level " + std::string(LevelTag(t.Challenge)) +
           " (this phone is level " + std::string(LevelTag(level)) + ": nothing new opens)");
    return;
  }
  ladder->SetLevel(level + 1);
  const std::string why = ladder->save();
  record("🪜 level " + std::string(LevelTag(level)) + " → " + std::string(LevelTag(level + 1)));
  if (!why.empty())
    record("🪜 the new level could not be kept on this phone (" + why +
           "): it holds until the program ends");
  say(std::nullopt, wire::Object{{"k", "lv"}, {"lv", level + 1}});
  note("level", std::to_string(level + 1));
  changed();
}

}  // namespace palimbrosa::games

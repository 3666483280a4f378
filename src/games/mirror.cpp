// The mirror's side of the hub: other hosts' announcements, closings, refusals and views folded
// into the tables known here and into this device's place, and the three readings the games
// screen takes from this device's view: whose turn it is, whether this device must act, and the
// games button. Each payload is believed only from the host of the table it names.
#include "games/mirror.h"

#include <algorithm>

#include "games/chess_position.h"
#include "games/hub.h"
#include "games/tables.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

constexpr int kMirrorMaxChallenge = 11;
constexpr int kMirrorMaxSeat = 5;
constexpr int64_t kMirrorMaxSkew = int64_t{1} << 53;

bool chessOver(const wire::Object& view) {
  return wire::Has(&view, "res");
}

}  // namespace

void Hub::onTable(const std::string& from, const wire::Object* t, int64_t now) {
  if (t == nullptr) return;
  const std::string id = clean(wire::OptString(t, "id", ""), kTableIdUnits);
  if (id.empty() || wire::OptString(t, "h", "") != from) return;
  const std::string game = wire::OptString(t, "gm", "");
  const int rv = wire::OptInt(t, "rv", 0);

  games::Table* known = tables.find(id);
  const bool created = known == nullptr;
  if (known != nullptr) {
    if (known->Host != from || known->Game != game || rv < known->Rev) return;
  } else {
    // A host is at one table at a time: its new table ends the old one here.
    for (const std::string& old : tables.snapshot()) {
      const games::Table* o = tables.find(old);
      if (o != nullptr && o->Host == from) onClosed(from, old, "new", now);
    }
    if (!Offers(game) || tables.size() >= kMirrorMaxTables) return;
    games::Table fresh = newTable(id, game);
    fresh.Host = from;
    fresh.HostName = clean(wire::OptString(t, "hn", ""), kNameUnits);
    tables.put(id, std::move(fresh));
    known = tables.find(id);
  }

  games::Table& m = *known;
  if (wire::Has(t, "hn")) m.HostName = clean(wire::OptString(t, "hn", ""), kNameUnits);
  m.Rev = rv;
  m.Status = std::clamp(wire::OptInt(t, "st", 0), 0, 2);
  m.Opts = cleanOpts(game, wire::OptObject(t, "o"));
  m.Challenge = std::clamp(wire::OptInt(t, "ch", 0), 0, kMirrorMaxChallenge);
  m.hostGoneSince = 0;
  const wire::List* seats = wire::OptArray(t, "s");
  for (size_t i = 0; i < m.Seats.size(); ++i) {
    const wire::Object* s =
        seats != nullptr && i < seats->size() ? (*seats)[i].ifObject() : nullptr;
    m.Seats[i] = s != nullptr ? clean(wire::OptString(s, "i", ""), kPlayerIdUnits) : "";
    m.Names[i] = s != nullptr ? clean(wire::OptString(s, "n", ""), kNameUnits) : "";
  }

  const bool seated = m.SeatOf(myID) >= 0;
  if (seated && myTable.empty() && !m.LeftHere) {
    myTable = id;
  } else if (!seated && myTable == id && m.MySeat == -2 && m.Status == 0) {
    // The host freed the seat asked for before a game started.
    myTable.clear();
  } else if (!seated && myTable == id && m.MySeat >= 0) {
    // The host took this device off the game's table.
    myTable.clear();
    forgetView(m);
    m.LeftHere = true;
  }
  if (created && m.Status == 0 && !m.Full() && !seated &&
      !tooSoon(tableSaid, from, now, kMirrorTableNotesMs, kMirrorTableNotes))
    note("table", id);
  changed();
}

void Hub::onClosed(const std::string& from, const std::string& tb, const std::string&, int64_t) {
  const games::Table* t = tables.find(tb);
  if (t == nullptr || t->Host != from) return;
  const std::string hostName = t->HostName;
  tables.remove(tb);
  if (myTable == tb) {
    myTable.clear();
    note("closed", hostName);
  }
  changed();
}

void Hub::onRefused(const std::string& from, const wire::Object& g, int64_t) {
  const games::Table* t = tables.find(clean(wire::OptString(&g, "tb", ""), kTableIdUnits));
  if (t == nullptr || t->Host != from) return;
  note("refused", clean(wire::OptString(&g, "why", ""), kTableIdUnits));
}

void Hub::onView(const std::string& from, const wire::Object& g, int64_t now) {
  const std::string tb = clean(wire::OptString(&g, "tb", ""), kTableIdUnits);
  const bool namesMe = wire::OptInt(&g, "me", -1) >= 0;
  games::Table* t = tables.find(tb);
  if (t == nullptr) {
    // A seat here at a table not known: the host's answer to a hello brings it again.
    if (active && namesMe && !tooSoon(standSaid, from, now, kMirrorAnswerMs, 1))
      sayTo(from, hi(false));
    return;
  }
  const int rv = wire::OptInt(&g, "rv", -1);
  const wire::Object* view = wire::OptObject(&g, "g");
  if (t->Host != from || rv < t->ViewRev || view == nullptr) return;

  if (t->LeftHere || (!myTable.empty() && myTable != tb)) {
    const games::Table* mine = Table(myTable);
    const bool busy = mine != nullptr && (hosts(*mine) || mine->SeatOf(myID) >= 0);
    if (namesMe && (t->LeftHere || busy)) {
      t->LeftHere = true;
      if (!tooSoon(standSaid, from, now, kMirrorAnswerMs, 1))
        sayTo(from, wire::Object{{"k", "stand"}, {"tb", tb}});
    }
    return;
  }

  std::string text = wire::Encode(g);
  if (myTable == tb && t->View && t->hasViewText && text == t->viewText) return;
  t->viewText = std::move(text);
  t->hasViewText = true;
  t->ViewRev = rv;
  t->View = *view;
  // A host's skew is a clock difference: anything past 2^53 ms is nonsense, and unbounded it
  // would overflow the shift taken from it.
  t->Sk = std::clamp<int64_t>(wire::OptInt64(&g, "sk", 0), -kMirrorMaxSkew, kMirrorMaxSkew);
  t->Status = std::clamp(wire::OptInt(&g, "ts", t->Status), 0, 2);
  t->MySeat = std::clamp(wire::OptInt(&g, "me", -1), -1, kMirrorMaxSeat);
  t->Players = viewIDs(wire::OptArray(&g, "p"));
  t->PlayerNames = viewNames(wire::OptArray(&g, "pn"), static_cast<int>(t->Players.size()));
  if (t->MySeat >= static_cast<int>(t->Players.size())) t->MySeat = -1;
  if (myTable.empty()) myTable = tb;
  changed();
}

int Hub::TurnSeat(const games::Table& t) const {
  if (!t.View) return -1;
  const wire::Object& v = *t.View;
  if (t.Game == "chess") {
    if (chessOver(v)) return -1;
    const std::optional<Pos> pos = PosFromFEN(wire::OptString(&v, "fen", ""));
    return pos ? pos->Side : -1;
  }
  if (t.Game == "poker") return wire::OptInt(&v, "toAct", -1);
  if (t.Game == "dominoes" || t.Game == "rummy") return wire::OptInt(&v, "turn", -1);
  return -1;
}

bool Hub::MyMove(const games::Table& t) const {
  if (!t.View || t.MySeat < 0 || t.Status != 1) return false;
  if (TurnSeat(t) == t.MySeat) return true;
  // An opponent's draw offer waits for this device's answer, whoever is to move.
  return t.Game == "chess" && !chessOver(*t.View) &&
         wire::OptInt(&*t.View, "draw", -1) == 1 - t.MySeat;
}

int Hub::Signal() const {
  if (!active) return 0;
  const games::Table* t = Table(myTable);
  if (t != nullptr && t->Status == 1 && t->MySeat >= 0) return MyMove(*t) ? 2 : 1;
  return inviteValid(net != nullptr ? net->Now() : 0) ? 3 : 0;
}

}  // namespace palimbrosa::games

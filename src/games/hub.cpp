/*
 * Keeps one device's picture of the games in its party and brings it in line when the party line
 * starts or stops, the roster changes or the clock moves. Players, roster and tables are separate
 * maps tied together by device id, and whether this device is a table's host decides if it acts on
 * the table or just tracks it. Outgoing messages pass through say, which sends only while the hub
 * is active, so the order around that flag matters in Start and Stop. The game clock and the rate
 * memo stand apart and work on what they are given.
 */
#include "games/hub.h"

#include <algorithm>
#include <limits>

#include "games/ladder.h"
#include "games/roster.h"

namespace palimbrosa::games {
namespace {

// A memo's slot that holds no time yet.
constexpr int64_t kHubMemoEmpty = std::numeric_limits<int64_t>::min();
// A rate memo never follows more senders than this; a crowd of new ones starts it afresh.
constexpr size_t kHubMemoKeys = 64;
// The party clock must move at least this far at once before the game clock absorbs the move.
constexpr int64_t kHubJumpMs = 1500;

// Offered lists the games in this order. A game added here also needs its seats in MaxSeats, or
// Known rejects it.
constexpr std::string_view kHubGames[] = {"chess", "poker", "dominoes", "rummy"};

}  // namespace

int MaxSeats(std::string_view game) {
  if (game == "chess") return 2;
  if (game == "poker") return 5;
  if (game == "dominoes" || game == "rummy") return 4;
  return 0;
}

int Table::SeatOf(std::string_view id) const {
  // Free seats hold "", so without this check an empty id would be found in the first free seat.
  if (id.empty()) return -1;
  auto it = std::find(Seats.begin(), Seats.end(), id);
  return it == Seats.end() ? -1 : static_cast<int>(it - Seats.begin());
}

int Table::Seated() const {
  return static_cast<int>(
      std::count_if(Seats.begin(), Seats.end(), [](const std::string& s) { return !s.empty(); }));
}

bool Table::hasWatcher(std::string_view id) const {
  return std::find(watchers.begin(), watchers.end(), id) != watchers.end();
}

void Table::removeWatcher(std::string_view id) {
  std::erase(watchers, id);
}

Table newTable(std::string id, std::string game) {
  Table t;
  // The count is taken before game is moved into the table, after which the string can no longer
  // be relied on.
  const size_t seats = static_cast<size_t>(MaxSeats(game));
  t.ID = std::move(id);
  t.Game = std::move(game);
  t.Seats.assign(seats, "");
  t.Names.assign(seats, "");
  return t;
}

// Cancels large moves of the offset by shifting the skew the other way. If the offset goes from
// 100 to 5100, the jump of 5000 takes the skew from 0 to -5000, and the result still runs on from
// local + 100. Moves under 1500 ms either way pass straight into the result.
int64_t Time::Now(int64_t local, int64_t offset, bool absorb) {
  const bool looked = c_.looked;
  const int64_t before = c_.seen;
  // The offset is remembered even when absorb is false, so a jump let through once is not absorbed
  // by a later call. The first reading has nothing to compare with and counts as no jump.
  c_.seen = offset;
  c_.looked = true;
  int64_t jump = looked ? offset - before : 0;
  if (jump > -kHubJumpMs && jump < kHubJumpMs) jump = 0;
  if (jump != 0 && absorb) {
    c_.skew -= jump;
    owed_ += jump;
  }
  return local + offset + c_.skew;
}

// Allows count events per window for each key. With a count of 3, a window of 10000 and times
// 1000, 4000 and 9000, a call at 10500 is refused, while one at 11000 is allowed and replaces the
// 1000. Refused calls are not recorded, so asking again does not lengthen the wait.
bool tooSoon(memo& m, const std::string& key, int64_t now, int64_t window, int count) {
  auto it = m.find(key);
  if (it == m.end()) {
    if (m.size() >= kHubMemoKeys) m.clear();
    it = m.emplace(key, std::vector<int64_t>{}).first;
  }
  std::vector<int64_t>& times = it->second;
  // A new key, or a changed count, starts with empty slots, and the limit applies only once all
  // are filled.
  if (times.size() != static_cast<size_t>(count)) times.assign(count, kHubMemoEmpty);
  const bool full =
      std::none_of(times.begin(), times.end(), [](int64_t t) { return t == kHubMemoEmpty; });
  // Times out of order or later than now mean the clock went back; the call is then allowed rather
  // than blocked until the clock catches up.
  if (full && count > 0 && std::is_sorted(times.begin(), times.end()) && times.back() <= now &&
      now - times.front() < window)
    return true;
  if (count > 0) {
    times.erase(times.begin());
    times.push_back(now);
  }
  return false;
}

// The parameter rng is empty once moved from, so tableNo has to be given the member through
// this->rng, which is declared, and so set, before it.
Hub::Hub(std::string myID, std::string_view myName, std::unique_ptr<Rand> rng, bool everyGame)
    : myID(std::move(myID)),
      myName(clean(myName, kNameUnits)),
      rng(std::move(rng)),
      tableNo(*this->rng),
      everyGame(everyGame) {}

std::unique_ptr<Hub> NewHub(std::string myID, std::string_view myName, std::unique_ptr<Rand> rng,
                            bool everyGame) {
  return std::make_unique<Hub>(std::move(myID), myName, std::move(rng), everyGame);
}

void Hub::Attach(Net* n, UI* u) {
  net = n;
  ui = u;
}

// A message is dropped silently without an outlet or while inactive; nothing is queued for later.
void Hub::say(const std::optional<std::vector<std::string>>& to, const wire::Object& g) {
  if (net != nullptr && active) net->Send(to, g);
}

void Hub::note(const std::string& code, const std::string& arg) {
  if (ui != nullptr) ui->OnGameNote(code, arg);
}

void Hub::record(const std::string& text) {
  if (ui != nullptr) ui->OnRecord(text);
}

void Hub::changed() {
  if (ui != nullptr) ui->OnGamesChanged();
}

// Sets active before anything is said, since say would otherwise drop the greeting. Tables known
// from before are kept, and those hosted here are announced again to everyone.
void Hub::Start(bool carried) {
  const bool was = active;
  active = carried;
  players.put(myID, myName);
  const std::string known = std::to_string(tables.size());
  if (!carried) {
    record(
        "🎲 games off in this party: its host does not carry game messages (the host needs "
        "Palimbrosa 7)");
    if (was) changed();
    return;
  }
  // The scoreboard is wanted afresh on each start, and any partly received one is forgotten.
  boardWanted = true;
  boardFrom.clear();
  boardPieces = 0;
  say(std::nullopt, hi(false));
  for (const std::string& id : tables.snapshot()) {
    const games::Table* t = tables.find(id);
    if (t != nullptr && hosts(*t)) announce(*t, std::nullopt);
  }
  record(was ? "🎲 games back on a new line (" + known + " table(s) known)"
             : "🎲 games on (" + known + " table(s) known)");
  changed();
}

// The closing messages go out while the hub is still active, and decisions in flight are stopped
// while their tables still exist; clearing either first would lose them. The name, the ladder and
// the outlets stay for the next party.
void Hub::Stop() {
  if (active) {
    for (const std::string& id : tables.snapshot()) {
      const games::Table* t = tables.find(id);
      if (t != nullptr && hosts(*t))
        say(std::nullopt, wire::Object{{"k", "x"}, {"tb", id}, {"why", "left"}});
    }
  }
  active = false;
  for (const std::string& id : tables.snapshot()) {
    games::Table* t = tables.find(id);
    if (t != nullptr) stopThinking(*t);
  }
  tables.clear();
  players.clear();
  roster.clear();
  levels.clear();
  myTable.clear();
  scores.clear();
  boardWanted = false;
  boardFrom.clear();
  boardPieces = 0;
  forgetInvite();
  invSaidTable.clear();
  invSaidAt = 0;
  skew = 0;
  hiAnswered.clear();
  hiHeard.clear();
  boardSent.clear();
  tableSaid.clear();
  standSaid.clear();
  changed();
}

void Hub::Rename(std::string_view name) {
  myName = clean(name, kNameUnits);
  players.put(myID, myName);
}

// Rebuilds the roster first, because every later step compares against it. Players who left are
// dropped with their levels, but a newcomer is not made a player here, as being in the party does
// not mean playing games.
void Hub::OnRoster(const std::vector<std::string>& ids, const std::vector<std::string>& names,
                   int64_t now) {
  roster.clear();
  for (size_t i = 0; i < ids.size(); ++i)
    roster.put(ids[i], i < names.size() ? names[i] : std::string());
  // Runs over a snapshot because players are removed along the way. This device stays a player
  // even if the roster omits it.
  for (const std::string& id : players.snapshot()) {
    if (id == myID || roster.has(id)) continue;
    players.remove(id);
    levels.remove(id);
  }
  for (const std::string& id : roster.snapshot()) {
    if (id != myID && players.has(id)) players.put(id, clean(roster.get(id), kNameUnits));
  }
  for (const std::string& id : tables.snapshot()) {
    games::Table* t = tables.find(id);
    if (t == nullptr) continue;
    if (hosts(*t)) {
      hostRosterCheck(*t, now);
    } else if (!roster.has(t->Host)) {
      // Only the first roster without the host sets the time, so later updates do not restart the
      // wait; the host's return clears it.
      if (t->hostGoneSince == 0) t->hostGoneSince = now;
    } else {
      t->hostGoneSince = 0;
    }
  }
  changed();
}

// The skew is stored even while inactive. Running games hosted here send their views again, since
// mirrors work out their time shift from the skew a view carries.
void Hub::ClockSkew(int64_t s, int64_t now) {
  skew = s;
  if (active) {
    for (const std::string& id : tables.snapshot()) {
      games::Table* t = tables.find(id);
      if (t == nullptr || !hosts(*t) || !t->rules) continue;
      record("🎲 " + id + ": the party's clock moved — the game's time runs on (skew " +
             std::to_string(s) + " ms)");
      sendViews(*t, now);
    }
  }
  if (HasTables()) changed();
}

bool Hub::WantsTick() const {
  if (!active) return false;
  for (const std::string& id : tables.snapshot()) {
    const games::Table* t = tables.find(id);
    if (t == nullptr) continue;
    if (hosts(*t)) {
      if (t->Status == 1) return true;
      // A finished game still needs ticks while repeats of its end views are owed.
      if (t->Status == 2 && t->rules && t->endViews > 0) return true;
    } else if (t->hostGoneSince > 0) {
      return true;
    }
  }
  return false;
}

// This device's level comes from its ladder and a known bot's from the bot itself; other ids get
// what was heard from them.
int Hub::LevelOf(std::string_view id) const {
  if (id.empty()) return 0;
  if (id == myID) return MyLevel();
  if (IsBot(id)) {
    if (const Bot* bot = BotById(id)) return bot->Level;
  }
  return levels.get(id);
}

// Lets in a device whose request arrived before its greeting, as long as the roster has it. An id
// in neither map is turned away.
bool Hub::knowPlayer(const std::string& id) {
  if (id == myID || players.has(id)) return true;
  if (!roster.has(id)) return false;
  players.put(id, clean(roster.get(id), kNameUnits));
  record("🎲 " + id + " asked for a table before its hello reached this phone: taken as a player");
  return true;
}

int Hub::MyLevel() const {
  return ladder ? ladder->Level() : 1;
}

const games::Table* Hub::Table(std::string_view id) const {
  if (id.empty()) return nullptr;
  return tables.find(id);
}

std::vector<const games::Table*> Hub::Tables() const {
  std::vector<const games::Table*> all;
  for (const std::string& id : tables.snapshot())
    if (const games::Table* t = tables.find(id)) all.push_back(t);
  return all;
}

std::pair<std::vector<std::string>, std::map<std::string, std::string>> Hub::Players() const {
  std::pair<std::vector<std::string>, std::map<std::string, std::string>> all;
  all.first = players.snapshot();
  for (const std::string& id : all.first)
    all.second[id] = players.get(id);
  return all;
}

// Poker is offered only when the hub was made with everyGame; the other known games always are.
bool Hub::Offers(std::string_view game) const {
  return Known(game) && (game != "poker" || everyGame);
}

std::vector<std::string> Hub::Offered() const {
  std::vector<std::string> offered;
  for (std::string_view g : kHubGames)
    if (Offers(g)) offered.emplace_back(g);
  return offered;
}

// Both devices add their own skew to the same party time, so the difference is the shift. A host
// at -5000 seen from a device at 0 gives -5000: its game time is 5 s behind.
int64_t Hub::ShiftOf(const games::Table& t) const {
  return hosts(t) ? 0 : t.Sk - skew;
}

}  // namespace palimbrosa::games

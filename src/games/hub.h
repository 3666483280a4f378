// The game hub: one per device. There is no game server; every device's hub knows which devices
// play games (the players), who is in the party now (the roster), every table any hub announced,
// the one table this device sits at, watches or hosts, and the ladder levels heard from others.
// A table is hosted, and judged by its rule book, on the device that opened it; the other hubs
// mirror it from the host's announcements. Hubs speak only through game messages (messages.cpp)
// carried over the party line.
//
// Thread: the App's games task only. The hub has no locks: every call into it (page commands,
// game messages, roster updates, renames, clock skews, ticks, the bots' results coming back) runs
// on that task, which also calls the outlets. Thinker::Think is the one way work leaves it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "games/omap.h"
#include "games/rand.h"
#include "games/rules.h"
#include "games/scores.h"
#include "games/tableids.h"
#include "games/text.h"
#include "games/thinking.h"
#include "wire/value.h"

namespace palimbrosa::games {

class Ladder;

// Seats of a game: 2 for chess, 5 for poker, 4 for dominoes and rummy, 0 for anything else.
int MaxSeats(std::string_view game);
inline bool Known(std::string_view game) {
  return MaxSeats(game) > 0;
}
// A seat or player id of a bot.
inline bool IsBot(std::string_view id) {
  return IsBotId(id);
}

// One known table. A mirrored table uses only the fields above "the host's own"; the rest belong
// to the hub that hosts it.
struct Table {
  std::string ID;
  std::string Game;
  std::string Host;
  std::string HostName;
  std::vector<std::string> Seats;  // "" a free seat; a bot's id begins with "~"
  std::vector<std::string> Names;
  int Status = 0;  // 0 open, 1 in play, 2 over
  wire::Object Opts;
  int Rev = 0;
  std::optional<wire::Object> View;  // this device's last view of the game
  int ViewRev = -1;
  int MySeat = -2;  // -2 not at the table, -1 watching, 0..5 this device's seat in game order
  bool LeftHere = false;
  std::vector<std::string> Players;
  std::vector<std::string> PlayerNames;
  int64_t Sk = 0;  // the host's skew as this device's last view carried it
  std::string viewText;
  bool hasViewText = false;
  int Challenge = 0;          // ladder challenge level 1..11; 0 none
  int64_t hostGoneSince = 0;  // mirror: game time the host went missing from the roster

  // ---- the host's own ----
  std::unique_ptr<Rules> rules;  // none before the first game
  int stateRev = 0;
  std::vector<std::string> order;  // the current game's players by rule-book seat
  std::vector<int64_t> goneSince;
  std::vector<bool> abandoned;
  std::set<std::string> stood;
  std::vector<std::string> watchers;  // at most 8
  std::string outcome;
  int gameNo = 0;
  int64_t botAt = 0;
  int botRev = -1;
  bool botBusy = false;
  int scoredRev = -1;
  int64_t viewsAt = 0;
  int endViews = 0;
  // The finished game's score event as sent; it goes again with the end's repeated views.
  std::optional<wire::Object> endScore;
  int64_t DanceUntil = 0;
  // The decision in flight: its ticket (0 none) and the flag that tells it to stop thinking.
  int botTicket = 0;
  StopFlag botStop;

  // The index of the id among the seats; -1 when absent, and always for "".
  int SeatOf(std::string_view id) const;
  int Seated() const;
  bool Full() const { return Seated() == static_cast<int>(Seats.size()); }
  int Watchers() const { return static_cast<int>(watchers.size()); }
  bool hasWatcher(std::string_view id) const;
  void removeWatcher(std::string_view id);
};

// A table with MaxSeats(game) free seats and nothing else set.
Table newTable(std::string id, std::string game);

// The game clock's memory of the party clock: the skew it keeps and the last offset it read.
struct Clock {
  int64_t skew = 0;
  int64_t seen = 0;
  bool looked = false;
};

// Game time: party time plus this device's skew, which absorbs jumps of the party clock of
// 1500 ms or more so that deadlines on the game clock do not leap.
class Time {
 public:
  // local: this device's monotonic ms; offset: the party clock over it (0 on the host).
  int64_t Now(int64_t local, int64_t offset, bool absorb);
  void Reset() { *this = Time{}; }
  int64_t Owed() const { return owed_; }
  int64_t Skew() const { return c_.skew; }
  int64_t TakeOwed() { return std::exchange(owed_, 0); }

 private:
  Clock c_;
  int64_t owed_ = 0;  // jumps absorbed and not yet reported
};

// The hub's outlets, set by the App.
class Net {
 public:
  virtual ~Net() = default;
  virtual int64_t Now() = 0;
  // to: the device ids; none for every party member.
  virtual void Send(const std::optional<std::vector<std::string>>& to, const wire::Object& g) = 0;
};
class UI {
 public:
  virtual ~UI() = default;
  virtual void OnGameNote(const std::string& code, const std::string& arg) = 0;
  virtual void OnGamesChanged() = 0;
  virtual void OnInvite(const std::string& table, const std::string& by,
                        const std::string& game) = 0;
  virtual void OnRecord(const std::string& text) = 0;
};
class Thinker {
 public:
  virtual ~Thinker() = default;
  // Runs f away from the games task.
  virtual void Think(std::function<void()> f) = 0;
  // Runs f on the games task again.
  virtual void Back(std::function<void()> f) = 0;
  // The stop flag of the work about to be given to Think, for whoever must stop it from outside
  // the games task (the App's stop). Nothing by default.
  virtual void Stoppable(const StopFlag&) {}
};

// A rate memo: per key, the last few times something was allowed.
using memo = std::map<std::string, std::vector<int64_t>, std::less<>>;
// True (and nothing recorded) when the key's last count times are all set, in order, none later
// than now, and the oldest less than window ago. Otherwise now is recorded in place of the oldest
// and the answer is false. A new key arriving while the memo holds 64 keys empties it first.
bool tooSoon(memo& m, const std::string& key, int64_t now, int64_t window, int count);

class Hub {
 public:
  // Inactive, with nothing known.
  Hub(std::string myID, std::string_view myName, std::unique_ptr<Rand> rng, bool everyGame);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Outlets: each must outlive the hub or be replaced first; nullptr for none.
  void Attach(Net* net, UI* ui);
  void SetThinker(Thinker* t) { thinker = t; }
  // The clock the bots' searches read; steady_clock when null. Tests set a counting one.
  void SetThinkClock(ThinkClock* c) { thinkClock = c; }
  void SetLadder(std::shared_ptr<Ladder> l) { ladder = std::move(l); }

  // The party now carries game lines (carried), or turned out not to.
  void Start(bool carried);
  // Leaving the party: tables hosted here are closed to everyone and the party is forgotten.
  void Stop();
  void Rename(std::string_view name);
  // The party's members in order, this device among them; names[i] goes with ids[i].
  void OnRoster(const std::vector<std::string>& ids, const std::vector<std::string>& names,
                int64_t now);
  // This device's game-time skew changed.
  void ClockSkew(int64_t skew, int64_t now);
  // A tick would do something: a table hosted here in play or owing end views, or a mirror
  // whose host is missing.
  bool WantsTick() const;
  // The 500 ms tick of the tables.
  void Tick(int64_t now);
  // A new song started in the party.
  void SongStarted(int64_t now);
  // A bot's decision (none: it had nothing) coming back from the bots' task. A ticket that is no
  // longer the table's belongs to a decision the table stopped waiting for.
  void BotDone(const std::string& table, int rev, int seat,
               const std::optional<wire::Object>& action, int ticket);
  // One game payload from another device (messages.cpp).
  void OnMessage(const std::string& from, const wire::Object& g, int64_t now);

  // ---- a person's commands (tables.cpp): each does nothing when its conditions fail ----
  // Opens a table of the game here with this device in seat 0; the id, or "" when not opened.
  std::string OpenTable(const std::string& game, const wire::Object* opts);
  // Opens a table, seats the team's bots and starts the game when it can.
  std::string OpenWithTeam(const std::string& game, const wire::Object* opts, int64_t now);
  bool AddBot(const std::string& table);
  bool RemoveBot(const std::string& table, int seat);
  // seat -1: any free seat.
  void Sit(const std::string& table, int seat, int64_t now);
  void Leave(const std::string& table, int64_t now);
  void Watch(const std::string& table);
  void Act(const std::string& table, const wire::Object& action, int64_t now);
  bool StartGame(const std::string& table, int64_t now);
  bool Again(const std::string& table, int64_t now);
  void CloseTable(const std::string& table, int64_t now);

  // ---- invitations and ladder challenges (invites.cpp) ----
  // The host invites a player to a table open here.
  void Invite(const std::string& table, const std::string& member);
  // The pending invitation's table while it is still valid; once it is not, it is forgotten and
  // this, InvitedBy and InvitedGame give "".
  std::string Invitation();
  // The person puts the pending invitation aside.
  void DeclineInvite();
  // This device may take a challenge of that level: 1..10 at that ladder level or above, 11
  // (ZEBO) above 10.
  bool Unlocked(int level) const;
  // Opens a table here with the bot of that level seated and starts it; the id, or "".
  std::string Challenge(const std::string& game, const wire::Object* opts, int level, int64_t now);

  // ---- this device's view of a table (mirror.cpp) ----
  // The game seat the view waits for; -1 none.
  int TurnSeat(const games::Table& t) const;
  // This device holds a game seat there and must act: its turn, or the opponent's draw offer.
  bool MyMove(const games::Table& t) const;
  // The games button: 0 nothing, 1 seated at a game in play, 2 this device's move, 3 an
  // invitation waits.
  int Signal() const;

  int LevelOf(std::string_view id) const;
  // Before a device is seated or watches: this device and the players are known; a roster member
  // becomes a player on the spot.
  bool knowPlayer(const std::string& id);

  // ---- what the App reads ----
  bool Active() const { return active; }
  const std::string& MyID() const { return myID; }
  const std::string& MyName() const { return myName; }
  const std::string& MyTable() const { return myTable; }
  int MyLevel() const;
  bool HasTables() const { return tables.size() > 0; }
  // nullptr for "" or an unknown id.
  const games::Table* Table(std::string_view id) const;
  std::vector<const games::Table*> Tables() const;
  // Every player, this device included: the ids in order and their names.
  std::pair<std::vector<std::string>, std::map<std::string, std::string>> Players() const;
  bool Offers(std::string_view game) const;
  // The offered games in the order chess, poker, dominoes, rummy.
  std::vector<std::string> Offered() const;
  const std::string& InvitedBy() const { return invTable.empty() ? invTable : invBy; }
  const std::string& InvitedGame() const { return invTable.empty() ? invTable : invGame; }
  const games::Scores& Scores() const { return scores; }
  // How far a table's host's game time runs ahead of this device's.
  int64_t ShiftOf(const games::Table& t) const;
  int64_t Skew() const { return skew; }

  // {"k":"hi","gv":1,"nm":…,"sb":1,"lv":…} and, for an answer, "r":1.
  wire::Object hi(bool answer) const;

 private:
  friend struct HubProbe;  // tests reach the fields through it

  // ---- outlets, each skipped when not set ----
  void say(const std::optional<std::vector<std::string>>& to, const wire::Object& g);
  void sayTo(const std::string& id, const wire::Object& g) { say(std::vector{id}, g); }
  void note(const std::string& code, const std::string& arg);
  void record(const std::string& text);
  void changed();

  bool hosts(const games::Table& t) const { return t.Host == myID; }
  // A table hosted here, or nullptr.
  games::Table* hosted(const std::string& id);

  // ---- tables opened here (tables.cpp) ----
  games::Table* openHere(const std::string& game, const wire::Object* opts);
  bool seatBot(games::Table& t);
  void newGame(games::Table& t, std::vector<std::string> order, std::unique_ptr<Rules> rules);
  // {"k":"tb","t":tableJSON} to the devices named, everyone without a list.
  void announce(const games::Table& t, const std::optional<std::vector<std::string>>& to);
  wire::Object tableJSON(const games::Table& t) const;

  // ---- the game messages (messages.cpp) ----
  void dispatch(const std::string& from, const std::string& kind, const wire::Object& g,
                int64_t now);
  void onHi(const std::string& from, const wire::Object& g, int64_t now);
  void onLevel(const std::string& from, const wire::Object& g);
  void hostAct(const std::string& from, const std::string& tb, const wire::Object* a, int rv,
               int64_t now);
  void onView(const std::string& from, const wire::Object& g, int64_t now);
  void onClosed(const std::string& from, const std::string& tb, const std::string& why,
                int64_t now);
  void onTable(const std::string& from, const wire::Object* t, int64_t now);
  void onRefused(const std::string& from, const wire::Object& g, int64_t now);
  void onInvited(const std::string& from, const std::string& tb, int64_t now);
  void hostSit(const std::string& from, const std::string& tb, int seat, int64_t now);
  void hostStand(const std::string& from, const std::string& tb, int64_t now);
  void hostWatch(const std::string& from, const std::string& tb, bool on, int64_t now);

  // ---- invitations (invites.cpp) ----
  // Whether the pending invitation still stands at that game time.
  bool inviteValid(int64_t now) const;
  void forgetInvite();

  // ---- the scoreboard and the ladder (scoring.cpp) ----
  // One result ("w", "l" or "d") per game seat of a game its rule book ended; none when the
  // result names no winner or draw.
  std::optional<std::vector<std::string>> results(const games::Table& t) const;
  void scored(const wire::Object& event);
  void onScore(const std::string& from, const wire::Object* e, int64_t now);
  void sendBoard(const std::string& asker, int64_t now);
  void onBoard(const std::string& from, const wire::Object& g, int64_t now);
  void ladderCheck(const games::Table& t, const std::vector<std::string>& results);

  // ---- the table host (tablehost.cpp) ----
  // The rule book's Act; a failure thrown inside it is the refusal "bad".
  std::string safeAct(games::Table& t, int seat, const wire::Object& a, int64_t now);
  // The refusal to one asker: a "no" message, or the page's note for this device's own person.
  void refuse(const games::Table& t, const std::string& asker, const std::string& why);
  void afterChange(games::Table& t, int64_t now);
  // Sends every seated person and the watchers their views.
  void sendViews(games::Table& t, int64_t now);
  // Sends the device its view of the table; for this device's own id the view is kept.
  void sendView(games::Table& t, const std::string& id);
  wire::Object viewMsg(const games::Table& t, int seat, int64_t now) const;
  std::vector<std::string> playerNames(const games::Table& t) const;
  std::string nameOf(const std::string& id) const;
  // The roster changed: who of the table's players and watchers is gone.
  void hostRosterCheck(games::Table& t, int64_t now);
  // ---- the bots at a table (table_bots.cpp) ----
  // The tick's turn of the table's bots: plans the pause of the bot to act, then starts it.
  void teamTurn(games::Table& t, int64_t now);
  // The game seat of the bot the table waits for; -1 none.
  int botToAct(const games::Table& t) const;
  // Whether a person still in the game waits for it to go on.
  bool personWaits(const games::Table& t, const wire::Object& view) const;
  void botPlay(games::Table& t, int seat, int64_t now);
  // A plain move for a bot whose decision was refused.
  void fallback(games::Table& t, int seat, int64_t now);
  // The table no longer wants the decision in flight: it stops thinking and is dropped on return.
  static void stopThinking(games::Table& t);
  // A game at a table hosted here has just ended: scored, told to everyone, and on a challenge
  // table checked for the ladder.
  void scoreGame(games::Table& t, int64_t now);
  // The mirror's side of the tick: tables whose host has been gone 45 s are dropped.
  void dropGoneMirrors(int64_t now);
  // Drops this device's place at the table: no view, no seat of its game.
  static void forgetView(games::Table& t);

  const std::string myID;
  std::string myName;
  std::unique_ptr<Rand> rng;
  Net* net = nullptr;
  UI* ui = nullptr;
  bool active = false;
  omap<std::string> players;
  omap<std::string> roster;
  omap<games::Table> tables;
  std::string myTable;
  TableIds tableNo;
  bool boardWanted = false;
  std::string boardFrom;
  int boardPieces = 0;
  Thinker* thinker = nullptr;
  std::shared_ptr<Ladder> ladder;
  games::Scores scores;
  omap<int> levels;
  std::string invTable, invBy, invGame;
  int64_t invAt = 0;
  std::string invSaidTable;
  int64_t invSaidAt = 0;
  memo hiAnswered, hiHeard, boardSent, tableSaid, standSaid;
  const bool everyGame;
  int64_t skew = 0;
  std::optional<int64_t> notUnderstoodAt;  // none before the first such record
  ThinkClock* thinkClock = nullptr;
  int lastTicket = 0;
};

// What ZEBO is shown of a game for that many seats: the hidden cards or tiles of every seat and
// what is still to be dealt or drawn, in drawing order. None for chess, where nothing is hidden.
std::optional<wire::Object> godView(const Rules& rules, int seats);

// A new hub; the random source draws table ids, bot picks, colours and shuffles.
std::unique_ptr<Hub> NewHub(std::string myID, std::string_view myName, std::unique_ptr<Rand> rng,
                            bool everyGame);

}  // namespace palimbrosa::games

// Invitations and ladder challenges. A table's host invites a player; the invited hub keeps one
// pending invitation and shows it to its person at most once per 4 s, and the same table's at
// most once per 20 s. A challenge opens a table here at which one bot of the chosen level sits
// down against this device, and the game starts at once.
#include <algorithm>

#include "games/hub.h"
#include "games/roster.h"

namespace palimbrosa::games {
namespace {

// A pending invitation is good this long after it arrived.
constexpr int64_t kInviteValidMs = 120000;
// The person is shown one invitation in this long, and the same table's in the longer one.
constexpr int64_t kInviteShowMs = 4000;
constexpr int64_t kInviteSameTableMs = 20000;
constexpr int kInviteZeboLevel = 11;

// A free seat, or one a person may take from a bot.
bool takesAPlayer(const Table& t) {
  return std::any_of(t.Seats.begin(), t.Seats.end(),
                     [](const std::string& s) { return s.empty() || IsBot(s); });
}

}  // namespace

void Hub::Invite(const std::string& table, const std::string& member) {
  const games::Table* t = hosted(table);
  if (t == nullptr || t->Status != 0 || member == myID || !players.has(member)) return;
  sayTo(member, wire::Object{{"k", "inv"}, {"tb", table}});
}

void Hub::onInvited(const std::string& from, const std::string& tb, int64_t now) {
  const games::Table* t = tables.find(tb);
  if (t == nullptr || t->Host != from || t->Status != 0 || t->SeatOf(myID) >= 0) return;
  if (net != nullptr) now = net->Now();
  const int64_t since = now - invSaidAt;
  const bool recent = !invSaidTable.empty() && since >= 0 &&
                      (since < kInviteShowMs || (invSaidTable == tb && since < kInviteSameTableMs));
  if (recent && tb != invTable && !Invitation().empty()) return;
  const bool otherTable = tb != invTable;
  invTable = tb;
  invBy = t->HostName;
  invGame = t->Game;
  invAt = now;
  if (!recent) {
    invSaidTable = tb;
    invSaidAt = now;
    if (ui != nullptr) ui->OnInvite(tb, invBy, invGame);
    changed();
  } else if (otherTable) {
    changed();
  }
}

bool Hub::inviteValid(int64_t now) const {
  if (invTable.empty() || !myTable.empty()) return false;
  const games::Table* t = tables.find(invTable);
  // One that arrived at game time 0 or before lapses as any other: none stands for ever.
  return t != nullptr && t->Status == 0 && takesAPlayer(*t) && t->SeatOf(myID) < 0 &&
         now - invAt <= kInviteValidMs;
}

std::string Hub::Invitation() {
  if (inviteValid(net != nullptr ? net->Now() : 0)) return invTable;
  forgetInvite();
  return "";
}

void Hub::forgetInvite() {
  invTable.clear();
  invBy.clear();
  invGame.clear();
  invAt = 0;
}

void Hub::DeclineInvite() {
  if (invTable.empty()) return;
  record("🎲 the invitation to " + invTable + " was put aside");
  forgetInvite();
  changed();
}

bool Hub::Unlocked(int level) const {
  if (level <= 10) return MyLevel() >= level;
  return level == kInviteZeboLevel && MyLevel() > 10;
}

std::string Hub::Challenge(const std::string& game, const wire::Object* opts, int level,
                           int64_t now) {
  const Bot* bot = BotAtLevel(level);
  if (bot == nullptr || !Unlocked(level)) return "";
  games::Table* t = openHere(game, opts);
  if (t == nullptr) return "";
  const std::string id = t->ID;
  auto free = std::find(t->Seats.begin(), t->Seats.end(), std::string());
  *free = std::string(bot->ID);
  t->Names[static_cast<size_t>(free - t->Seats.begin())] = bot->Label();
  t->Challenge = level;
  record("🪜 " + id + ": a challenge — " + game + " against " + std::string(bot->Name) +
         " (level " + std::string(LevelTag(level)) + ")");
  if (!StartGame(id, now)) {
    announce(*t, std::nullopt);
    changed();
  }
  if (bot->Zebo()) note("zebo", id);
  return id;
}

}  // namespace palimbrosa::games

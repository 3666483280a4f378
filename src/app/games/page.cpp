// The page's games commands: {m:"games", do, …} read on the page's pump and posted to the games
// task as one call of the hub. The page decides nothing; it learns the outcome from the next
// picture, or from a "refused" note.
#include <optional>
#include <string>

#include "app/app.h"
#include "app/games/games.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {
namespace {

// A command as the page sent it: each value read with the forgiving readers, unreadable ones
// taken as absent.
struct gamesCmd {
  std::string what, id, game, member;
  std::optional<wire::Object> opts, a;
  int seat = -1;
  int level = 0;
};

std::string gamesText(const wire::Object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return "";
  return wire::toString(it->second).value_or("");
}

int gamesInt(const wire::Object& m, std::string_view key, int def) {
  auto it = m.find(key);
  if (it == m.end()) return def;
  return wire::toInt(it->second).value_or(def);
}

std::optional<wire::Object> gamesObject(const wire::Object& m, std::string_view key) {
  const wire::Object* o = wire::OptObject(&m, key);
  return o != nullptr ? std::optional<wire::Object>(*o) : std::nullopt;
}

// The commands a step runs; any other "do" posts nothing.
bool gamesKnown(const std::string& what) {
  for (const char* known :
       {"act", "sit", "look", "open", "team", "leave", "start", "watch", "again", "close", "addBot",
        "removeBot", "invite", "decline", "challenge"})
    if (what == known) return true;
  return false;
}

}  // namespace

void AppCalls::gamesPage(const wire::Object& m) {
  self().games().gamesPage(m);
}

void Games::gamesPage(const wire::Object& m) {
  gamesCmd c;
  c.what = gamesText(m, "do");
  if (!gamesKnown(c.what)) return;
  c.id = wire::Text(gamesText(m, "id"), games::kTableIdUnits);
  c.game = gamesText(m, "game");
  c.opts = gamesObject(m, "opts");
  c.a = gamesObject(m, "a");
  c.member = wire::Text(gamesText(m, "member"), games::kPlayerIdUnits);
  c.seat = gamesInt(m, "seat", -1);
  c.level = gamesInt(m, "level", 0);
  // A full queue drops the command: the page's next tap asks again.
  post([this, c = std::move(c)] {
    games::Hub* hub = gm.hub.get();
    if (hub == nullptr) return;
    const int64_t t = now();
    const wire::Object* opts = c.opts ? &*c.opts : nullptr;
    if (c.what == "act") {
      if (c.a) hub->Act(c.id, *c.a, t);
    } else if (c.what == "sit") {
      hub->Sit(c.id, c.seat, t);
    } else if (c.what == "open") {
      hub->OpenTable(c.game, opts);
    } else if (c.what == "team") {
      hub->OpenWithTeam(c.game, opts, t);
    } else if (c.what == "leave") {
      hub->Leave(c.id, t);
    } else if (c.what == "start") {
      hub->StartGame(c.id, t);
    } else if (c.what == "watch") {
      hub->Watch(c.id);
    } else if (c.what == "again") {
      hub->Again(c.id, t);
    } else if (c.what == "close") {
      hub->CloseTable(c.id, t);
    } else if (c.what == "addBot") {
      hub->AddBot(c.id);
    } else if (c.what == "removeBot") {
      hub->RemoveBot(c.id, c.seat);
    } else if (c.what == "invite") {
      hub->Invite(c.id, c.member);
    } else if (c.what == "decline") {
      hub->DeclineInvite();
    } else if (c.what == "challenge") {
      hub->Challenge(c.game, opts, c.level, t);
    }
    changed();
  });
}

}  // namespace palimbrosa::app

// The game messages between hubs: who is believed, the hello that makes a device a player, the
// ladder level a player announces, and the entry of every other kind, whose handling lives with
// the tables. The sender is always the id the party line gave with the payload, never a field of
// the payload itself.
#include <algorithm>
#include <exception>

#include "games/hub.h"
#include "jrt/text.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

// A sender id longer than this, in bytes or in UTF-16 units, is no device's.
constexpr size_t kMsgFromBytes = 256;
constexpr int kMsgFromUnits = 64;
// Hellos wanting an answer, and answers to ours, per sender.
constexpr int64_t kMsgHiWindowMs = 10000;
constexpr int kMsgHiCount = 4;
// A payload that could not be handled is written down once in this long.
constexpr int64_t kMsgNotUnderstoodMs = 10000;
constexpr int kMsgTopLevel = 12;

int msgLevel(const wire::Object& g) {
  return std::clamp(wire::OptInt(&g, "lv", 0), 0, kMsgTopLevel);
}

std::string msgTable(const wire::Object& g) {
  return clean(wire::OptString(&g, "tb", ""), kTableIdUnits);
}

}  // namespace

wire::Object Hub::hi(bool answer) const {
  wire::Object g{{"k", "hi"}, {"gv", 1}, {"nm", myName}, {"sb", 1}, {"lv", MyLevel()}};
  if (answer) g["r"] = 1;
  return g;
}

void Hub::OnMessage(const std::string& from, const wire::Object& g, int64_t now) {
  if (!active || from.empty() || from.size() > kMsgFromBytes || jrt::Len(from) > kMsgFromUnits)
    return;
  if (from == myID || IsBot(from)) return;
  const std::string kind = wire::OptString(&g, "k", "");
  // The payload is dropped whole; what it changed before it failed stays.
  std::string failure;
  try {
    dispatch(from, kind, g, now);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an unknown failure";
  }
  const bool quiet = notUnderstoodAt.has_value() && now >= *notUnderstoodAt &&
                     now - *notUnderstoodAt < kMsgNotUnderstoodMs;
  if (quiet) return;
  notUnderstoodAt = now;
  record("🎲 a game message from " + from + " was not understood: " + failure);
}

void Hub::dispatch(const std::string& from, const std::string& kind, const wire::Object& g,
                   int64_t now) {
  if (kind == "a") {
    hostAct(from, msgTable(g), wire::OptObject(&g, "a"), wire::OptInt(&g, "rv", -1), now);
  } else if (kind == "v") {
    onView(from, g, now);
  } else if (kind == "x") {
    onClosed(from, msgTable(g), clean(wire::OptString(&g, "why", ""), kTableIdUnits), now);
  } else if (kind == "hi") {
    onHi(from, g, now);
  } else if (kind == "lv") {
    onLevel(from, g);
  } else if (kind == "tb") {
    onTable(from, wire::OptObject(&g, "t"), now);
  } else if (kind == "no") {
    onRefused(from, g, now);
  } else if (kind == "inv") {
    onInvited(from, msgTable(g), now);
  } else if (kind == "sit") {
    hostSit(from, msgTable(g), wire::OptInt(&g, "s", -1), now);
  } else if (kind == "stand") {
    hostStand(from, msgTable(g), now);
  } else if (kind == "watch" || kind == "unwatch") {
    hostWatch(from, msgTable(g), kind == "watch", now);
  } else if (kind == "sc") {
    onScore(from, wire::OptObject(&g, "e"), now);
  } else if (kind == "sbq") {
    sendBoard(from, now);
  } else if (kind == "sb") {
    onBoard(from, g, now);
  }
}

void Hub::onHi(const std::string& from, const wire::Object& g, int64_t now) {
  std::string name = clean(wire::OptString(&g, "nm", ""), kNameUnits);
  if (name.empty()) name = clean(roster.get(from), kNameUnits);
  if (name.empty()) name = "?";
  const bool wasPlayer = players.has(from);
  players.put(from, name);
  if (wire::Has(&g, "lv")) levels.put(from, msgLevel(g));

  const bool answer = wire::OptInt(&g, "r", 0) == 1;
  // The scoreboard is asked of the first device that answers and can share it.
  if (answer && boardWanted && wire::OptInt(&g, "sb", 0) == 1) {
    boardWanted = false;
    boardFrom = from;
    sayTo(from, wire::Object{{"k", "sbq"}});
  }
  if (tooSoon(answer ? hiHeard : hiAnswered, from, now, kMsgHiWindowMs, kMsgHiCount)) {
    if (!wasPlayer) changed();
    return;
  }
  if (!answer) sayTo(from, hi(true));
  for (const std::string& id : tables.snapshot()) {
    games::Table* t = tables.find(id);
    if (t == nullptr || !hosts(*t)) continue;
    announce(*t, std::vector{from});
    const bool plays = std::find(t->order.begin(), t->order.end(), from) != t->order.end();
    if (t->rules && (plays || t->hasWatcher(from))) sendView(*t, from);
  }
  if (!wasPlayer) changed();
}

void Hub::onLevel(const std::string& from, const wire::Object& g) {
  if (!players.has(from) && !roster.has(from)) return;
  levels.put(from, msgLevel(g));
  changed();
}

}  // namespace palimbrosa::games

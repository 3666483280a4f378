// The table host's side of the hub: seats, watchers, actions, views, departed players and the
// tick. Every operation looks its table up first and does nothing, silently, for a table that is
// not known or not hosted here.
#include "games/tablehost.h"

#include <algorithm>

#include "games/hub.h"
#include "games/roster.h"

namespace palimbrosa::games {
namespace {

// The player's seat in the game order; -1 when it plays no part in the game.
int gameSeat(const Table& t, const std::string& id) {
  auto it = std::find(t.order.begin(), t.order.end(), id);
  return it == t.order.end() ? -1 : static_cast<int>(it - t.order.begin());
}

// At least `every` since `at`, or the clock went back before it.
bool due(int64_t now, int64_t at, int64_t every) {
  return now < at || now - at >= every;
}

}  // namespace

void Hub::hostSit(const std::string& from, const std::string& tb, int seat, int64_t) {
  games::Table* t = hosted(tb);
  if (t == nullptr || t->Status != 0 || t->SeatOf(from) >= 0 || !knowPlayer(from)) return;
  if (from == myID && !myTable.empty() && myTable != tb) return;
  const int n = static_cast<int>(t->Seats.size());
  int at = -1;
  if (seat >= 0 && seat < n && t->Seats[static_cast<size_t>(seat)].empty()) {
    at = seat;
  } else {
    auto free = std::find(t->Seats.begin(), t->Seats.end(), std::string());
    if (free != t->Seats.end()) at = static_cast<int>(free - t->Seats.begin());
    // A person takes the place of the last bot when no seat is free.
    for (int i = n - 1; at < 0 && i >= 0; --i)
      if (IsBot(t->Seats[static_cast<size_t>(i)])) at = i;
  }
  if (at < 0) {
    refuse(*t, from, "full");
    return;
  }
  t->Seats[static_cast<size_t>(at)] = from;
  t->Names[static_cast<size_t>(at)] = from == myID ? myName : players.get(from);
  t->removeWatcher(from);
  ++t->Rev;
  announce(*t, std::nullopt);
  if (from == myID) myTable = tb;
  changed();
}

void Hub::hostStand(const std::string& from, const std::string& tb, int64_t now) {
  games::Table* t = hosted(tb);
  if (t == nullptr) return;
  if (t->hasWatcher(from)) {
    t->removeWatcher(from);
    ++t->Rev;
    announce(*t, std::nullopt);
    changed();
  }
  const int seat = t->SeatOf(from);
  if (seat < 0) return;
  if (t->Status == 1) {
    // In play a seat never frees: the game seat is out of the game, once.
    const int gs = gameSeat(*t, from);
    if (gs < 0) return;
    const bool newlyStood = t->stood.insert(from).second;
    if (!t->abandoned[static_cast<size_t>(gs)]) {
      t->abandoned[static_cast<size_t>(gs)] = true;
      t->rules->Abandon(gs, now);
      afterChange(*t, now);
    } else if (!newlyStood) {
      return;
    }
  } else {
    t->Seats[static_cast<size_t>(seat)].clear();
    t->Names[static_cast<size_t>(seat)].clear();
  }
  ++t->Rev;
  announce(*t, std::nullopt);
  changed();
}

void Hub::hostWatch(const std::string& from, const std::string& tb, bool on, int64_t) {
  games::Table* t = hosted(tb);
  if (t == nullptr) return;
  if (t->SeatOf(from) >= 0) {
    // A seated player who watches again after standing up is back in the next game.
    if (on) {
      t->stood.erase(from);
      if (t->rules) sendView(*t, from);
    }
    return;
  }
  if (on) {
    if (!knowPlayer(from)) return;
    if (t->Watchers() >= kHostMaxWatchers) {
      refuse(*t, from, "full");
      return;
    }
    if (!t->hasWatcher(from)) t->watchers.push_back(from);
    if (t->rules) sendView(*t, from);
  } else {
    t->removeWatcher(from);
  }
  ++t->Rev;
  announce(*t, std::nullopt);
  changed();
}

void Hub::hostAct(const std::string& from, const std::string& tb, const wire::Object* a, int rv,
                  int64_t now) {
  games::Table* t = hosted(tb);
  if (t == nullptr || a == nullptr) return;
  if (!t->rules || t->Status != 1) {
    refuse(*t, from, "phase");
    return;
  }
  const int gs = gameSeat(*t, from);
  if (gs < 0 || t->abandoned[static_cast<size_t>(gs)]) {
    refuse(*t, from, "seat");
    return;
  }
  // A chess move means the same on any view; other games' actions only on the latest.
  std::string why;
  if (rv < 0 || rv == t->stateRev || t->Game == "chess") {
    why = safeAct(*t, gs, *a, now);
    if (why.empty()) {
      afterChange(*t, now);
      return;
    }
  } else {
    why = "stale";
  }
  refuse(*t, from, why);
  // A refusal can still end the game (a move after the flag fell loses on time): every seat
  // hears the end then, not at the next tick, which an ended game never asks for.
  if (t->rules->Over()) {
    afterChange(*t, now);
    return;
  }
  sendView(*t, from);
}

std::string Hub::safeAct(games::Table& t, int seat, const wire::Object& a, int64_t now) {
  // The table stays as the rule book left it; the game goes on.
  try {
    return t.rules->Act(seat, a, now);
  } catch (...) {
    return "bad";
  }
}

void Hub::refuse(const games::Table& t, const std::string& asker, const std::string& why) {
  if (asker == myID) {
    note("refused", why);
  } else {
    sayTo(asker, wire::Object{{"k", "no"}, {"tb", t.ID}, {"why", why}});
  }
}

void Hub::afterChange(games::Table& t, int64_t now) {
  ++t.stateRev;
  // A decision thought on the state before is void: it need not think on.
  if (t.botBusy) stopThinking(t);
  const bool ended = t.rules->Over() && t.Status == 1;
  if (ended) {
    t.Status = 2;
    t.outcome = t.rules->Outcome();
    ++t.Rev;
    announce(t, std::nullopt);
    record("🎲 " + t.ID + ": " + t.outcome);
  }
  sendViews(t, now);
  if (ended) scoreGame(t, now);
  changed();
}

void Hub::sendViews(games::Table& t, int64_t now) {
  t.viewsAt = now;
  if (!t.rules) return;
  for (const std::string& id : t.order)
    if (!IsBot(id)) sendView(t, id);
  if (t.watchers.empty()) return;
  // One view for every watcher alike.
  std::vector<std::string> others;
  for (const std::string& id : t.watchers) {
    if (id == myID) {
      sendView(t, id);
    } else {
      others.push_back(id);
    }
  }
  if (!others.empty()) say(others, viewMsg(t, -1, now));
}

void Hub::sendView(games::Table& t, const std::string& id) {
  if (IsBot(id) || !t.rules) return;
  const int seat = gameSeat(t, id);
  const int64_t now = net != nullptr ? net->Now() : 0;
  wire::Object v = viewMsg(t, seat, now);
  if (id != myID) {
    sayTo(id, v);
    return;
  }
  t.View = std::move(v.at("g").object());
  t.ViewRev = t.stateRev;
  t.Sk = skew;
  t.MySeat = seat;
  t.Players = t.order;
  t.PlayerNames = playerNames(t);
}

wire::Object Hub::viewMsg(const games::Table& t, int seat, int64_t now) const {
  wire::Object g = t.rules->View(seat, now);
  wire::List out;
  out.reserve(t.abandoned.size());
  for (bool gone : t.abandoned)
    out.emplace_back(gone ? 1 : 0);
  g["out"] = std::move(out);
  if (t.DanceUntil > 0) g["dance"] = t.DanceUntil;
  wire::List p(t.order.begin(), t.order.end());
  wire::List pn;
  for (std::string& name : playerNames(t))
    pn.emplace_back(std::move(name));
  wire::Object v{{"k", "v"},   {"tb", t.ID},        {"rv", t.stateRev},    {"ts", t.Status},
                 {"me", seat}, {"p", std::move(p)}, {"pn", std::move(pn)}, {"g", std::move(g)}};
  if (skew != 0) v["sk"] = skew;
  return v;
}

std::vector<std::string> Hub::playerNames(const games::Table& t) const {
  std::vector<std::string> names;
  names.reserve(t.order.size());
  for (const std::string& id : t.order)
    names.push_back(nameOf(id));
  return names;
}

std::string Hub::nameOf(const std::string& id) const {
  if (id == myID) return myName;
  if (IsBot(id)) {
    if (const Bot* bot = BotById(id)) return bot->Label();
  }
  if (players.has(id)) return players.get(id);
  if (roster.has(id)) return roster.get(id);
  return "?";
}

void Hub::hostRosterCheck(games::Table& t, int64_t now) {
  const auto person = [this](const std::string& id) {
    return !id.empty() && id != myID && !IsBot(id);
  };
  const size_t watchersBefore = t.watchers.size();
  std::erase_if(t.watchers, [this](const std::string& id) { return !roster.has(id); });
  if (t.Status != 0) {
    for (size_t i = 0; i < t.order.size() && i < t.goneSince.size(); ++i) {
      if (!person(t.order[i])) continue;
      if (roster.has(t.order[i])) {
        t.goneSince[i] = 0;
      } else if (t.goneSince[i] == 0) {
        t.goneSince[i] = now;
      }
    }
    return;
  }
  bool seatsChanged = false;
  for (size_t i = 0; i < t.Seats.size(); ++i) {
    if (!person(t.Seats[i]) || roster.has(t.Seats[i])) continue;
    t.Seats[i].clear();
    t.Names[i].clear();
    seatsChanged = true;
  }
  if (!seatsChanged && t.watchers.size() == watchersBefore) return;
  ++t.Rev;
  announce(t, std::nullopt);
}

void Hub::Tick(int64_t now) {
  if (!active) return;
  for (const std::string& id : tables.snapshot()) {
    games::Table* t = tables.find(id);
    if (t == nullptr || !hosts(*t) || !t->rules) continue;
    if (t->Status == 2) {
      if (t->endViews > 0 && due(now, t->viewsAt, kHostViewsEveryMs)) {
        --t->endViews;
        sendViews(*t, now);
        // A hub that missed the end's announcement (a member's line that fell behind drops
        // lines) refused its score as early; both go again so every scoreboard agrees.
        announce(*t, std::nullopt);
        if (t->endScore) say(std::nullopt, wire::Object{{"k", "sc"}, {"e", *t->endScore}});
      }
      continue;
    }
    if (t->Status != 1) continue;
    bool happened = false;
    for (size_t i = 0; i < t->order.size(); ++i) {
      if (t->abandoned[i] || t->goneSince[i] == 0 || now - t->goneSince[i] < kHostGoneMs) continue;
      t->abandoned[i] = true;
      t->rules->Abandon(static_cast<int>(i), now);
      record("🎲 " + id + ": seat " + std::to_string(i) + " left the party — out of the game");
      happened = true;
    }
    const auto left = std::count(t->abandoned.begin(), t->abandoned.end(), false);
    if (left < 2 && !t->rules->Over()) {
      // Nobody is left to play against: the game ends unscored.
      t->Status = 2;
      t->outcome = t->Game + ": the other players left";
      ++t->Rev;
      announce(*t, std::nullopt);
      happened = true;
    }
    if (const int64_t d = t->rules->Deadline(); d > 0 && now >= d) {
      t->rules->Timeout(now);
      happened = true;
    }
    if (const int64_t next = t->rules->NextAt(); next > 0 && now >= next) {
      t->rules->Tick(now);
      happened = true;
    }
    if (happened) {
      afterChange(*t, now);
    } else if (due(now, t->viewsAt, kHostViewsEveryMs)) {
      sendViews(*t, now);
    }
    teamTurn(*t, now);
  }
  dropGoneMirrors(now);
}

void Hub::dropGoneMirrors(int64_t now) {
  std::vector<std::string> gone;
  for (const std::string& id : tables.snapshot()) {
    const games::Table* t = tables.find(id);
    if (t != nullptr && !hosts(*t) && t->hostGoneSince > 0 &&
        now - t->hostGoneSince >= kHostMirrorGoneMs)
      gone.push_back(id);
  }
  for (const std::string& id : gone) {
    const std::string hostName = tables.find(id)->HostName;
    tables.remove(id);
    if (myTable == id) {
      myTable.clear();
      note("closed", hostName);
    }
    changed();
  }
}

void Hub::forgetView(games::Table& t) {
  t.View.reset();
  t.viewText.clear();
  t.hasViewText = false;
  t.ViewRev = -1;
  t.MySeat = -2;
}

}  // namespace palimbrosa::games

// The bots at a table hosted here: on each tick the bot the table waits for takes a pause that
// looks human, then thinks on the bots' task with copies of what it may know, and its decision
// comes back here, where it is dropped when the table has moved on. A decision the rule book
// refuses is replaced by a plain move.
#include <algorithm>
#include <utility>

#include "games/bot_decisions.h"
#include "games/chess_rules.h"
#include "games/dominoes_rules.h"
#include "games/hub.h"
#include "games/poker_rules.h"
#include "games/roster.h"
#include "games/rummy_rules.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

// In milliseconds: a song starting at 100000 sets DanceUntil to 145000.
constexpr int64_t kDanceMs = 45000;
// The longest pause of a dancing bot; a shorter one from pace stays as it is.
constexpr int64_t kDancePauseMs = 900;

wire::List cardList(const std::vector<int>& v) {
  return wire::List(v.begin(), v.end());
}

// The next to be drawn first: the rule books draw from the back.
wire::List drawingOrder(const std::vector<int>& v) {
  // A stock held as 5, 9, 2 goes out as 2, 9, 5, since the 2 at the back is drawn next.
  return wire::List(v.rbegin(), v.rend());
}

wire::List handsOf(const std::vector<std::vector<int>>& hands, int seats) {
  wire::List out;
  // Stops at the shorter of the two counts, so a rule book holding fewer hands than seats is not
  // read past its end.
  for (int s = 0; s < seats && s < static_cast<int>(hands.size()); s++)
    out.emplace_back(cardList(hands[static_cast<size_t>(s)]));
  return out;
}

// The end is exclusive: at now == DanceUntil the dance is over. A null bot does not dance.
bool dancing(const Bot* bot, const Table& t, int64_t now) {
  return bot != nullptr && bot->Zebo() && now < t.DanceUntil;
}

}  // namespace

// The cards a seat's own view may hide: every hand plus what is still to come. Any other game,
// chess included, gives none. botPlay asks for it only for a bot whose Zebo() holds.
std::optional<wire::Object> godView(const Rules& rules, int seats) {
  if (const auto* poker = dynamic_cast<const PokerRules*>(&rules)) {
    wire::List hole;
    for (int s = 0; s < seats; s++) {
      const std::array<int, 2> h = poker->Hole(s);
      hole.emplace_back(wire::List{h[0], h[1]});
    }
    return wire::Object{{"hole", std::move(hole)}, {"board5", cardList(poker->WholeBoard())}};
  }
  if (const auto* rummy = dynamic_cast<const RummyRules*>(&rules)) {
    return wire::Object{{"hands", handsOf(rummy->Hands(), seats)},
                        {"stock", drawingOrder(rummy->Stock())}};
  }
  if (const auto* dominoes = dynamic_cast<const DominoRules*>(&rules)) {
    return wire::Object{{"hands", handsOf(dominoes->Hands(), seats)},
                        {"bone", drawingOrder(dominoes->Bone())}};
  }
  return std::nullopt;
}

// Only raises the flag. botBusy stays set until BotDone takes the stopped decision back, so the
// table does not start a second thought meanwhile. Relaxed order is enough because the flag
// publishes no other data.
void Hub::stopThinking(games::Table& t) {
  if (t.botStop) t.botStop->store(true, std::memory_order_relaxed);
}

// Runs on each tick and needs at least two of them for a move: the first to see a new stateRev
// draws the pause, and a later one, once botAt is reached, starts the thought.
void Hub::teamTurn(games::Table& t, int64_t now) {
  if (!t.rules || t.Status != 1 || t.rules->Over()) return;
  if (auto* poker = dynamic_cast<PokerRules*>(t.rules.get()); poker && poker->Phase() == "done") {
    bool personPlays = false;
    bool botSits = false;
    for (size_t i = 0; i < t.order.size(); i++) {
      if (IsBot(t.order[i])) {
        // A person counts as playing only while not abandoned and still holding chips; a stack of
        // 0 does not keep the game going.
        botSits = true;
      } else if (!t.abandoned[i] && i < poker->Stacks().size() && poker->Stacks()[i] > 0) {
        personPlays = true;
      }
    }
    if (!personPlays && botSits) {
      poker->EndNow();
      record("🎲 " + t.ID +
             ": no person has chips left — the game ends with the team's biggest stack");
      // Moves the table to its ended state and scores it, so no bot turn may follow in this call.
      afterChange(t, now);
      return;
    }
  }
  const int seat = botToAct(t);
  if (seat < 0) {
    // No state has revision -1, so the next bot turn draws a fresh pause.
    t.botRev = -1;
    return;
  }
  if (t.botBusy) return;
  // With stateRev 8 and botRev 7 the pause is drawn once and botRev becomes 8; later ticks on the
  // same state skip this and leave botAt alone, or the pause would never run out.
  if (t.stateRev != t.botRev) {
    t.botRev = t.stateRev;
    const wire::Object view = t.rules->View(seat, now);
    const Bot* bot = BotById(t.order[static_cast<size_t>(seat)]);
    int64_t wait = pace(t.Game, bot, view, seat, personWaits(t, view), *rng);
    // A drawn pause of 2500 becomes 900 and one of 400 stays 400.
    if (dancing(bot, t, now)) wait = std::min(wait, kDancePauseMs);
    t.botAt = now + wait;
    return;
  }
  if (now >= t.botAt) botPlay(t, seat, now);
}

// The seat a bot must act for now, or -1. Abandoned seats never count, even when the rule book
// names them as the turn.
int Hub::botToAct(const games::Table& t) const {
  if (!t.rules || t.Status != 1 || t.rules->Over()) return -1;
  const auto botSeat = [&t](int s) {
    return s >= 0 && s < static_cast<int>(t.order.size()) && !t.abandoned[static_cast<size_t>(s)] &&
           IsBot(t.order[static_cast<size_t>(s)]);
  };
  const int turn = t.rules->Turn();
  if (botSeat(turn)) return turn;
  // A bot answers a person's draw offer without waiting for its own move.
  if (const auto* chess = dynamic_cast<const ChessRules*>(t.rules.get())) {
    const int offer = chess->DrawOffer();
    // An offer from seat 0 is answered by seat 1, and the other way round; any other value means
    // there is no offer to answer.
    if ((offer == 0 || offer == 1) && botSeat(1 - offer)) return 1 - offer;
  }
  return -1;
}

// Tells pace whether a person is still involved. Where the view has a "seats" list, that person
// must be in the hand and not folded; without the list, one person who has not left is enough.
bool Hub::personWaits(const games::Table& t, const wire::Object& view) const {
  const wire::List* seats = wire::OptArray(&view, "seats");
  for (size_t i = 0; i < t.order.size(); i++) {
    if (IsBot(t.order[i]) || t.abandoned[i]) continue;
    if (seats == nullptr) return true;
    const wire::Object* s = wire::ArrObject(*seats, static_cast<int64_t>(i));
    if (s != nullptr && wire::OptInt(s, "in", 0) == 1 && wire::OptInt(s, "fold", 0) == 0)
      return true;
  }
  return false;
}

void Hub::botPlay(games::Table& t, int seat, int64_t now) {
  const Bot* bot = BotById(t.order[static_cast<size_t>(seat)]);
  if (bot == nullptr) return;
  // Everything the decision reads is its own copy: the table goes on changing meanwhile.
  struct Inputs {
    std::string game;
    wire::Object view;
    std::optional<Pos> pos;
    std::map<std::string, int> seen;
    std::optional<wire::Object> all;
    bool dancing;
    int64_t seed;
  };
  // Shared, so that copies of the think closure on their way to the other task keep the same
  // inputs alive.
  auto in = std::make_shared<Inputs>();
  in->game = t.Game;
  in->view = t.rules->View(seat, now);
  if (const auto* chess = dynamic_cast<const ChessRules*>(t.rules.get())) {
    in->pos = chess->Position();
    in->seen = chess->SeenCounts();
  }
  if (bot->Zebo()) in->all = godView(*t.rules, static_cast<int>(t.order.size()));
  in->dancing = dancing(bot, t, now);
  // The seed is drawn here so that the thinking task never touches the hub's own generator.
  in->seed = rng->NextLong();

  const std::string id = t.ID;
  const int rev = t.stateRev;
  // Tells this thought from later ones at the same table; BotDone ignores a decision whose ticket
  // is no longer the table's.
  const int ticket = ++lastTicket;
  t.botTicket = ticket;
  // A new flag for each thought, as the last one may already be raised.
  t.botStop = NewStopFlag();
  t.botBusy = true;
  const Thinking thinking{thinkClock, t.botStop};

  const auto think = [in, seat, bot, thinking]() -> std::optional<wire::Object> {
    try {
      JavaRand rand = NewJavaRand(in->seed);
      return decide(in->game, &in->view, seat, bot, rand, in->pos ? &*in->pos : nullptr,
                    in->pos ? &in->seen : nullptr, in->all ? &*in->all : nullptr, in->dancing,
                    thinking);
    } catch (...) {
      // An exception becomes "no action", which BotDone answers with the fallback move.
      return std::nullopt;
    }
  };
  // Without a thinker the decision is made and applied before this call returns.
  if (thinker == nullptr) {
    BotDone(id, rev, seat, think(), ticket);
    return;
  }
  Thinker* back = thinker;
  back->Stoppable(t.botStop);
  back->Think([this, back, think, id, rev, seat, ticket] {
    std::optional<wire::Object> action = think();
    back->Back([this, id, rev, seat, ticket, action = std::move(action)] {
      BotDone(id, rev, seat, action, ticket);
    });
  });
}

// The table is found again by its id, because it may have been removed while the bot thought.
void Hub::BotDone(const std::string& table, int rev, int seat,
                  const std::optional<wire::Object>& action, int ticket) {
  games::Table* t = tables.find(table);
  if (t == nullptr || ticket != t->botTicket) return;
  t->botBusy = false;
  // Read before the reset below drops the flag.
  const bool stopped = t->botStop && t->botStop->load(std::memory_order_relaxed);
  t->botTicket = 0;
  t->botStop.reset();
  // A dropped decision has already cleared botBusy, so a later tick can pause and think again on
  // the new state.
  if (stopped || !active || !hosts(*t) || !t->rules || t->Status != 1 || t->stateRev != rev) return;
  const int64_t now = net != nullptr ? net->Now() : 0;
  const std::string why = action ? safeAct(*t, seat, *action, now) : "none";
  if (!why.empty()) {
    record("🎲 " + t->ID + ": the team's move was not taken (" + why + ") — a plain one instead");
    fallback(*t, seat, now);
  }
  // Raises stateRev even if the fallback changed nothing, which makes teamTurn draw a new pause.
  afterChange(*t, now);
}

void Hub::fallback(games::Table& t, int seat, int64_t now) {
  try {
    if (const auto* chess = dynamic_cast<const ChessRules*>(t.rules.get())) {
      const Pos& pos = chess->Position();
      // The bot is only answering an offer while the other side is to move, so it declines; a
      // chess move would be out of turn.
      if (chess->DrawOffer() == 1 - seat && pos.Side != seat) {
        t.rules->Act(seat, wire::Object{{"k", "nodraw"}}, now);
        return;
      }
      MoveList legal;
      pos.Legal(legal);
      if (!legal.empty()) t.rules->Act(seat, wire::Object{{"k", "m"}, {"u", uciOf(legal[0])}}, now);
      return;
    }
    // Timeout acts for whoever is to move, so it is used only when that is this seat.
    if (t.rules->Turn() == seat) t.rules->Timeout(now);
  } catch (...) {
    // The table goes on as the rule book left it.
  }
}

void Hub::SongStarted(int64_t now) {
  if (!active) return;
  for (const std::string& id : tables.snapshot()) {
    games::Table* t = tables.find(id);
    if (t == nullptr || !hosts(*t) || !t->rules || t->Status != 1) continue;
    if (std::find(t->order.begin(), t->order.end(), ZeboBot().ID) == t->order.end()) continue;
    t->DanceUntil = now + kDanceMs;
    // Discards a pause already drawn, which could be longer than a dancing bot's.
    t->botRev = -1;
    record("🐲 " + id + ": a new song — ZEBO dances until " + std::to_string(t->DanceUntil));
    // Views go out without afterChange: stateRev stays the same, so a thought under way is still
    // accepted.
    sendViews(*t, now);
    note("dance", id);
    changed();
  }
}

}  // namespace palimbrosa::games

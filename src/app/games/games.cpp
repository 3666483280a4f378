/*
 * Runs the party's games as steps on a single task. Calls from the party and the page become
 * closures that post queues; run serves them in turn, and after() then passes on a clock move and
 * sends the page a new picture when one is due. The hub answers through the outlets, which lead
 * back to send, note, invite and record. Bots think on a second queue and hand their results over
 * through back, so the hub, the game clock and the picture's marks need no lock as long as only
 * steps touch them.
 */
#include "app/games/games.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/core/pkg.h"
#include "app/core/settings.h"
#include "app/core/stack.h"
#include "app/core/watchdog.h"
#include "app/games/gamerecord.h"
#include "app/nethealth/nethealth.h"
#include "games/ladder.h"
#include "games/lines.h"
#include "games/rand.h"
#include "wire/guard.h"

namespace palimbrosa::app {
namespace {

constexpr int64_t kGamesTickMs = 500;
// The picture waits this long after the last one, and at most this long behind a stream of steps.
constexpr int64_t kGamesPictureGapMs = 80;
constexpr int64_t kGamesPictureHoldMs = 320;
// Faults and left-out lines are noted at most once in this long.
constexpr int64_t kGamesNoteEveryMs = 60000;
// Leaving waits this long for the hub to stop, then this long for each kind of line to drain.
constexpr auto kGamesOffWait = std::chrono::milliseconds(400);
constexpr auto kGamesDrain = std::chrono::milliseconds(300);
constexpr auto kGamesBackStep = std::chrono::milliseconds(5);

// True when a note made at `at` (0 none) is less than a minute old and not in the future.
bool gamesRecent(int64_t at, int64_t now) {
  // A clock that was set back makes the old note count as not recent, so notes are not silenced
  // until it catches up.
  return at != 0 && now >= at && now - at < kGamesNoteEveryMs;
}

}  // namespace

seam<std::function<std::string()>> gamesPackageFamily{[] { return PackageFamilyName(); }};
seam<std::function<int64_t(App&)>> gamesPartyOffset{[](App& app) { return app.hostOffset(); }};

void AppCalls::OnGame(const std::string& from, const wire::Object& g) {
  self().games().OnGame(from, g);
}

// ---- the outlets ----

int64_t gamesNet::Now() {
  g_.onGamesTask();
  return g_.now();
}
void gamesNet::Send(const std::optional<std::vector<std::string>>& to, const wire::Object& g) {
  g_.onGamesTask();
  g_.send(to, g);
}
void gamesUI::OnGameNote(const std::string& code, const std::string& arg) {
  g_.onGamesTask();
  g_.note(code, arg);
}
void gamesUI::OnGamesChanged() {
  g_.onGamesTask();
  g_.changed();
}
void gamesUI::OnInvite(const std::string& table, const std::string& by, const std::string& game) {
  g_.onGamesTask();
  g_.invite(table, by, game);
}
void gamesUI::OnRecord(const std::string& text) {
  g_.onGamesTask();
  g_.record(text);
}
// The thinker's outlets skip the task check, since a bot calls Back from the task it thinks on.
void gamesThinker::Think(std::function<void()> f) {
  g_.think(std::move(f));
}
void gamesThinker::Back(std::function<void()> f) {
  g_.back(std::move(f));
}
void gamesThinker::Stoppable(const games::StopFlag& stop) {
  g_.stoppable(stop);
}

// ---- the calls of the App's other features ----

Games::Games(App& app) : app(app) {}

void Games::start() {
  std::call_once(gm.once, [this] {
    // The ladder lies beside the settings file; settings kept only in memory keep no ladder
    // file either, so an App without files never reads or writes the data folder's.
    const std::string& settingsPath = app.settings->path();
    // "a/b/settings" puts the ladder at "a/b/games-ladder.txt"; a path without a slash falls back
    // to the data folder. ladderAt is set before the tasks start, so build can read it without a
    // lock.
    const size_t slash = settingsPath.find_last_of('/');
    if (!settingsPath.empty())
      gm.ladderAt = (slash == std::string::npos ? DataDir() : settingsPath.substr(0, slash)) +
                    "/games-ladder.txt";
    app.go("the games", [this](std::stop_token st) { run(st); });
    app.go("the Palimbrosa team", [this](std::stop_token st) { teamRun(st); });
  });
}

// The callers in this file do not look at the answer: a step offered to a full queue is dropped,
// so that the party's tasks are never held up by the games.
bool Games::post(std::function<void()> step) {
  return gm.q.TryPush(std::move(step));
}

void Games::on(bool carried) {
  // The name is read on the caller's task, since myName asks other features; the step only carries
  // the result to the hub.
  const std::string name = myName();
  post([this, name, carried] {
    if (!gm.hub) return;
    gm.hub->Rename(name);
    gm.hub->Start(carried);
    roster();
  });
}

void Games::off() {
  // Shared with the step, because off may give up waiting and return before the step sets it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  post([this, done] {
    gm.tm.Reset();
    // The guard catches a failing Stop, so the promise is still kept and off does not sit out its
    // full wait.
    if (gm.hub) guardedStep("missed a step", [this] { gm.hub->Stop(); });
    done->set_value();
  });
  // Without a running games task nobody would serve the step, so there is nothing to wait for.
  if (!gm.running.load()) return;
  if (stopped.wait_for(kGamesOffWait) != std::future_status::ready) return;
  // What Stop queued (the close of every table hosted here) leaves before the line closes.
  const App::netOut out = app.netOutNow();
  if (out.client) out.client->DrainLine(kGamesDrain);
  if (out.host) out.host->DrainLines(kGamesDrain);
}

void Games::rosterNow() {
  post([this] { roster(); });
}

void Games::rename() {
  const std::string name = myName();
  post([this, name] {
    if (gm.hub) gm.hub->Rename(name);
  });
}

void Games::songStarted(const wire::PlaybackState&) {
  post([this] {
    if (gm.hub) gm.hub->SongStarted(now());
  });
}

void Games::OnGame(const std::string& from, const wire::Object& g) {
  // Both arguments are copied into the step, which runs after the caller's references may be gone.
  post([this, from, g] {
    if (gm.hub) gm.hub->OnMessage(from, g, now());
  });
}

void Games::hostLeft(party::Host& h) {
  const auto [carried, dropped] = h.GameCounts();
  if (carried + dropped > 0)
    app.rec->Note("PARTY", fmt::format("🎲 games: in this party the members sent {} game line(s) "
                                       "through this host, and {} were not carried",
                                       carried, dropped));
}

std::string Games::myName() {
  std::string name;
  app.settings->Read([&](const SettingsFields& s) { name = s.Name; });
  if (app.netOutNow().role == 1) return name;
  return app.netHealth().myPartyName();
}

// ---- the games task ----

bool Games::build() {
  std::string id, name;
  app.settings->Read([&](const SettingsFields& s) {
    id = s.Id;
    name = s.Name;
  });
  // Every game is offered only when there is no package family name.
  const bool everyGame = gamesPackageFamily().empty();
  std::unique_ptr<games::Hub> hub =
      games::NewHub(id, name, std::make_unique<games::SecureRand>(), everyGame);
  hub->Attach(&net_, &ui_);
  hub->SetThinker(&thinker_);
  auto ladder = std::make_shared<games::Ladder>(gm.ladderAt);
  ladder->load();
  hub->SetLadder(std::move(ladder));
  // Stored last, when outlets, thinker and ladder are in place. A failure before this line leaves
  // the hub empty, and run then ends without serving steps.
  gm.hub = std::move(hub);
  return true;
}

void Games::onGamesTask() const {
#if defined(__SANITIZE_THREAD__)
  const std::thread::id task = gm.task.load();
  if (task != std::thread::id{} && task != std::this_thread::get_id()) {
    std::fputs("the game hub was called off the games task\n", stderr);
    std::abort();
  }
#endif
}

void Games::run(std::stop_token st) {
  // Set before build, so that outlets called while the hub is being set up already pass the task
  // check.
  gm.task.store(std::this_thread::get_id());
  guardedStep("did not come up", [this] { build(); });
  if (!gm.hub) return;
  gm.running.store(true);
  // The ticker never touches the hub; it only queues ticks, which run in turn with the other
  // steps. Leaving run stops and joins it.
  std::jthread ticker([this](std::stop_token t) {
    auto wait = [&] {
      return pace_ ? pace_(t, kGamesTickMs) : detail::waitOrStop(t, kGamesTickMs);
    };
    while (wait())
      post([this] { tick(); });
  });
  while (std::optional<std::function<void()>> step = gm.q.Pop(st)) {
    guardedStep("missed a step", *step);
    // An empty queue counts as idle, which lets the picture go out without waiting for a stream of
    // steps to end.
    after(gm.q.size() == 0);
    // Counted only after the look at the picture, which is what Served promises.
    served_.fetch_add(1);
  }
  gm.running.store(false);
}

void Games::tick() {
  if (gm.hub && gm.hub->WantsTick()) gm.hub->Tick(now());
}

// Anything thrown ends here, so a bad step costs only itself and the task goes on to the next.
void Games::guardedStep(const std::string& words, const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    fault(words, failureText(std::current_exception()));
  }
}

// Both tasks may fail at once. The exchange lets one of them note it; the other gets the fresh
// time back in `at`, finds it recent and returns. A time of 0 is stored as 1, because 0 stands for
// no note yet.
void Games::fault(const std::string& words, const std::string& failure) {
  const int64_t t = app.now();
  int64_t at = gm.faultAt.load();
  do {
    if (gamesRecent(at, t)) return;
  } while (!gm.faultAt.compare_exchange_weak(at, t == 0 ? 1 : t));
  app.rec->Note("WARN", "🎲 the games " + words + " (the party goes on): " + failure);
}

void Games::after(bool idle) {
  if (!gm.hub) return;
  // A clock move goes to the hub before the picture is made, so the picture is built on the
  // corrected time. It is noted only while tables are open.
  if (gm.tm.Owed() != 0) {
    guardedStep("missed a step", [this] {
      const int64_t owed = gm.tm.TakeOwed();
      const int64_t t = now();
      if (gm.hub->Active() && gm.hub->HasTables())
        app.rec->Note("PARTY", fmt::format("🎲 the party's clock moved by {} ms — the games' time "
                                           "runs on (their skew is {} ms)",
                                           owed, gm.tm.Skew()));
      gm.hub->ClockSkew(gm.tm.Skew(), t);
    });
  }
  if (!gm.dirty) return;
  const int64_t t = app.now();
  // Say a change comes at 1000 and the last picture went at 990: when idle the next may go from
  // 1070, in a stream of steps from 1320. A picture held back stays dirty and is looked at again
  // after the next step, if need be the next tick.
  if (!idle && (t < gm.dirtyAt || t - gm.dirtyAt < kGamesPictureHoldMs)) return;
  if (t >= gm.pushedAt && t - gm.pushedAt < kGamesPictureGapMs) return;
  // Cleared before the picture is built, so a change marked during the work is kept, and a picture
  // that fails is not tried again after every step.
  gm.dirty = false;
  gm.pushedAt = t;
  guardedStep("missed a step", [this] { app.emit(gamesPicture()); });
}

// Members are copied under the lock and sorted out after it. ids and names run side by side by
// index. An id met twice keeps its first place and takes the later name: A "x", B "y", A "z"
// becomes A "z", B "y".
void Games::roster() {
  if (!gm.hub) return;
  std::vector<wire::Member> members;
  {
    std::lock_guard lock(app.mu);
    members = app.members;
  }
  const std::string& me = gm.hub->MyID();
  std::vector<std::string> ids, names;
  for (const wire::Member& m : members) {
    if (m.Id.empty()) continue;
    auto seen = std::find(ids.begin(), ids.end(), m.Id);
    if (seen == ids.end()) {
      ids.push_back(m.Id);
      names.push_back(m.Name);
    } else {
      names[static_cast<size_t>(seen - ids.begin())] = m.Name;
    }
  }
  // The hub always finds this PC in the roster, under the name the hub itself holds, even if the
  // member list lacks it or has an older name.
  auto mine = std::find(ids.begin(), ids.end(), me);
  if (mine == ids.end()) {
    ids.push_back(me);
    names.push_back(gm.hub->MyName());
  } else {
    names[static_cast<size_t>(mine - ids.begin())] = gm.hub->MyName();
  }
  gm.hub->OnRoster(ids, names, now());
}

int64_t Games::now() {
  return gm.tm.Now(app.now(), gamesPartyOffset(app), true);
}

void Games::changed() {
  // Only the first change since the last picture sets the time, so the 320 ms hold counts from the
  // oldest change not yet shown.
  if (!gm.dirty) gm.dirtyAt = app.now();
  gm.dirty = true;
}

// Lines left out within a minute of the last note are only added up. After a note, losses of 2 and
// 4 stay quiet, and one more after the minute is noted as 7.
void Games::leftOut(int n) {
  gm.leftN += n;
  const int64_t t = app.now();
  if (gamesRecent(gm.leftAt, t)) return;
  app.rec->Note("WARN", fmt::format("🎲 {} game line(s) of this PC were left out: its line was "
                                    "behind — a table's picture is said again within seconds",
                                    gm.leftN));
  gm.leftN = 0;
  gm.leftAt = t == 0 ? 1 : t;
}

// No list means everyone, while an empty list names nobody; the host is therefore given `!to`
// beside the list. Outside a party the payload is dropped.
void Games::send(const std::optional<std::vector<std::string>>& to, const wire::Object& g) {
  const App::netOut out = app.netOutNow();
  if (out.role == 1 && out.host) {
    const std::string line = games::GameLine(out.host->HostId(), &g);
    const int left = out.host->SendGame(to.value_or(std::vector<std::string>{}), !to, line);
    if (left > 0) leftOut(left);
  } else if (out.role == 2 && out.client) {
    if (!out.client->SendGame(games::CommandLine(to, &g))) leftOut(1);
  }
}

// ---- the outlets' work ----

void Games::note(const std::string& code, const std::string& arg) {
  app.emit({{"m", "gameNote"}, {"code", code}, {"arg", arg}});
  changed();
}

void Games::invite(const std::string& table, const std::string& by, const std::string& game) {
  app.rec->Note("PARTY", "🎲 " + wire::Text(by, 24) + " invites this PC to " + game);
  app.emit({{"m", "gameInvite"}, {"t", table}, {"by", by}, {"g", game}});
  changed();
}

void Games::record(const std::string& text) {
  app.rec->Note("PARTY", gameRecordForPC(text));
}

// ---- the bots' task ----

void Games::teamRun(std::stop_token st) {
  // A search thinks on for seconds; when the App stops, it returns at its next clock read.
  const std::stop_callback stopping(st, [this] { stopThinking(); });
  while (std::optional<std::function<void()>> f = gm.team.Pop(st))
    guardedStep("lost a move of the team", *f);
}

void Games::think(std::function<void()> f) {
  // f is not moved here, because a refused push still needs it below.
  if (gm.team.TryPush(f)) return;
  // A full queue of the team thinks on a task of its own, under the same guard: a failure there
  // must not end the process with the party.
  app.go("the Palimbrosa team",
         [this, f = std::move(f)](std::stop_token) { guardedStep("lost a move of the team", f); });
}

void Games::stoppable(const games::StopFlag& stop) {
  // Flags of finished decisions are swept out at each new one, so the list does not grow with the
  // game. Holding them weakly keeps no decision's flag alive.
  std::lock_guard lock(gm.thinkingMu);
  std::erase_if(gm.thinking, [](const auto& w) { return w.expired(); });
  gm.thinking.push_back(stop);
}

void Games::stopThinking() {
  std::lock_guard lock(gm.thinkingMu);
  for (const auto& w : gm.thinking)
    if (const games::StopFlag f = w.lock()) f->store(true);
  gm.thinking.clear();
}

// Tries again every 5 ms until there is room, since a dropped result would leave the bot's move
// unmade; once the App stops, it is given up. Do not call it on the games task: only that task
// empties the queue, so on a full one it would wait for itself.
void Games::back(std::function<void()> f) {
  const std::stop_token st = app.stop.get_token();
  while (!st.stop_requested()) {
    if (gm.q.TryPush(f)) return;
    std::this_thread::sleep_for(kGamesBackStep);
  }
}

}  // namespace palimbrosa::app

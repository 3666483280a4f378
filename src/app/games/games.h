// The games as this PC takes part in them: the App's games facet. It runs the two tasks of the
// games: "the games", which alone owns the game hub, the game clock and the picture's marks, and
// serves a queue of steps and a 500 ms tick; and "the Palimbrosa team", on which the bots think.
// It ties the hub to the party's life (on when this PC hosts, takes over or is welcomed; the
// roster, renames and song starts; off, with a short drain of queued game lines, when it leaves),
// sends the games picture to the page at most every 80 ms, and gives the hub its outlets to the
// party, the page and the bots.
//
// Threads: everything that reaches the hub is posted to the games task without waiting (start,
// on, rosterNow, rename, songStarted and OnGame may be called from any task); only off and a bot's
// Back wait, each for a bounded time. The App's mu is taken only to copy the party's role, host,
// client or members, never while sending or calling the hub.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/core/seams.h"
#include "base/queue.h"
#include "games/hub.h"
#include "wire/playback_state.h"
#include "wire/value.h"

namespace palimbrosa::party {
class Host;
}

namespace palimbrosa::app {

class App;
class Games;

// The package identity the offered games are decided by: poker only without one.
extern seam<std::function<std::string()>> gamesPackageFamily;
// The party clock's offset over this PC's clock, which game time follows (0 on the host).
extern seam<std::function<int64_t(App&)>> gamesPartyOffset;

// The hub's outlets; each only holds the facet.
class gamesNet final : public games::Net {
 public:
  explicit gamesNet(Games& g) : g_(g) {}
  int64_t Now() override;
  void Send(const std::optional<std::vector<std::string>>& to, const wire::Object& g) override;

 private:
  Games& g_;
};
class gamesUI final : public games::UI {
 public:
  explicit gamesUI(Games& g) : g_(g) {}
  void OnGameNote(const std::string& code, const std::string& arg) override;
  void OnGamesChanged() override;
  void OnInvite(const std::string& table, const std::string& by, const std::string& game) override;
  void OnRecord(const std::string& text) override;

 private:
  Games& g_;
};
class gamesThinker final : public games::Thinker {
 public:
  explicit gamesThinker(Games& g) : g_(g) {}
  void Think(std::function<void()> f) override;
  void Back(std::function<void()> f) override;
  void Stoppable(const games::StopFlag& stop) override;

 private:
  Games& g_;
};

// The games' field group. The queues and the flags are shared; the rest belongs to the games
// task.
struct gamesRun {
  std::once_flag once;
  base::BoundedQueue<std::function<void()>> q{4096};
  base::BoundedQueue<std::function<void()>> team{64};
  std::atomic<bool> running{false};
  std::string ladderAt;
  std::unique_ptr<games::Hub> hub;  // absent until built, and for good when building failed
  games::Time tm;
  bool dirty = false;
  int64_t dirtyAt = 0;
  int64_t pushedAt = 0;
  // Written by both tasks: when the last fault was noted; 0 none.
  std::atomic<int64_t> faultAt{0};
  int leftN = 0;
  int64_t leftAt = 0;  // 0: never noted
  // The games task's thread, once it runs: the only one that may call the hub.
  std::atomic<std::thread::id> task{};
  // The stop flags of the decisions given to the team, raised when the App stops.
  std::mutex thinkingMu;
  std::vector<std::weak_ptr<std::atomic<bool>>> thinking;
};

class Games {
 public:
  explicit Games(App& app);
  Games(const Games&) = delete;
  Games& operator=(const Games&) = delete;

  // Once per App: starts the games task and the bots' task.
  void start();
  // This PC now has a party line that may carry games (carried: its host relays them).
  void on(bool carried);
  // Leaving the party: the hub stops (closing the tables hosted here) and the game lines it
  // queued are drained. Returns within about 700 ms; never call it holding the App's mu.
  void off();
  // The member list changed.
  void rosterNow();
  // The person renamed this PC.
  void rename();
  // An incoming state started a new song.
  void songStarted(const wire::PlaybackState& s);
  // A game payload from another device, from the host's relay or the member's line.
  void OnGame(const std::string& from, const wire::Object& g);
  // A {m:"games", do, …} command of the page, on the page's pump: read and posted as one step
  // that calls the hub and marks the picture stale (page.cpp). A "do" not known posts nothing.
  void gamesPage(const wire::Object& m);
  // Before this PC's host stops: the game lines its members sent through it.
  void hostLeft(party::Host& h);

  // Offers the step to the games task without waiting; false when the queue is full.
  bool post(std::function<void()> step);
  // Tests pace the 500 ms tick: pace waits ms or until stop and answers false once stopped. Set
  // before start.
  void setPace(std::function<bool(std::stop_token, int64_t)> pace) { pace_ = std::move(pace); }
  // Steps served together with the look at the picture after each: a test that waits for its
  // step to be counted here sees the picture that step led to.
  int64_t Served() const { return served_.load(); }

  // ---- on the games task ----
  // The game time.
  int64_t now();
  // The hub; nullptr before it is built.
  games::Hub* hub() { return gm.hub.get(); }
  // The picture is stale.
  void changed();
  // This PC's game lines refused by its party line.
  void leftOut(int n);
  // The name the games give this PC: the settings' name as host, else its name in the party.
  std::string myName();
  // Sends the payload to the devices named, or to every member without a list.
  void send(const std::optional<std::vector<std::string>>& to, const wire::Object& g);

  // Under ThreadSanitizer, ends the process when the hub is called off the games task: each of
  // the hub's outlets checks it. Nothing in other builds.
  void onGamesTask() const;

  // ---- the outlets' work, on whatever task calls them ----
  void note(const std::string& code, const std::string& arg);
  void invite(const std::string& table, const std::string& by, const std::string& game);
  void record(const std::string& text);
  void think(std::function<void()> f);
  void back(std::function<void()> f);
  void stoppable(const games::StopFlag& stop);
  // Raises every decision's stop flag still held.
  void stopThinking();

 private:
  void run(std::stop_token st);
  void teamRun(std::stop_token st);
  bool build();
  // Runs f; a failure is noted with the words.
  void guardedStep(const std::string& words, const std::function<void()>& f);
  void fault(const std::string& words, const std::string& failure);
  void after(bool idle);
  void tick();
  void roster();
  // The games picture: the lobby, the tables, the players and this PC's own table (picture.cpp).
  wire::Object gamesPicture();

  App& app;
  gamesRun gm;
  gamesNet net_{*this};
  gamesUI ui_{*this};
  gamesThinker thinker_{*this};
  std::function<bool(std::stop_token, int64_t)> pace_;
  std::atomic<int64_t> served_{0};
};

}  // namespace palimbrosa::app

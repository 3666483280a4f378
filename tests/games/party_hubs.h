// Three hubs of one party on an in-memory net whose clock the test sets, and a rule book whose
// answers the test sets, for the tests of tables, invitations and the scoreboard.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "games/hub.h"
#include "games/rand.h"
#include "hub_probe.h"
#include "wire/codec.h"

namespace palimbrosa::games {

using Targets = std::optional<std::vector<std::string>>;

// One payload as a hub sent it.
struct Sent {
  std::string from;
  Targets to;
  wire::Object g;
  std::string k() const { return wire::OptString(&g, "k", ""); }
  bool reaches(const std::string& id) const {
    return to ? std::find(to->begin(), to->end(), id) != to->end() : from != id;
  }
};

// The net of one hub, "pc-me", at game time 0: it keeps what it was given to send.
struct OneHubNet : Net {
  int64_t Now() override { return 0; }
  void Send(const Targets& to, const wire::Object& g) override { sent.push_back({"pc-me", to, g}); }
  std::vector<Sent> sent;
};

// A rule book whose answers a test sets: it ends only when told, can throw, and counts what the
// host asks of it.
class StubRules : public Rules {
 public:
  explicit StubRules(int seats, std::string game = "rummy") : seats_(seats), game_(game) {}
  void Abandon(int seat, int64_t) override { abandons.push_back(seat); }
  std::string Act(int, const wire::Object&, int64_t) override {
    ++acts;
    if (throws) throw std::runtime_error("broken book");
    return "";
  }
  int64_t Deadline() const override { return 0; }
  std::string_view Game() const override { return game_; }
  int64_t NextAt() const override { return 0; }
  std::string Outcome() const override { return "stub over"; }
  bool Over() const override { return over; }
  int Seats() const override { return seats_; }
  void Tick(int64_t) override {}
  void Timeout(int64_t) override {}
  int Turn() const override { return 0; }
  wire::Object View(int seat, int64_t) const override { return {{"seen", seat}}; }

  bool over = false;
  bool throws = false;
  int acts = 0;
  std::vector<int> abandons;

 private:
  int seats_;
  std::string game_;
};

// Three hubs of one party, "pc-a", "pc-b" and "pc-c", joined by a net that delivers every
// payload in the order sent, with its sender, when the test flushes it.
class Party : public ::testing::Test {
 public:  // the cases of a table reach the party through the fixture
  struct Wire : Net {
    Wire(Party& p, std::string id) : p(p), id(std::move(id)) {}
    int64_t Now() override { return p.now; }
    void Send(const Targets& to, const wire::Object& g) override {
      p.queue.push_back({id, to, g});
      p.sent.push_back({id, to, g});
    }
    Party& p;
    std::string id;
  };
  struct Device {
    std::string id;
    std::unique_ptr<Hub> hub;
    std::unique_ptr<Wire> net;
    RecordingUI ui;
  };

  explicit Party(bool everyGame = true) {
    const char* names[] = {"Ann", "Bob", "Cy"};
    for (int i = 0; i < 3; ++i) {
      Device& d = devices[i];
      d.id = std::string("pc-") + static_cast<char>('a' + i);
      d.hub = NewHub(d.id, names[i], std::make_unique<JavaRand>(NewJavaRand(41 + i)), everyGame);
      d.net = std::make_unique<Wire>(*this, d.id);
      d.hub->Attach(d.net.get(), &d.ui);
    }
    roster({"pc-a", "pc-b", "pc-c"});
    for (Device& d : devices)
      d.hub->Start(true);
    flush();
    sent.clear();
  }

  Hub& a() { return *devices[0].hub; }
  Hub& b() { return *devices[1].hub; }
  Hub& c() { return *devices[2].hub; }
  RecordingUI& ui(int i) { return devices[i].ui; }

  void roster(std::vector<std::string> ids) {
    std::vector<std::string> names;
    for (const std::string& id : ids)
      names.push_back(id + "-name");
    for (Device& d : devices)
      d.hub->OnRoster(ids, names, now);
  }
  // Delivers what is queued, and what that brings, in order.
  void flush() {
    while (!queue.empty()) {
      const Sent s = queue.front();
      queue.pop_front();
      for (Device& d : devices)
        if (d.id != s.from && s.reaches(d.id)) d.hub->OnMessage(s.from, s.g, now);
    }
  }
  // What reached the device since the last clear, of that kind.
  std::vector<wire::Object> to(const std::string& id, const std::string& k) const {
    std::vector<wire::Object> got;
    for (const Sent& s : sent)
      if (s.k() == k && s.reaches(id) && s.from != id) got.push_back(s.g);
    return got;
  }
  Table& at(Hub& h, const std::string& id) { return *HubProbe::table(h, id); }
  // A game of the stub rule book at a's table of that game with a and the ids in seats 1...
  StubRules& stubbed(const std::string& table) {
    Table& t = at(a(), table);
    auto rules = std::make_unique<StubRules>(static_cast<int>(t.order.size()), t.Game);
    StubRules& r = *rules;
    t.rules = std::move(rules);
    return r;
  }
  // a opens the game, b (and c) sit, and a starts it; the table id.
  std::string playing(const std::string& game, bool withC = false) {
    const std::string id = a().OpenTable(game, nullptr);
    flush();
    b().Sit(id, -1, now);
    flush();
    if (withC) {
      c().Sit(id, -1, now);
      flush();
    }
    EXPECT_TRUE(a().StartGame(id, now));
    flush();
    sent.clear();
    return id;
  }
  static std::string why(const wire::Object& g) { return wire::OptString(&g, "why", ""); }

  Device devices[3];
  std::deque<Sent> queue;
  std::vector<Sent> sent;
  int64_t now = 1000;
};

}  // namespace palimbrosa::games

// A PC whose stage voice speaks through the test's engine and plays into the test's outputs: the
// hooks are in place before the party begins, when the stage voice is made. The outputs keep
// what they were given on the party clock, so a line's instant and length can be read off them.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/karaoke/karaoke.h"
#include "app/karaoke/stagecalls.h"
#include "play_fixture.h"
#include "volume_fixture.h"

namespace palimbrosa::app::playtest {

// A speech engine that counts what it is asked and says each line as ms of a steady tone.
class countingEngine : public stagevoice::Engine {
 public:
  explicit countingEngine(int64_t ms = 1000) : ms(ms) {}
  std::atomic<int> lines{0};
  std::atomic<int> warms{0};
  std::atomic<int> closes{0};
  void Close() override { closes++; }
  void Warm() override { warms++; }
  base::Result<stagevoice::Speech> Speak(const std::string&, const std::string&,
                                         const std::string& lang) override {
    lines++;
    return stagevoice::Speech{std::vector<int16_t>(size_t(22050 * ms / 1000), 100), 22050, lang,
                              ""};
  }

 private:
  int64_t ms;
};

// What the stage outputs were given, every output of the session in one book.
class stageSounds {
 public:
  struct played {
    int kind;
    double atMs;
    int64_t ms;  // its length
  };
  void play(const stagevoice::Clip& c, int rate) {
    std::lock_guard lock(mu);
    clips.push_back({c.Kind, c.AtMs, int64_t(c.PCM.size()) * 1000 / rate});
  }
  void remove(int kind) {
    std::lock_guard lock(mu);
    removed.push_back(kind);
  }
  void stop() { stops++; }
  // The last clip of that kind, if any came.
  std::optional<played> last(int kind) {
    std::lock_guard lock(mu);
    for (auto it = clips.rbegin(); it != clips.rend(); ++it)
      if (it->kind == kind) return *it;
    return std::nullopt;
  }
  int removals(int kind) {
    std::lock_guard lock(mu);
    return int(std::count(removed.begin(), removed.end(), kind));
  }
  std::atomic<int> opens{0};
  std::atomic<int> stops{0};

 private:
  std::mutex mu;
  std::vector<played> clips;
  std::vector<int> removed;
};

class fakeOut : public stagevoice::Out {
 public:
  fakeOut(std::shared_ptr<stageSounds> book, std::function<int64_t()> party)
      : book(std::move(book)), party(std::move(party)) {}
  bool Alive() override { return true; }
  int64_t PartyNow() override { return party(); }
  void Play(stagevoice::Clip c) override { book->play(c, Rate()); }
  int Rate() override { return 48000; }
  void Remove(int kind) override { book->remove(kind); }
  void Stop() override { book->stop(); }

 private:
  std::shared_ptr<stageSounds> book;
  std::function<int64_t()> party;
};

// Puts the engine and an output writing to sounds in the hooks (NoOwnOutput puts its own back).
inline void stageHooks(std::shared_ptr<stagevoice::Engine> engine,
                       std::shared_ptr<stageSounds> sounds) {
  stageEngineHook = [engine](auto) { return engine; };
  stageOutHook = [sounds](auto party, auto) {
    sounds->opens++;
    return base::Result<std::shared_ptr<stagevoice::Out>>(
        std::make_shared<fakeOut>(sounds, std::move(party)));
  };
}

// A hosting PC with the test's stage engine (speaks, or else engine) and outputs.
struct StageHosting : Hosting {
  explicit StageHosting(std::shared_ptr<stagevoice::Engine> speaks = nullptr) : Hosting(false) {
    stageHooks(speaks ? speaks : engine, sounds);
    port = host(false);
    EXPECT_GT(port, 0);
    EXPECT_TRUE(drained(*app));
  }
  // A karaoke command of the master's, once the host's record has come back round.
  void cmd(const wire::Object& c) {
    EXPECT_EQ(partyHost()->KaraokeCommandWhy(&c), "");
    EXPECT_TRUE(drained(*app));
    EXPECT_TRUE(drained(*app));
  }
  std::shared_ptr<countingEngine> engine = std::make_shared<countingEngine>();
  std::shared_ptr<stageSounds> sounds = std::make_shared<stageSounds>();
};

// A member PC with the test's stage engine and outputs, in the party of a host the test plays.
struct StageJoined : NoOwnOutput {
  explicit StageJoined(std::shared_ptr<countingEngine> e = std::make_shared<countingEngine>())
      : engine(std::move(e)) {
    stageHooks(engine, sounds);
    alice.app->Start();
    const size_t views = alice.page->count("karaoke");
    alice.join(bob.port());
    EXPECT_TRUE(bob.welcome("pc-00000000000000bb"));
    // The welcome's karaoke record reaches the work queue after its line is written; a call the
    // test lays before that record is taken (and shown) would be called off by it.
    EXPECT_TRUE(testing::eventually([&] { return alice.page->count("karaoke") > views; }));
    EXPECT_TRUE(testing::drained(*alice.app));
  }
  ~StageJoined() {
    alice.app->leaveParty("the test is over");
    alice.app->Stop();
  }
  std::shared_ptr<countingEngine> engine;
  std::shared_ptr<stageSounds> sounds = std::make_shared<stageSounds>();
  volumetest::ScriptedHost bob;
  testing::Peer alice{kAlice, "Alice"};
};

// A stage call as the host would send it, ending endsIn ms from now on pc's party clock, its
// line sayIn ms from now (none at 0).
inline wire::KarStage stageCallOf(testing::Peer& pc, int32_t kind, int64_t seq, int64_t endsIn,
                                  const std::string& singer, int64_t sayIn) {
  const int64_t now = pc.app->karaoke().voiceNow();
  wire::KarStage c;
  c.Kind = kind;
  c.Seq = seq;
  c.SingerId = singer;
  c.SingerName = singer.empty() ? "" : "Bo";
  c.EndHostMs = now + endsIn;
  c.SayHostMs = sayIn > 0 ? now + sayIn : 0;
  return c;
}

// The call as the host's line or broadcast brings it, once the work queue has taken it.
inline void takeCall(testing::Peer& pc, const wire::KarStage& c) {
  pc.app->OnKarStage(c);
  EXPECT_TRUE(testing::drained(*pc.app));
}

}  // namespace palimbrosa::app::playtest

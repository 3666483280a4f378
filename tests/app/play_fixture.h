// A hosting PC whose karaoke work queue runs, with the video site's probe and search played by
// the test: verdicts by id, search hits by query, every question counted.
#pragma once

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/karaoke/nativeout.h"
#include "app/karaoke/stagecalls.h"
#include "app/songs/playrun.h"
#include "app/songs/search.h"
#include "mono/mono.h"
#include "peer.h"
#include "playable/book.h"
#include "voiceout/stream.h"
#include "wire/karaoke_state.h"
#include "volume_fixture.h"

namespace palimbrosa::app::playtest {

using testing::drained;
using testing::eventually;

inline constexpr const char* kAlice = "pc-00000000000000aa";

// These PCs have no sound server: their own voice output is not there to open, as on a system
// without one. Tests of the output put a server and the real answer in place. No state of its
// own, so a fixture taken apart by a structured binding may have it as a base.
struct NoOwnOutput {
  NoOwnOutput() {
    nativeOutSupported = [] { return false; };
    // Nor a stage voice: a stage call's line ends at once, unspoken.
    stageEngineHook = [](auto) { return nullptr; };
    stageOutHook = [](auto, auto) {
      return base::Result<std::shared_ptr<stagevoice::Out>>(base::Fail("no stage output here"));
    };
  }
  ~NoOwnOutput() {
    nativeOutSupported = [] { return voiceout::Supported(); };
    stageEngineHook = [](auto note) { return stagevoice::NewEspeakEngine(std::move(note)); };
    stageOutHook = [](auto party, auto note) {
      return stagevoice::OpenNative(std::move(party), std::move(note));
    };
  }
};

class ScriptedProbe : public playable::Probe {
 public:
  int Check(const std::string& id) override {
    std::lock_guard lock(mu);
    asked.push_back(id);
    auto it = verdicts.find(id);
    return it == verdicts.end() ? playable::kUnknown : it->second;
  }
  void set(const std::string& id, int verdict) {
    std::lock_guard lock(mu);
    verdicts[id] = verdict;
  }
  std::vector<std::string> questions() {
    std::lock_guard lock(mu);
    return asked;
  }
  int timesAsked(const std::string& id) {
    int n = 0;
    for (const std::string& a : questions()) n += a == id ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu;
  std::map<std::string, int> verdicts;
  std::vector<std::string> asked;
};

class ScriptedSearch {
 public:
  void answer(const std::string& q, std::vector<Hit> hits) {
    std::lock_guard lock(mu);
    byQuery[q] = std::move(hits);
  }
  searchOutcome operator()(const std::string& q) {
    std::shared_future<void> gate;
    {
      std::lock_guard lock(mu);
      asked.push_back(q);
      gate = held;
    }
    if (gate.valid()) gate.wait();
    std::lock_guard lock(mu);
    auto it = byQuery.find(q);
    return {it == byQuery.end() ? std::vector<Hit>{} : it->second, ""};
  }
  // From now on every search waits for release before it answers.
  void hold() {
    std::lock_guard lock(mu);
    held = opened.get_future().share();
  }
  void release() { opened.set_value(); }
  bool anyAsked() {
    std::lock_guard lock(mu);
    return !asked.empty();
  }
  int timesAsked(const std::string& q) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const std::string& a : asked) n += a == q ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu;
  std::map<std::string, std::vector<Hit>> byQuery;
  std::vector<std::string> asked;
  std::promise<void> opened;
  std::shared_future<void> held;
};

inline Hit hit(const std::string& id, const std::string& title, int64_t sec = 200) {
  Hit h;
  h.VideoId = id;
  h.Title = title;
  h.DurationSec = sec;
  return h;
}

struct Hosting : NoOwnOutput, testing::Peer {
  explicit Hosting(bool startParty = true) : Peer(kAlice, "Alice") {
    // The party host counts on the real clock: the hand clock starts from it, so that the
    // host's instants (a stage call's end) lie as far ahead here as there, however long the
    // process has run.
    clock.Set(mono::NowMs());
    oldProbe = playProbe.Exchange(probe);
    oldSearch = searchYouTube.Exchange(
        [s = search](const std::string& q, int, const std::string&) { return (*s)(q); });
    app->Start();
    if (startParty) {
      port = host(false);
      EXPECT_GT(port, 0);
    }
  }
  ~Hosting() {
    app->leaveParty("the test is over");
    app->Stop();
    playProbe.Exchange(oldProbe);
    searchYouTube.Exchange(oldSearch);
  }

  std::shared_ptr<party::Host> partyHost() { return app->karSnap().host; }
  wire::PlaybackState state() { return app->karSnap().state; }
  // Loads the song on the host and waits until the work queue has taken it as a new track.
  wire::PlaybackState load(const std::string& id, const std::string& title) {
    app->loadYt(id, title);
    EXPECT_TRUE(eventually([&] { return state().VideoId == id; })) << id;
    EXPECT_TRUE(drained(*app));
    return state();
  }
  void say(const std::string& json) {
    app->HandleMessage(json);
    EXPECT_TRUE(drained(*app));
  }
  // Runs fn over the play state on the work queue.
  void onPlay(const std::function<void(playRun&)>& fn) {
    app->post([&] { app->withPlay(fn); });
    EXPECT_TRUE(drained(*app));
  }
  bool logged(const std::string& channel, const std::string& line) {
    return eventually([&] {
      for (const std::string& n : notes(channel))
        if (n == line) return true;
      return false;
    });
  }
  int count(const std::string& channel, const std::string& line) {
    int n = 0;
    for (const std::string& l : notes(channel)) n += l == line ? 1 : 0;
    return n;
  }

  int port = 0;  // the party's, once started
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  std::shared_ptr<ScriptedSearch> search = std::make_shared<ScriptedSearch>();
  std::shared_ptr<playable::Probe> oldProbe;
  SearchFunc oldSearch;
};

// An object as the page reads it back, to compare records whatever their number types.
inline std::string asRead(const wire::Object& o) {
  const base::Result<wire::Object> back = wire::Decode(wire::Encode(o));
  return back.ok() ? wire::Encode(*back) : "";
}

// A member PC whose karaoke work queue runs, in the party of a host the test plays line by line.
struct Joined : NoOwnOutput {
  Joined() {
    alice.app->Start();
    alice.join(bob.port());
    EXPECT_TRUE(bob.welcome("pc-00000000000000bb"));
  }
  ~Joined() {
    alice.app->leaveParty("the test is over");
    alice.app->Stop();
  }
  // The host's karaoke line, once this PC has taken it: once a view shows the line's record, as
  // a view that the welcome's handling sends late may come first.
  void karaoke(wire::Object line) {
    line["type"] = "karaoke";
    const std::string record = asRead(wire::KaraokeStateFromJSON(&line).ToJSON());
    const size_t views = alice.page->count("karaoke");
    bob.write(line);
    EXPECT_TRUE(eventually([&] {
      const std::vector<wire::Object> seen = alice.page->named("karaoke");
      return std::any_of(seen.begin() + std::min(views, seen.size()), seen.end(),
                         [&](const wire::Object& v) {
                           const wire::Object* st = wire::OptObject(&v, "state");
                           return st && asRead(*st) == record;
                         });
    })) << record;
    EXPECT_TRUE(drained(*alice.app));
  }
  // The host's state line for the song, once this PC has taken it.
  void play(const std::string& id, int64_t seq) {
    bob.write(wire::YtState(id, "", true, 0, 5, seq).ToJSON());
    EXPECT_TRUE(eventually([&] { return alice.app->karSnap().state.Seq == seq; })) << seq;
  }

  volumetest::ScriptedHost bob;
  testing::Peer alice{kAlice, "Alice"};
};

}  // namespace palimbrosa::app::playtest

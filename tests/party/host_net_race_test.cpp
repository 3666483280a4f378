// The host's network-health service under load, on the real clock so that its tick runs on the
// timer task: phones flood reports and flips, the master rests, keeps and renames from its line
// and from this PC's page, songs are committed, phones join and leave. Made for the thread
// checker: it must find no race, and the host must still answer at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../race_wait.h"
#include "host_net_reports.h"
#include "host_peers.h"
#include "netbook/report.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party::hosttest {
namespace host_net_race_test {

using namespace std::chrono_literals;
using racing::Deadlock;
using racing::kDeadlockAfter;

constexpr int kFlooders = 18;
constexpr auto kRunFor = 4500ms;  // two ticks at least

class CountingNet : public NotingListener, public NetListener, public HostWarnListener {
 public:
  void OnHostNetEvent(int32_t, const std::string&, const std::string&, const std::string&,
                      const std::string&) override {
    events.fetch_add(1);
  }
  void OnIdent(const std::string&) override {}
  void OnNets(const netbook::View&) override { views.fetch_add(1); }
  void OnRenamed(const std::string&, const std::string&) override {}
  void OnHostWarn(const std::string& text) override { add(warns, text); }

  std::atomic<int> events{0};
  std::atomic<int> views{0};
  std::vector<std::string> warns;
};

TEST(HostNetRace, FloodedReportsRestsCommitsAndNewcomersNeitherRaceNorDeadlock) {
  CountingNet events;
  int port = -1;
  std::shared_ptr<Host> host = RealClockHost(&events, &port);
  ASSERT_GT(port, 0);

  auto join = [&](int i, bool nr) {
    auto peer = std::make_unique<Peer>("127.0.0." + std::to_string(2 + i / 4), port);
    wire::Object hello{{"name", "P" + std::to_string(i)}};
    if (nr) hello.emplace("nr", 1);
    peer->Hello(PhoneId(i), std::move(hello));
    return peer->NextOf("welcome", kDeadlockAfter) ? std::move(peer) : nullptr;
  };
  std::vector<std::unique_ptr<Peer>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(join(i, i % 3 != 0));
    ASSERT_TRUE(flooders.back()) << i << ": " << Deadlock("the welcome");
  }
  ASSERT_TRUE(host->HostHandDeck(PhoneId(0)));

  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kFlooders; ++i) {
    tasks.emplace_back([&, i] {
      Peer& p = *flooders[i];
      std::mt19937 rng(static_cast<unsigned>(i));
      for (int n = 0; !stop.load(); ++n) {
        p.Say(NetLine(n % 2 == 0, n % 3 != 0));
        if (i == 0) {
          const std::string id = PhoneId(static_cast<int>(rng() % kFlooders));
          switch (n % 5) {
            case 0:
              p.Say(wire::Object{{"type", "cmd_rest"}, {"id", id}, {"on", n % 2}});
              break;
            case 1:
              p.Say(wire::Object{{"type", "cmd_rest"}, {"id", id}, {"keep", n % 2}});
              break;
            case 2:
              p.Say(wire::Object{{"type", "cmd_autorest"}, {"on", n % 2}});
              break;
            case 3:
              p.Say(wire::Object{{"type", "cmd_label"}, {"id", id}, {"name", "N" + id}});
              break;
            default:
              p.Say(wire::Object{{"type", "cmd_ident"}, {"id", id}});
          }
        } else if (n % 7 == 0) {
          p.Say(wire::Object{{"type", "step"}, {"out", n % 2}});
        }
        Skim(p);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // This PC's page and its songs.
  tasks.emplace_back([&] {
    for (int n = 0; !stop.load(); ++n) {
      const std::string id = PhoneId(n % kFlooders);
      host->HostRestWhy(id, n % 2 == 0);
      host->HostKeep(id, n % 3 == 0);
      if (n % 10 == 0) host->HostAutoRest(n % 20 == 0);
      host->SetHostOut(n % 4 == 0);
      netbook::Report own;
      own.Playing = n % 2 == 0;
      own.Flip = n % 3 == 0;
      host->HostNet(own);
      host->NetHeard(id);
      switch (n % 4) {
        case 0:
          host->DjLoad(n % 8 == 0 ? "dQw4w9WgXcQ" : "9bZkp7q19f0", "Song");
          break;
        case 1:
          host->DjPause();
          break;
        case 2:
          host->DjPlay();
          break;
        default:
          host->DjSeek(n * 100);
      }
      std::this_thread::sleep_for(3ms);
    }
  });
  // Newcomers and leavers, some redialling an id whose rest the book keeps.
  tasks.emplace_back([&] {
    for (int n = 0; !stop.load(); ++n) {
      const int i = kFlooders + n % 4;
      std::unique_ptr<Peer> p = join(i, n % 2 == 0);
      if (p) {
        p->Say(NetLine(true));
        host->HostRestWhy(PhoneId(i), true);
        Skim(*p);
      }
      p.reset();
      std::this_thread::sleep_for(5ms);
    }
  });

  std::this_thread::sleep_for(kRunFor);
  stop.store(true);
  for (std::thread& t : tasks)
    t.join();

  // Still answering: a newcomer is admitted with its view.
  auto late = std::make_unique<Peer>("127.0.0.40", port);
  late->Hello("ph-late", {{"nr", 1}});
  EXPECT_TRUE(late->NextOf("welcome", kDeadlockAfter)) << Deadlock("the late newcomer's welcome");
  EXPECT_TRUE(late->NextOf("nets", kDeadlockAfter)) << Deadlock("the late newcomer's view");
  EXPECT_GT(events.views.load(), 0);
  EXPECT_TRUE(events.Copy(events.warns).empty()) << "no tick failed";
  late.reset();
  flooders.clear();
  StopAndForget(host);
}

// Holds the tick that first finds the party overloaded between its verdict and the verdict's
// texts, while the master's line does what the test asks.
class OverloadHeld : public NotingListener, public NetListener {
 public:
  void OnHostNetEvent(int32_t ev, const std::string&, const std::string&, const std::string&,
                      const std::string&) override {
    if (ev == 7 && !held.exchange(true)) window();
  }
  void OnIdent(const std::string&) override {}
  void OnNets(const netbook::View&) override {}
  void OnRenamed(const std::string&, const std::string&) override {}

  std::function<void()> window;  // set before the clock moves; runs on the tick's thread
  std::atomic<bool> held{false};
};

TEST(HostNetRace, AMastersRestInTheTicksWindowStaysTheMastersRest) {
  HostFixtureOf<OverloadHeld> f;
  Host& host = *f.host;
  std::unique_ptr<Peer> max = f.Join("127.0.0.2", "ph-max", {{"name", "Max"}, {"nr", 1}});
  std::vector<std::unique_ptr<Peer>> others;
  const std::vector<std::string> late = {"ph-bob", "ph-cleo"};
  for (const std::string id : {"ph-bob", "ph-cleo", "ph-dan"}) {
    others.push_back(
        f.Join("127.0.0." + std::to_string(3 + others.size()), id, {{"name", id}, {"nr", 1}}));
    ASSERT_TRUE(others.back()) << Deadlock(id + "'s welcome");
  }
  ASSERT_TRUE(max) << Deadlock("the master's welcome");
  ASSERT_TRUE(host.HostHandDeck("ph-max"));
  // Two songs that Bob and Cleo both started late, closing in one tick: the party is overloaded
  // and the book rests one of them.
  {
    std::lock_guard lock(HostProbe::NetMu(host));
    netbook::Health& h = HostProbe::Health(host);
    const int64_t due = f.clock.NowMs() + 1000;
    for (const int64_t seq : {7, 8}) {
      h.Song(seq, due);
      for (const std::string id : {"ph-max", "ph-bob", "ph-cleo", "ph-dan"}) {
        const bool isLate = std::find(late.begin(), late.end(), id) != late.end();
        h.Start(id, seq, isLate ? 700 : 0, true, false);
      }
    }
  }
  bool answered = false;
  f.events.window = [&] {
    for (const std::string& id : late)
      max->Say(wire::Object{{"type", "cmd_rest"}, {"id", id}, {"on", 1}});
    max->Say(R"({"type":"ping","t0":1})");
    answered = max->NextOf("pong", kDeadlockAfter).has_value();
  };
  for (int i = 0; i < 22 && !f.events.held.load(); ++i)
    f.Advance(2000);
  ASSERT_TRUE(f.events.held.load()) << "the party never became overloaded";
  ASSERT_TRUE(answered) << Deadlock("the answer to the master's rests");

  for (const std::string& id : late) {
    SCOPED_TRACE(id);
    const std::shared_ptr<remote> r = host.lineFor(id).second;
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->rest.load());
    EXPECT_FALSE(r->restAuto.load()) << "the master rested it";
    std::lock_guard lock(HostProbe::NetMu(host));
    const netbook::Dev* d = HostProbe::Health(host).Entry(id);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->Resting && !d->RestedAuto);
  }
  host.HostAutoRest(false);
  for (const std::string& id : late)
    EXPECT_TRUE(host.IsOut(id)) << id << ": switching automatic rest off leaves a master's rest";
}

// Holds an armed hello between its line's tag and its entry in the book: its join note is written
// there.
class JoinHeld : public NotingListener {
 public:
  void OnHostNote(const std::string& text) override {
    NotingListener::OnHostNote(text);
    if (!text.starts_with("👋 ")) return;
    std::unique_lock lock(holdMu);
    if (!armed) return;
    armed = false;
    held = true;
    cv.notify_all();
    cv.wait_for(lock, kDeadlockAfter, [&] { return letGo; });
  }
  void Arm() {
    std::lock_guard lock(holdMu);
    armed = true;
  }
  bool WaitHeld() {
    std::unique_lock lock(holdMu);
    return cv.wait_for(lock, kDeadlockAfter, [&] { return held; });
  }
  void LetGo() {
    std::lock_guard lock(holdMu);
    letGo = true;
    cv.notify_all();
  }

 private:
  std::mutex holdMu;
  std::condition_variable cv;
  bool armed = false;
  bool held = false;
  bool letGo = false;
};

TEST(HostNetRace, ATickBetweenAJoinsTagAndItsEntryTakesItAsTheJoinItIs) {
  struct Row {
    const char* what;
    wire::Object hello;
    bool rests;  // the welcome reports the automatic rest
  };
  const std::vector<Row> rows = {
      {"its person chose the party: the automatic rest is dropped",
       {{"name", "Bob"}, {"nr", 1}, {"fj", 1}},
       false},
      {"a line back after a drop: the automatic rest holds", {{"name", "Bob"}, {"nr", 1}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HostFixtureOf<JoinHeld> f;
    Host& host = *f.host;
    std::unique_ptr<Peer> bob = f.Join("127.0.0.2", "ph-bob", {{"name", "Bob"}, {"nr", 1}});
    ASSERT_TRUE(bob) << Deadlock("Bob's first welcome");
    host.restMember("ph-bob", true, /*automatic=*/true, "", "the test's verdict");
    ASSERT_TRUE(host.IsOut("ph-bob"));
    bob->Close();
    ASSERT_TRUE(Eventually([&] { return host.lineFor("ph-bob").first == nullptr; }, kDeadlockAfter))
        << Deadlock("the end of Bob's line");
    f.Advance(2000);  // the book lets the departed device go, keeping its rest for a while

    f.events.Arm();
    bob = std::make_unique<Peer>("127.0.0.2", f.port);
    bob->Hello("ph-bob", row.hello);
    ASSERT_TRUE(f.events.WaitHeld()) << Deadlock("the join note");
    f.Advance(2000);
    f.events.LetGo();
    const std::optional<wire::Object> welcome = bob->NextOf("welcome", kDeadlockAfter);
    ASSERT_TRUE(welcome) << Deadlock("Bob's welcome");
    EXPECT_EQ(wire::OptInt(&*welcome, "rt", 0), row.rests ? 1 : 0);
    EXPECT_EQ(wire::OptInt(&*welcome, "ra", 0), row.rests ? 1 : 0);
    EXPECT_EQ(host.IsOut("ph-bob"), row.rests);
  }
}

}  // namespace host_net_race_test
}  // namespace palimbrosa::party::hosttest

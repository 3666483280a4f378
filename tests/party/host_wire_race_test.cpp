// The wire, the tunes, the desk and the leash exit under load, on the real clock: a full party of
// phones floods positions, tune lines (own moves, answers, sound path moves) and steps out and
// back, the deck holder's desk sets tunes of live and unknown ids, and this PC changes songs,
// solves and sets its desk. Made for the thread checker: it must find no race, and the host must
// still answer at the end.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "../race_wait.h"
#include "host_peers.h"
#include "party/dispatch.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party::hosttest {
namespace host_wire_race_test {

using namespace std::chrono_literals;
using racing::Deadlock;
using racing::kDeadlockAfter;

constexpr int kPhones = 24;
constexpr auto kRunFor = 3000ms;

// The host still answers: a ping's pong comes back, however long the host takes to work off
// what came before it on the line.
void ExpectPong(Peer& phone, std::chrono::milliseconds bound = kDeadlockAfter) {
  phone.Say(R"({"type":"ping"})");
  EXPECT_TRUE(phone.NextOf("pong", bound)) << Deadlock("the host's pong", bound);
}

TEST(HostWireRace, PositionsTunesStepsAndDeskSetsAcrossSongsNeitherRaceNorDeadlock) {
  NotingListener events;
  int port = -1;
  std::shared_ptr<Host> host = RealClockHost(&events, &port);
  ASSERT_GT(port, 0);
  host->SetBrain(std::make_shared<Brain>());
  host->DjLoad("dQw4w9WgXcQ", "Song");

  std::vector<std::unique_ptr<Peer>> phones = PhonesIn(port, kPhones);
  ASSERT_EQ(phones.size(), static_cast<size_t>(kPhones));
  ASSERT_TRUE(host->HostHandDeck(PhoneId(0)));

  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kPhones; ++i) {
    tasks.emplace_back([&, i] {
      Peer& p = *phones[i];
      for (int n = 0; !stop.load(); ++n) {
        const wire::PlaybackState st = host->State();
        p.Say(wire::Object{{"type", "pos"},
                           {"t0", st.AnchorMs - st.PosMs + (n % 5) * 40},
                           {"seq", st.Seq},
                           {"spread", 20}});
        wire::Object tune{{"type", "tune"}, {"nu", (n % 9) * 10 - 40}, {"fn", n % 7}};
        if (n % 3 == 0) tune.emplace("ca", 1);
        if (n % 11 == 0) tune.emplace("pm", 1);
        if (n % 4 == 0) tune.emplace("pp", 30);
        p.Say(tune);
        if (n % 13 == 0) p.Say(wire::Object{{"type", "step"}, {"out", n % 2}});
        if (i == 0) {
          p.Say(wire::Object{{"type", "cmd_tune"},
                             {"id", n % 2 == 0 ? PhoneId(n % kPhones) : "gone-" + std::to_string(n)},
                             {"nu", n % 200},
                             {"lk", n % 5 == 0}});
        }
        Skim(p);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  tasks.emplace_back([&] {
    for (int n = 0; !stop.load(); ++n) {
      if (n % 25 == 0) host->DjLoad(n % 50 == 0 ? "dQw4w9WgXcQ" : "9bZkp7q19f0", "Song");
      host->notePos(host->HostId(), host->State().AnchorMs, host->State().Seq, 10);
      host->SolvePos(true);
      host->djTune(PhoneId(n % kPhones), n % 100, false);
      host->wireQuiet(PhoneId(n % kPhones), "it stalled", true);
      host->PosSpanMs();
      host->CatchingUp(PhoneId(n % kPhones));
      host->NewcomerLeftOut(PhoneId(n % kPhones));
      std::this_thread::sleep_for(3ms);
    }
  });

  std::this_thread::sleep_for(kRunFor);
  stop.store(true);
  for (std::thread& t : tasks)
    t.join();

  ExpectPong(*phones[1]);
  phones.clear();
  StopAndForget(host);
}

// The wait above, on a host whose ping handler the test holds back: the line table is the seam.
// One held host at a time, so the gate the handler waits on can be the test's.
std::mutex pongGateMu;
std::shared_future<void> pongGate;

struct HeldPongs {
  HeldPongs() {
    std::lock_guard lock(pongGateMu);
    pongGate = open.get_future().share();
  }
  // Lets the held pong go, and the line's task end so that the host can stop.
  ~HeldPongs() { Release(); }
  void Release() {
    if (!released.exchange(true)) open.set_value();
  }
  static LineTypes Types() {
    LineTypes types = lineTypes();
    types["ping"].handle = [](Host& host, const LineCall& call) {
      std::shared_future<void> gate;
      {
        std::lock_guard lock(pongGateMu);
        gate = pongGate;
      }
      gate.wait();
      host.ping(call.line, call.msg);
    };
    return types;
  }

  std::promise<void> open;
  std::atomic<bool> released{false};
  const LineTypes types = Types();
  HostFixture f{&types};
  std::unique_ptr<Peer> phone = f.Join("127.0.0.2", "ph-held");
};

TEST(HostWireRace, APongHeldBackPastAnOrdinaryWaitStillPasses) {
  HeldPongs held;
  ASSERT_TRUE(held.phone);
  std::jthread late([&] {
    std::this_thread::sleep_for(6s);  // past the 5 s the other tests' waits allow
    held.Release();
  });
  ExpectPong(*held.phone);
}

TEST(HostWireRace, APongThatNeverComesFailsAsADeadlock) {
  HeldPongs held;
  ASSERT_TRUE(held.phone);
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    ExpectPong(*held.phone, 2s);
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_THAT(failures.GetTestPartResult(0).message(),
              ::testing::HasSubstr("deadlock: the host's pong did not come in 2 s"));
}

}  // namespace host_wire_race_test
}  // namespace palimbrosa::party::hosttest

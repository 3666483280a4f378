// The host under many members at once: 24 members at their full command pace while two tasks
// broadcast and a third changes the member list; nothing may be lost or reordered on any line.
// And Stop, which waits for the host's calls in progress so that the listener may go after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include "host_peers.h"

namespace palimbrosa::party {
namespace host_stress_test {

using namespace hosttest;

TEST(HostStress, TwentyFourBusyMembersLoseNoLine) {
  NotingListener events;
  HostOptions o;
  o.listenIp = "127.0.0.1";
  auto host = NewHost("pc-00000000000000aa", "Host", "", "", &events, o);
  const int port = host->Start(0);
  ASSERT_GT(port, 0);

  constexpr int kPeers = 24;
  constexpr int kSenders = 2;
  constexpr int kPerSender = 300;
  struct Member {
    std::unique_ptr<Peer> peer;
    std::array<std::atomic<int>, kSenders> next{};  // the number expected next from each sender
    std::atomic<bool> outOfOrder{false};
    std::atomic<int> pings{0};
    std::atomic<int> pongs{0};
  };
  std::array<Member, kPeers> members;
  for (int i = 0; i < kPeers; ++i) {
    members[i].peer = std::make_unique<Peer>("127.0.0." + std::to_string(101 + i), port);
    members[i].peer->Hello("phone-" + std::to_string(i));
    ASSERT_TRUE(members[i].peer->NextOf("welcome")) << i;
  }

  std::atomic<bool> stopSending{false};
  std::atomic<bool> stopReading{false};
  std::vector<std::thread> tasks;
  for (Member& m : members) {
    tasks.emplace_back([&m, &stopReading] {
      while (!stopReading.load()) {
        std::optional<std::string> line = m.peer->Next(50ms);
        if (!line) continue;
        base::Result<wire::Object> o = wire::Decode(*line);
        if (!o.ok()) continue;
        const std::string type = wire::OptString(&o.value(), "type", "");
        if (type == "pong") ++m.pongs;
        if (type != "load") continue;
        const int k = wire::OptInt(&o.value(), "k", -1);
        const int n = wire::OptInt(&o.value(), "n", -1);
        if (k < 0 || k >= kSenders || n != m.next[k].load()) m.outOfOrder.store(true);
        if (k >= 0 && k < kSenders) m.next[k].store(n + 1);
      }
    });
  }
  // Each member spends its whole budget at once, then one line per refill.
  std::vector<std::thread> writers;
  for (Member& m : members) {
    writers.emplace_back([&m, &stopSending] {
      for (int burst = 0; burst < wire::Amp::kCap; ++burst) {
        m.peer->Say(R"({"type":"ping","t0":1})");
        ++m.pings;
      }
      while (!stopSending.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wire::Amp::kPeriodMs));
        m.peer->Say(R"({"type":"ping","t0":2})");
        ++m.pings;
      }
    });
  }
  std::vector<std::thread> senders;
  for (int k = 0; k < kSenders; ++k) {
    senders.emplace_back([&host, k] {
      for (int n = 0; n < kPerSender; ++n) {
        host->broadcast({{"type", "load"}, {"k", k}, {"n", n}});
        std::this_thread::sleep_for(3ms);
      }
    });
  }
  std::thread churn([&host, &stopSending] {
    for (int i = 0; !stopSending.load(); ++i) {
      host->SetHostOut(i % 2 == 0);
      host->HostRename(i % 2 == 0 ? "Host" : "Host 2");
      std::this_thread::sleep_for(20ms);
    }
  });

  for (std::thread& t : senders)
    t.join();
  stopSending.store(true);
  churn.join();
  for (std::thread& t : writers)
    t.join();
  EXPECT_TRUE(Eventually(
      [&] {
        for (Member& m : members) {
          for (const auto& next : m.next)
            if (next.load() != kPerSender) return false;
          if (m.pongs.load() != m.pings.load()) return false;
        }
        return true;
      },
      20s));
  stopReading.store(true);
  for (std::thread& t : tasks)
    t.join();
  for (int i = 0; i < kPeers; ++i) {
    EXPECT_FALSE(members[i].outOfOrder.load()) << i;
    EXPECT_EQ(members[i].next[0].load(), kPerSender) << i;
    EXPECT_EQ(members[i].pongs.load(), members[i].pings.load()) << i;
  }
  EXPECT_EQ(host->connCount(), kPeers);
  host->Stop();
}

// Holds the host inside a member-list call until released.
class BlockingListener : public RecordingListener {
 public:
  void OnMembersChanged(const std::vector<wire::Member>& list) override {
    if (list.size() == 1 && !blocked.exchange(true)) {
      entered.set_value();
      release.get_future().wait();
    }
  }
  std::atomic<bool> blocked{false};
  std::promise<void> entered;
  std::promise<void> release;
};

TEST(HostStop, WaitsForTheHostsCallsInProgress) {
  BlockingListener events;
  HostOptions o;
  o.listenIp = "127.0.0.1";
  auto host = NewHost("pc-00000000000000aa", "Host", "", "", &events, o);
  const int port = host->Start(0);
  Peer peer("127.0.0.2", port);
  peer.Hello("phone-1");
  ASSERT_TRUE(peer.NextOf("welcome"));
  peer.Close();  // its line's task now tells the listener, and waits there
  events.entered.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] { host->Stop(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  events.release.set_value();
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

}  // namespace host_stress_test
}  // namespace palimbrosa::party

// A PC member against this program's own host, over loopback: the welcome with the party's
// state, a new state, the clock estimate from the host's pongs, and the end of the party line.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client_peer.h"
#include "host_peers.h"
#include "party/client.h"
#include "party/host.h"

namespace palimbrosa::party {
namespace client_host_test {

using clienttest::CloseAndForget;
using clienttest::RecordingAll;
using namespace std::chrono_literals;

// The host's own monotonic clock, far from the member's, so the estimate has something to find.
class HostClock final : public mono::Clock {
 public:
  static constexpr int64_t kShiftMs = int64_t{5} << 40;
  int64_t NowMs() const override { return mono::NowMs() + kShiftMs; }
};

class MemberOfRealHost : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions o;
    o.clock = &hostClock;
    o.timersByHand = true;
    o.listenIp = "127.0.0.1";
    host = NewHost("pc-00000000000000aa", "Host PC", "192.168.1.10", "Linux PC", &events, o);
    host->Seed(wire::YtState("dQw4w9WgXcQ", "Song", true, 12000, hostClock.NowMs() + 4500, 7),
               std::nullopt, "", true);
    port = host->Start(0);
    ASSERT_GT(port, 0);

    ClientOptions c;
    c.myId = "pc-0123456789abcdef";
    c.myName = "Ana";
    c.hostIp = "127.0.0.1";
    c.port = port;
    c.listener = &member;
    client = Client::NewClient(c);
    client->SetAppVersion("6.65.1");
    client->Connect();
  }
  void TearDown() override {
    EXPECT_TRUE(CloseAndForget(client));
    if (host) hosttest::StopAndForget(host);
  }

  HostClock hostClock;
  hosttest::RecordingListener events;
  std::shared_ptr<Host> host;
  int port = -1;
  RecordingAll member;
  std::shared_ptr<Client> client;
};

TEST_F(MemberOfRealHost, WelcomeStateAndClock) {
  ASSERT_TRUE(member.WaitFor("OnWelcome"));
  const std::vector<std::string> calls = member.Calls();
  const auto welcome = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
    return c.rfind("OnWelcome", 0) == 0;
  });
  ASSERT_NE(welcome, calls.end());
  // The host's name, its own members' count aside, the state's seq 7 and the deck and lock.
  EXPECT_EQ(welcome->rfind("OnWelcome(Host PC,", 0), 0u) << *welcome;
  EXPECT_NE(welcome->find(",7,pc-00000000000000aa,0,true)"), std::string::npos) << *welcome;
  EXPECT_TRUE(client->HostCanEnd());

  const wire::PlaybackState old = host->State();
  const wire::PlaybackState next = old.Derive(false, 15000, hostClock.NowMs(), old.Seq + 1);
  ASSERT_TRUE(host->setStateIf(nullptr, next));
  ASSERT_TRUE(member.WaitFor("OnState"));
  EXPECT_EQ(member.Count("OnState(8,yt,dQw4w9WgXcQ,,false)"), 1);

  // Pings leave every 150 ms at first; three pongs make the estimate ready.
  ASSERT_TRUE(hosttest::Eventually([&] { return client->Clock().IsReady(); }, 5s));
  const int64_t partyNow = mono::NowMs() + client->Clock().OffsetMs();
  EXPECT_LE(std::llabs(partyNow - hostClock.NowMs()), 20) << "loopback: within a few ms";
}

TEST_F(MemberOfRealHost, TheHostStoppingClosesTheLine) {
  ASSERT_TRUE(member.WaitFor("OnWelcome"));
  host->Stop();
  ASSERT_TRUE(member.WaitFor("OnDisconnected"));
  EXPECT_EQ(member.Count("OnDisconnected(connection closed,closed)"), 1);
}

}  // namespace client_host_test
}  // namespace palimbrosa::party

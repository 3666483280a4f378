// Sending: a member that stops reading costs only itself, the longest text a line carries, the
// silence after the party's end, and later's one run per second.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "host_peers.h"
#include "jrt/text.h"

namespace palimbrosa::party {
namespace host_send_test {

using namespace hosttest;

TEST(HostSend, AMemberThatStopsReadingLosesItsOwnLinesOnly) {
  HostFixture f;
  Peer stalled("127.0.0.90", f.port, /*rcvBuf=*/4096);
  stalled.Hello("phone-slow");
  ASSERT_TRUE(stalled.NextOf("welcome"));
  auto reader = f.Join("127.0.0.91", "phone-fast");
  ASSERT_TRUE(reader);
  const std::shared_ptr<LineConn> slow = f.host->lineFor("phone-slow").first;
  ASSERT_TRUE(slow);

  constexpr int kBlobs = 1500;
  int got = 0;
  bool inOrder = true;
  std::thread reading([&] {
    while (got < kBlobs) {
      std::optional<std::string> line = reader->Next(10s);
      if (!line) return;
      if (line->find("\"type\":\"blob\"") == std::string::npos) continue;
      inOrder = inOrder && line->find("\"i\":" + std::to_string(got) + ",") != std::string::npos;
      ++got;
    }
  });
  const int64_t queuedBefore = slow->Queued();
  const std::string pad(4000, 'x');
  for (int i = 0; i < kBlobs; ++i)
    f.host->broadcast({{"type", "blob"}, {"i", i}, {"pad", pad}});
  reading.join();

  EXPECT_EQ(got, kBlobs);
  EXPECT_TRUE(inOrder);
  EXPECT_LT(slow->Queued() - queuedBefore, kBlobs);  // some were dropped for it
  EXPECT_GE(slow->Queued() - slow->Written(), static_cast<int64_t>(kQueueLines));
  EXPECT_FALSE(slow->IsClosed());  // its own write deadline ends it, later
}

TEST(HostSend, TextsOf65536UnitsReachNobody) {
  HostFixture f;
  auto peer = f.Join("127.0.0.92", "phone-1");
  ASSERT_TRUE(peer);
  // One character outside the basic plane counts two units.
  auto sized = [](int units) {
    std::string pad = "😀" + std::string(static_cast<size_t>(units - 21), 'a');
    wire::Object o{{"type", "x"}, {"t", pad}};
    EXPECT_EQ(jrt::Len(wire::Encode(o)), units);
    return o;
  };
  f.host->broadcast(sized(65536));
  f.host->send(*f.host->lineFor("phone-1").first, sized(65536));
  f.host->broadcast(sized(65535));
  auto line = peer->NextOf("x");
  ASSERT_TRUE(line);
  EXPECT_EQ(jrt::Len(wire::Encode(*line)), 65535);
}

TEST(HostSend, NothingIsBroadcastAfterThePartyEnded) {
  HostFixture f;
  auto peer = f.Join("127.0.0.93", "phone-1");
  ASSERT_TRUE(peer);
  HostProbe::SetPartyOver(*f.host);
  f.host->broadcast({{"type", "x"}});
  // From one music file to another: the state with the reset in front of it for this phone.
  f.host->DjLoadFile("fileA", "A", 1, "192.168.1.10", 8080, false);
  f.host->DjLoadFile("fileB", "B", 1, "192.168.1.10", 8080, false);
  EXPECT_EQ(f.host->State().FileId, "fileB");
  EXPECT_TRUE(peer->Quiet(200ms));
}

TEST(HostSend, LaterRunsOnceASecondAfterTheFirstCall) {
  HostFixture f;
  std::atomic<bool> flag{false};
  int runs = 0;
  for (int i = 0; i < 10; ++i) {
    f.host->later(flag, [&] { ++runs; });
    f.Advance(99);
  }
  f.Advance(999 - 990);
  EXPECT_EQ(runs, 0);
  f.Advance(1);
  EXPECT_EQ(runs, 1);
  f.host->later(flag, [&] { ++runs; });
  f.Advance(1000);
  EXPECT_EQ(runs, 2);
}

TEST(HostSend, APendingLaterDoesNotRunAfterStopOrTheEnd) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "party over");
    HostFixture f;
    std::atomic<bool> flag{false};
    int runs = 0;
    f.host->later(flag, [&] { ++runs; });
    if (stop) {
      f.host->Stop();
    } else {
      HostProbe::SetPartyOver(*f.host);
    }
    f.Advance(1000);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(flag.load());
  }
}

}  // namespace host_send_test
}  // namespace palimbrosa::party

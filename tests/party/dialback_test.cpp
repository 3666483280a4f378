// The host's call-backs: the decision's checks in their order and its limits, on the host's hand
// clock with a dial that the test holds or lets go; then the real dial from a chosen source
// address, and a call-back line that says hello and becomes a member.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_peers.h"
#include "party/dialback.h"

namespace palimbrosa::party {
namespace dialback_test {

using namespace hosttest;

// A dial that records its calls and fails at once, or waits for the test to let one call go.
struct FakeDial {
  dialBackDialFn fn() {
    return [this](const std::string& local, const std::string& target, std::chrono::milliseconds) {
      std::unique_lock lock(mu);
      calls.push_back(local + ">" + target);
      ++flying;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold || free > 0; });
      if (hold) --free;
      --flying;
      cv.notify_all();
      return dialBackConn{-1, "dial tcp " + target + ": connect: connection refused"};
    };
  }
  void holdAll() {
    std::lock_guard lock(mu);
    hold = true;
  }
  void letOneGo() {
    std::lock_guard lock(mu);
    ++free;
    cv.notify_all();
  }
  void letAllGo() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  bool flyingIs(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return flying == n; });
  }
  std::string last() {
    std::lock_guard lock(mu);
    return calls.empty() ? "" : calls.back();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool hold = false;
  int free = 0;
  int flying = 0;
};

struct DialBackTest : ::testing::Test {
  DialBackTest() {
    HostProbe::DialBack(*f.host).dial = dial.fn();
  }
  ~DialBackTest() override { dial.letAllGo(); }
  std::pair<int, std::string> ask(const std::string& id, int n, const std::string& from = "10.42.0.2",
                                  int port = 40001) {
    return f.host->DialBackFrom(id, n, from, port, "10.42.0.1");
  }
  // The record's dial has come back.
  bool idle(const std::string& id) {
    return Eventually([&] {
      dialBackState& db = HostProbe::DialBack(*f.host);
      std::lock_guard lock(db.mu);
      auto it = db.ids.find(id);
      return it != db.ids.end() && !it->second.flying;
    });
  }
  bool held(const std::string& id) {
    dialBackState& db = HostProbe::DialBack(*f.host);
    std::lock_guard lock(db.mu);
    return db.ids.count(id) > 0;
  }
  FakeDial dial;  // outlives the host, whose dial tasks use it to their end
  HostFixture f;
};

TEST_F(DialBackTest, InputChecksComeFirst) {
  struct Row {
    const char* what;
    std::string id;
    int n;
    std::string from;
    int port;
    bool loopbackOk;
    int code;
    std::string words;
  };
  const Row rows[] = {
      {"no id", "", 1, "10.42.0.2", 40001, false, 4, "no PC or port named"},
      {"no number", "pc-bb", 0, "10.42.0.2", 40001, false, 4, "no PC or port named"},
      {"port 0", "pc-bb", 1, "10.42.0.2", 0, false, 4, "no PC or port named"},
      {"port 65536", "pc-bb", 1, "10.42.0.2", 65536, false, 4, "no PC or port named"},
      {"outside", "pc-bb", 1, "8.8.8.8", 40001, false, 4,
       "not an address on the party's network: 8.8.8.8"},
      {"loopback", "pc-bb", 1, "127.0.0.1", 40001, false, 4,
       "not an address on the party's network: 127.0.0.1"},
      {"own id", "pc-00000000000000aa", 1, "10.42.0.2", 40001, false, 6, "its line is up"},
      {"loopback allowed", "pc-bb", 1, "127.0.0.1", 40001, true, 0, "dialling 127.0.0.1:40001"},
  };
  for (const Row& r : rows) {
    HostProbe::DialBack(*f.host).loopbackOk = r.loopbackOk;
    EXPECT_EQ(f.host->DialBackFrom(r.id, r.n, r.from, r.port, "10.42.0.1"),
              std::make_pair(r.code, r.words))
        << r.what;
  }
  EXPECT_TRUE(f.events.WaitFor(f.events.notes,
                               "📞 the call-back to pc-bb at 127.0.0.1:40001 (its call #1) did not "
                               "connect: dial tcp 127.0.0.1:40001: connect: connection refused"));
  EXPECT_EQ(dial.count(), 1u);

  auto stopped = NewHost("pc-00000000000000aa", "Host PC", "192.168.1.10", "Linux PC", &f.events);
  EXPECT_EQ(stopped->DialBackFrom("pc-bb", 1, "10.42.0.2", 40001, "10.42.0.1"),
            std::make_pair(4, std::string("this PC hosts no party")));
}

TEST_F(DialBackTest, AMembersLiveLineRefusesAndForgetsItsRecord) {
  auto peer = f.Join("127.0.0.20", "pc-bb");
  ASSERT_TRUE(peer);
  f.Advance(3000);  // silent for 3 s: the line does not count as up
  ASSERT_EQ(ask("pc-bb", 1).first, 0);
  ASSERT_TRUE(idle("pc-bb"));
  peer->Say(wire::Object{{"type", "ping"}, {"t", 1}});
  ASSERT_TRUE(Eventually([&] { return ask("pc-bb", 2).first == 6; }));
  EXPECT_FALSE(held("pc-bb"));
  f.Advance(2999);
  EXPECT_EQ(ask("pc-bb", 2), std::make_pair(6, std::string("its line is up")));
  f.Advance(1);
  // The record went with the live line: call #1 is new again.
  EXPECT_EQ(ask("pc-bb", 1).first, 0);
}

TEST_F(DialBackTest, OneAskerNumbersGapsAndFlights) {
  EXPECT_EQ(ask("pc-a", 1), std::make_pair(0, std::string("dialling 10.42.0.2:40001")));
  ASSERT_TRUE(idle("pc-a"));
  EXPECT_EQ(dial.last(), "10.42.0.1>10.42.0.2:40001") << "dialled from the address asked";
  EXPECT_EQ(ask("pc-a", 1), std::make_pair(1, std::string("call #1 dialled already")));
  f.Advance(1999);
  EXPECT_EQ(ask("pc-a", 2), std::make_pair(2, std::string("dialled 1999 ms ago")));
  f.Advance(1);
  dial.holdAll();
  EXPECT_EQ(ask("pc-a", 2).first, 0);
  ASSERT_TRUE(dial.flyingIs(1));
  EXPECT_EQ(ask("pc-a", 3), std::make_pair(5, std::string("a call-back to it is under way")));
  dial.letAllGo();
  ASSERT_TRUE(idle("pc-a"));
  EXPECT_EQ(dial.count(), 2u);
  // Numbers are forgotten 120 s after the last dial.
  f.Advance(119999);
  EXPECT_EQ(ask("pc-a", 1).first, 1);
  f.Advance(1);
  EXPECT_EQ(ask("pc-a", 1).first, 0);
  // A host address that is no strictly written private IPv4 binds no source.
  ASSERT_TRUE(idle("pc-a"));
  f.Advance(2000);
  EXPECT_EQ(f.host->DialBackFrom("pc-a", 9, "10.42.0.2", 40001, "010.42.0.1").first, 0);
  ASSERT_TRUE(idle("pc-a"));
  EXPECT_EQ(dial.last(), ">10.42.0.2:40001");
}

TEST_F(DialBackTest, TheBucketAndTheBookOfAskers) {
  // Four at once, the fifth within the second is refused.
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(ask("pc-" + std::to_string(i), 1).first, 0) << i;
  EXPECT_EQ(ask("pc-4", 1), std::make_pair(3, std::string("too many call-backs at once")));
  EXPECT_FALSE(held("pc-4"));
  f.Advance(4000);

  // 32 in flight: a 33rd has no room until one of them is idle.
  dial.letAllGo();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(idle("pc-" + std::to_string(i)));
  dial.holdAll();
  for (int i = 0; i < 32; i++) {
    f.Advance(1000);
    ASSERT_EQ(ask("pc-" + std::to_string(i), 7).first, 0) << i;
  }
  ASSERT_TRUE(dial.flyingIs(32));
  f.Advance(1000);
  EXPECT_EQ(ask("pc-new", 1), std::make_pair(3, std::string("too many PCs asking at once")));
  dial.letOneGo();
  ASSERT_TRUE(dial.flyingIs(31));
  // The dial has returned; its record's flight mark follows a moment later.
  ASSERT_TRUE(Eventually([&] {
    f.Advance(1000);
    return ask("pc-new", 1).first == 0;
  }));
  EXPECT_TRUE(held("pc-new"));
}

TEST(DialBackReal, FromAChosenSourceToAListenerThatSaysHello) {
  // The member's call-back port on loopback.
  const int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ln, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ln, 4), 0);
  socklen_t len = sizeof a;
  getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  dialBackConn plain = dialBackDial("127.0.0.2", "127.0.0.1:" + std::to_string(port), 3000ms);
  ASSERT_GE(plain.fd, 0) << plain.err;
  const int seen = accept(ln, nullptr, nullptr);
  ASSERT_GE(seen, 0);
  EXPECT_EQ(PeerIpOf(seen), "127.0.0.2");
  close(seen);
  close(plain.fd);

  HostFixture f;
  HostProbe::DialBack(*f.host).loopbackOk = true;
  EXPECT_EQ(f.host->DialBackFrom("pc-bb", 1, "127.0.0.1", port, "127.0.0.2"),
            std::make_pair(0, "dialling 127.0.0.1:" + std::to_string(port)));
  const int line = accept(ln, nullptr, nullptr);
  ASSERT_GE(line, 0);
  EXPECT_EQ(PeerIpOf(line), "127.0.0.2");
  ASSERT_TRUE(f.events.WaitFor(f.events.notes, "📞 called pc-bb back at 127.0.0.1:" +
                                                   std::to_string(port) +
                                                   " (its call #1): the line is open — it says "
                                                   "hello first"));
  const std::string hello = wire::Encode(
      wire::Object{{"type", "hello"}, {"id", "pc-bb"}, {"name", "Bob"}, {"ver", kWireVersion}}) + "\n";
  ASSERT_EQ(send(line, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  EXPECT_TRUE(Eventually([&] { return f.host->isMember("pc-bb"); }));
  EXPECT_TRUE(Eventually([&] {
    dialBackState& db = HostProbe::DialBack(*f.host);
    std::lock_guard lock(db.mu);
    return db.ids.empty();
  })) << "an admitted hello settles its call-back";
  close(line);
  close(ln);
}

}  // namespace dialback_test
}  // namespace palimbrosa::party

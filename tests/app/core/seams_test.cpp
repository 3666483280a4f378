/*
 * Exercises the replaceable functions the app calls through, the TCP listener for call-backs, the
 * value that is made on first use, and one gain constant. A replacement is held by a guard object
 * and lasts as long as its scope. The listener test uses real loopback sockets, and the lazy test
 * real threads released together.
 */
#include "app/core/seams.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "jrt/numbers.h"
#include "restore.h"

namespace palimbrosa::app {
namespace seams_test {

using testing::Restore;

TEST(Seams, AReplacementReachesEveryCallerAndTheDefaultComesBack) {
  EXPECT_EQ(seamIfaceOf("127.0.0.1"), "lo");
  {
    std::vector<std::string> asked;
    // The guard puts the default back when the scope ends. It is declared after `asked`, which its
    // function writes to, and so is destroyed before it.
    Restore<std::function<std::string(const std::string&)>> fake(seamIfaceOf,
                                                                 [&](const std::string& ip) {
                                                                   asked.push_back(ip);
                                                                   return std::string("wlan-fake");
                                                                 });
    EXPECT_EQ(seamIfaceOf("127.0.0.1"), "wlan-fake");
    EXPECT_EQ(seamIfaceOf("10.0.0.9"), "wlan-fake");
    EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1", "10.0.0.9"}));
  }
  EXPECT_EQ(seamIfaceOf("127.0.0.1"), "lo");
}

// Text that is no address gives an empty name, just like an address no interface holds; neither is
// an error.
TEST(Seams, InterfaceOfAnAddress) {
  struct Case {
    const char* ip;
    const char* want;
  };
  for (const Case& c : {
           Case{"127.0.0.1", "lo"},
           Case{"::ffff:127.0.0.1", "lo"},  // IPv4-mapped counts as IPv4
           Case{"::1", ""},                 // IPv6 proper does not
           Case{"203.0.113.7", ""},         // held by no interface here
           Case{"not an address", ""},
           Case{"", ""},
       }) {
    EXPECT_EQ(interfaceOf(c.ip), c.want) << c.ip;
  }
}

TEST(Seams, TheCallBackListenerTakesLinesOnAFreePort) {
  base::Result<TcpListener> l = seamCallBackListen();
  ASSERT_TRUE(l.ok()) << l.error();
  ASSERT_GT(l->port(), 0);

  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(l->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake for a listening socket by itself, so one thread can connect
  // first and accept afterwards.
  EXPECT_EQ(::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  int accepted = ::accept(l->fd(), nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) ::close(accepted);
  ::close(c);

  // Two listeners at once get ports of their own.
  base::Result<TcpListener> second = listenAnyIPv4();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->port(), l->port());
}

TEST(Lazy, TasksAskingAtOnceGetOneValueMadeOnce) {
  std::atomic<int> made{0};
  lazy<int> probe([&]() -> lazy<int>::Made {
    made++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race
    return std::make_shared<int>(7);
  });
  constexpr int kTasks = 8;
  std::vector<std::shared_ptr<int>> got(kTasks);
  // Holds the eight tasks until the last has arrived, so that their first calls to get overlap.
  std::barrier start(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; i++) {
      tasks.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each task writes only its own slot, and the vector is not resized meanwhile, so no lock
        // is needed.
        got[i] = probe.get().value();
      });
    }
  }
  EXPECT_EQ(made.load(), 1);
  // Pointers are compared, not numbers: a second object that also held 7 would fail here.
  for (const auto& p : got)
    EXPECT_EQ(p, got[0]);
  EXPECT_EQ(*got[0], 7);
}

// A failure is kept just like a value: three calls to get run the maker once.
TEST(Lazy, TheFirstFailureIsEveryLaterAnswer) {
  int calls = 0;
  lazy<int> failing([&]() -> lazy<int>::Made {
    calls++;
    return base::Fail("netlink: permission denied");
  });
  for (int i = 0; i < 3; i++) {
    auto r = failing.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "netlink: permission denied");
  }
  EXPECT_EQ(calls, 1);

  // An exception from the maker does not escape get; its text becomes the stored error.
  lazy<int> throwing([]() -> lazy<int>::Made { throw std::runtime_error("no sockets left"); });
  EXPECT_EQ(throwing.get().error(), "no sockets left");
  EXPECT_EQ(throwing.get().error(), "no sockets left");
}

TEST(Gain, MinusSixDecibelsIsTheDoubleThePhonesWrite) {
  // Six decibels down is 10^(-6/20) = 10^-0.3. The comparison is exact on purpose, since a
  // neighbouring double would print other digits.
  EXPECT_EQ(gainMinus6dB, std::pow(10.0, -0.3));
  EXPECT_EQ(jrt::DoubleString(gainMinus6dB), "0.5011872336272722");
}

}  // namespace seams_test
}  // namespace palimbrosa::app

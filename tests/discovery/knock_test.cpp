// Door knocks and the host watch between network namespaces: an open port, a closed one and one
// whose packets are dropped, KnockAll's settle rule, and the watch of a host's mDNS answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "discovery/advertiser.h"
#include "discovery/knock.h"
#include "discovery/mdns.h"
#include "mono/mono.h"
#include "netns.h"

namespace palimbrosa::discovery {
namespace knock_test {

using testing::Lan;
using testing::Run;

constexpr int kOpenPort = 42901, kClosedPort = 42903, kDroppedPort = 42904;

// Member 2 of a two-namespace LAN: open on 42901, nothing on 42903, 42904 and 53 dropped.
struct Doors {
  Doors() {
    if (!lan.failure().empty()) return;
    listener = testing::ListenIn(lan.member(2), kOpenPort);
    for (int port : {kDroppedPort, 53})
      if (dropped.empty())
        dropped = Run(lan.member(2).exec({"iptables", "-A", "INPUT", "-p", "tcp", "--dport",
                                          std::to_string(port), "-j", "DROP"}));
  }
  ~Doors() {
    if (listener >= 0) close(listener);
  }
  Lan lan{2};
  int listener = -1;
  std::string dropped;  // why the DROP rule could not be set, or ""
};

TEST(Knock, EachDoorGivesItsVerdictInItsTime) {
  Doors d;
  REQUIRE_LAN(d.lan);
  ASSERT_EQ(d.dropped, "") << "iptables in the namespace";
  struct Case {
    const char* what;
    std::string ip;
    int port;
    int verdict;
    int64_t atLeast, below;  // ms
  } cases[] = {
      {"open", Lan::ip(2), kOpenPort, kOpen, 0, 200},
      {"nothing listening", Lan::ip(2), kClosedPort, kRefused, 0, 200},
      {"dropped", Lan::ip(2), kDroppedPort, kNoAnswer, 300, 600},
      {"port 0", Lan::ip(2), 0, kNoAnswer, 0, 50},
      {"no address", "", kOpenPort, kNoAnswer, 0, 50},
      {"not IPv4", "fe80::1", kOpenPort, kNoAnswer, 0, 50},
  };
  d.lan.member(1).enter([&] {
    for (const Case& c : cases) {
      const int64_t t0 = mono::NowMs();
      EXPECT_EQ(Knock(c.ip, c.port, 300), c.verdict) << c.what;
      const int64_t took = mono::NowMs() - t0;
      EXPECT_GE(took, c.atLeast) << c.what;
      EXPECT_LT(took, c.below) << c.what;
    }
    EXPECT_EQ(Knock(Lan::ip(2), kOpenPort, 0), kNoAnswer) << "no time to knock";
  });
}

TEST(Knock, AllReturnsAsSoonAsTheVerdictsSettleTheQuestion) {
  Doors d;
  REQUIRE_LAN(d.lan);
  ASSERT_EQ(d.dropped, "");
  const std::string own = Lan::ip(1), peer = Lan::ip(2);
  d.lan.member(1).enter([&] {
    struct Case {
      const char* what;
      std::string own;
      int hostPort;
      std::vector<std::string> others;
      std::string gateway;
      KnockVerdicts want;
      int64_t atLeast, below;
    } cases[] = {
        // The host is open: done at once, the dropped others count as not answered.
        {"host open", "", kOpenPort, {peer, "", peer}, "", {kNoAnswer, kOpen, 3, 0}, 0, 200},
        // Own refused, host silent: the first other that answers settles it.
        {"another answers", own, kDroppedPort, {peer}, "", {kRefused, kNoAnswer, 1, 1}, 300, 700},
        // Nobody else answers: time-out + 400 ms.
        {"nobody", own, kDroppedPort, {}, "", {kRefused, kNoAnswer, 0, 0}, 300, 600},
        // Own gives no answer: settled once the host's knock is done too.
        {"own silent", "", kClosedPort, {}, peer, {kNoAnswer, kRefused, 1, 0}, 0, 300},
    };
    // Knocks at 42901 on the others; "another answers" dials 42901 of member 2 (open) while the
    // host is the dropped port.
    for (const Case& c : cases) {
      const int64_t t0 = mono::NowMs();
      const int port = std::string(c.what) == "another answers" ? kOpenPort : kDroppedPort;
      KnockVerdicts v = KnockAll(c.own, peer, c.hostPort, c.others, port, c.gateway, 300);
      const int64_t took = mono::NowMs() - t0;
      EXPECT_EQ(v.own, c.want.own) << c.what;
      EXPECT_EQ(v.host, c.want.host) << c.what;
      EXPECT_EQ(v.count, c.want.count) << c.what;
      EXPECT_EQ(v.answered, c.want.answered) << c.what;
      EXPECT_GE(took, c.atLeast) << c.what;
      EXPECT_LT(took, c.below) << c.what;
    }
  });
}

}  // namespace knock_test
}  // namespace palimbrosa::discovery

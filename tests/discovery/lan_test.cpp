// Discovery on a real LAN: two network namespaces on one bridge. A call-back request broadcast
// from one reaches a listener in the other, and the host's mDNS answer, multicast on the chosen
// LAN's interface, reaches two sockets sharing port 5353 there: the independent library's and
// one of ours.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "discovery/datagrams.h"
#include "discovery/mdns.h"
#include "discovery/system.h"
#include "hex.h"
#include "netns.h"
#include "wire/codec.h"

namespace palimbrosa::discovery {
namespace lan_test {

using testing::Child;
using testing::Hex;
using testing::kPeerScript;
using testing::kPython;
using testing::Lan;
using testing::Unhex;

// Sends real datagrams from member 1 of a two-member LAN and checks what member 2 receives. A
// python child listens there and reports through its output lines; the multicast test adds a C++
// socket on a thread. Both tests wait for the listeners to be ready before sending, because UDP
// does not keep a datagram for a socket that is not bound yet. The first test counts copies, the
// second compares contents.
constexpr int kDiscoveryPort = 42902;

TEST(LanEndToEnd, ACallBackRequestReachesTheHostOncePerBroadcastAddress) {
  Lan lan(2);
  REQUIRE_LAN(lan);
  Child listener(lan.member(2).exec({kPython, kPeerScript, "udp", std::to_string(kDiscoveryPort)}));
  ASSERT_EQ(listener.readLine().value_or("silent"), "ready");
  const DialMe d{"pc-0011223344556677", "Ana", "pc-8899aabbccddeeff", "Kitchen",
                 Lan::ip(2) + ":42901", 40001, 7};

  // Sends from member 1 (with its LAN, or none), then a unicast mark behind the request on the
  // same path; answers the send's verdict and the copies that arrived before the mark.
  auto round = [&](bool withNet) {
    // Stays false if an ASSERT below fails, since that leaves just the lambda and round carries
    // on.
    bool sent = false;
    lan.member(1).enter([&] {
      // Has to run inside enter, where the interfaces are member 1's.
      std::optional<Net> net = LocalNet();
      ASSERT_TRUE(net);
      EXPECT_EQ(IPText(net->Broadcast), "10.43.0.255");
      sent = SendDialMe(d, withNet ? net : std::nullopt, kDiscoveryPort);
      // The mark goes out even when the request could not, which gives the loop below its end: in
      // the last round it is the first line read, hence 0 copies.
      ASSERT_TRUE(detail::sendEach("mark", {*ParseIPv4(Lan::ip(2))}, kDiscoveryPort));
    });
    int copies = 0;
    for (;;) {
      // The peer prints each datagram as a line of hex, so the mark is compared in hex too. A
      // missing line also ends the loop.
      std::optional<std::string> line = listener.readLine();
      if (!line || *line == Hex("mark")) break;
      ++copies;
      EXPECT_EQ(ParseDialMe(Unhex(*line)), d) << *line;
    }
    return std::to_string(sent) + " " + std::to_string(copies);
  };
  EXPECT_EQ(round(true), "1 2") << "the subnet's broadcast and 255.255.255.255";
  // The subnet's own route stays, so its broadcast still gets through. The deletion also holds for
  // the last round, which passes no net and so has neither way out; the order of the rounds
  // matters.
  ASSERT_EQ(lan.member(1).in({"route", "del", "default"}), "");
  EXPECT_EQ(round(true), "1 1") << "255.255.255.255 has no way out without a default route";
  EXPECT_EQ(round(false), "0 0") << "no send succeeded";
}

TEST(LanEndToEnd, TheAnswerMulticastOnTheLanReachesBothSocketsSharingThePort) {
  Lan lan(2);
  REQUIRE_LAN(lan);
  Child reader(lan.member(2).exec({kPython, kPeerScript, "mdns", Lan::ip(2)}));

  std::promise<void> ours;
  std::future<void> oursReady = ours.get_future();
  std::string got;
  std::thread listen([&] {
    lan.member(2).enter([&] {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      // Must come before bind, or the port already held by the python peer would be refused.
      EXPECT_TRUE(setReuseAddr(fd).ok());
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(kMdnsPort);
      const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
      std::optional<Net> net = LocalNet();
      ip_mreqn join{};
      std::copy(mdnsGroup.begin(), mdnsGroup.end(), reinterpret_cast<uint8_t*>(&join.imr_multiaddr));
      // The index ties the membership to the LAN's interface; 0 would leave the choice to the
      // kernel.
      join.imr_ifindex = net ? net->Iface.Index : 0;
      const bool joined =
          setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
      // If the answer is lost, recv gives up after 30 seconds and got stays empty, so the join
      // below still returns.
      timeval deadline{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
      // Signalled even when bind or join failed, so that the main thread does not wait for ever;
      // the outcome is checked after the close.
      ours.set_value();
      if (bound && joined) {
        char buf[9000];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
      }
      close(fd);
      EXPECT_TRUE(bound && joined) << "bound " << bound << ", joined " << joined;
    });
  });
  ASSERT_EQ(reader.readLine().value_or("silent"), "ready");
  // The answer is sent once, so both sockets must have joined the group by now.
  oursReady.wait();

  const std::string answer =
      serviceAnswer(0, "Kitchen._palimbrosa._tcp.local", "_palimbrosa._tcp.local",
                    "den-pc.local", 42901, 120, {10, 43, 0, 1}, {"app=palimbrosa", "ver=44"});
  lan.member(1).enter([&] {
    std::optional<Net> net = LocalNet();
    ASSERT_TRUE(net);
    EXPECT_EQ(net->Iface.Name, "eth0");
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ip_mreqn out{};
    out.imr_ifindex = net->Iface.Index;
    const int ttl = 255, loop = 1;
    // Picks the outgoing interface by index, so the multicast does not depend on the routing
    // table.
    EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out), 0);
    EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl), 0);
    EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop), 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kMdnsPort);
    std::copy(mdnsGroup.begin(), mdnsGroup.end(), reinterpret_cast<uint8_t*>(&group.sin_addr));
    EXPECT_EQ(sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&group),
                     sizeof group),
              static_cast<ssize_t>(answer.size()))
        << strerror(errno);
    close(fd);
  });

  const std::string said = reader.readLine().value_or("silent");
  base::Result<wire::Object> summary = wire::Decode(said);
  ASSERT_TRUE(summary.ok()) << said;
  const wire::List* answers = wire::OptArray(&*summary, "answers");
  // The size check guards the index 3 used next, the record that holds the address.
  ASSERT_TRUE(answers && answers->size() == 4) << said;
  EXPECT_EQ(wire::OptString((*answers)[3].ifObject(), "a", ""), "10.43.0.1") << said;

  // got is written by the thread without a lock; the join makes it readable here.
  listen.join();
  EXPECT_EQ(Hex(got), Hex(answer)) << "our socket on the shared port";
}

}  // namespace lan_test
}  // namespace palimbrosa::discovery

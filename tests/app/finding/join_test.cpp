// The join ladder on the App: when dials go out, what a time-out does, the adopted party port,
// the give-up, the page's "join" and "host from this PC". The host is a double on loopback (a
// UDP socket that hears and may answer hellos, a TCP listener that counts dials); the neighbour
// entry, the link and the mDNS watch are fakes behind their hooks; time is the App's clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <regex>
#include <sys/socket.h>
#include <unistd.h>

#include "app/finding/finding.h"
#include "app/finding/join.h"
#include "app/party/party.h"
#include "discovery/datagrams.h"
#include "peer.h"
#include "restore.h"

namespace palimbrosa::app {
namespace join_test {

using testing::eventually;
using testing::Restore;

const char* const kTimeout = "connect failed: dial tcp: i/o timeout";

struct Words {
  const char* what;
  netprobe::Link link;
  const char* want;
};

netprobe::Link link(int64_t transport, int64_t rssi, int64_t freq, int64_t mbps) {
  netprobe::Link l;
  l.Transport = transport;
  l.Rssi = rssi;
  l.FreqMhz = freq;
  l.LinkMbps = mbps;
  return l;
}

TEST(JoinWords, LinkWords) {
  constexpr int64_t U = netprobe::kUnknownInt;
  const Words cases[] = {
      {"5 GHz", link(1, -55, 5180, 866), "Wi-Fi -55 dBm, 5 GHz channel 36 (5180 MHz), 866 Mbps"},
      {"2.4 GHz", link(1, -60, 2437, U), "Wi-Fi -60 dBm, 2.4 GHz channel 6 (2437 MHz)"},
      {"6 GHz ch 2", link(1, U, 5935, U), "Wi-Fi, 6 GHz channel 2 (5935 MHz)"},
      {"ch 14", link(1, U, 2484, U), "Wi-Fi, 2.4 GHz channel 14 (2484 MHz)"},
      {"6 GHz", link(1, U, 5955, U), "Wi-Fi, 6 GHz channel 1 (5955 MHz)"},
      {"no channel", link(1, U, 5162, U), "Wi-Fi, 5 GHz (5162 MHz)"},
      {"odd band", link(1, U, 900, U), "Wi-Fi, an unknown band (900 MHz)"},
      {"unknown band", link(1, -60, U, 144), "Wi-Fi -60 dBm, band unknown, 144 Mbps"},
      {"Ethernet", link(3, U, U, 1000), "Ethernet, 1000 Mbps"},
      {"mobile", link(2, U, U, U), "mobile data"},
      {"unknown kind", link(0, -50, 5180, 100), "a link this PC could not read"},
  };
  for (const Words& c : cases) EXPECT_EQ(joinLinkWords(c.link), c.want) << c.what;
}

// An mDNS watch that only counts its questions.
struct FakeEar : joinEar {
  void Ask() override { asks++; }
  bool CallsBack() const override { return callsBack.load(); }
  std::atomic<bool> callsBack{false};
  void Stop() override { stopped = true; }
  std::atomic<int> asks{0};
  std::atomic<bool> stopped{false};
};

// The host on loopback: hellos reach udp, dials reach tcp.
struct HostDouble {
  HostDouble() {
    udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udpPort = testing::bindLoopback(udp);
    tcpPort = testing::bindLoopback(tcp);
    listen(tcp, 16);
  }
  ~HostDouble() {
    for (int fd : lines)
      close(fd);
    close(udp);
    close(tcp);
  }
  // Dials accepted so far. Each stays open and silent: the tests end the member's line
  // themselves (timeout()), and a line the double ended as well would be a second failure of
  // the same dial for the lost-line ladder.
  int dials() {
    for (;;) {
      pollfd p{tcp, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      int fd = accept(tcp, nullptr, nullptr);
      if (fd >= 0) lines.push_back(fd), accepted++;
    }
    return accepted;
  }
  std::vector<int> lines;
  // Waits up to waitMs for a hello; answers it with the party port when answer is set.
  bool hello(bool answer, int port, int waitMs = 5000) {
    pollfd p{udp, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    char buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return false;
    std::optional<std::string> nonce = discovery::ParseProbe(std::string_view(buf, n));
    if (!nonce) return false;
    if (answer) {
      const std::string reply = discovery::BuildReply("Kitchen", port, *nonce);
      sendto(udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    } else {
      unanswered.emplace_back(from, *nonce);
    }
    return true;
  }
  // Answers the hellos left unanswered, so that their waits end.
  void answerLeft() {
    for (auto& [to, nonce] : unanswered) {
      const std::string reply = discovery::BuildReply("Kitchen", tcpPort, nonce);
      sendto(udp, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    unanswered.clear();
  }
  std::vector<std::pair<sockaddr_in, std::string>> unanswered;
  int udp = -1, tcp = -1, udpPort = 0, tcpPort = 0, accepted = 0;
};

struct Fixture : testing::Peer {
  Fixture() : Peer("pc-00000000000000aa", "Alice") {}
  ~Fixture() {
    app->leaveParty("the test is over");
    // Hellos still waiting for their answer end at once instead of after 5 s.
    while (host.hello(true, host.tcpPort, 0)) {
    }
    host.answerLeft();
  }

  netprobe::Neighbor entry(int state) {
    netprobe::Neighbor n;
    n.Read = n.Found = true;
    n.State = state;
    n.MAC = "0A-1B-2C-3D-4E-5F";
    return n;
  }
  // Begins a join of the double on loopback as the page would, the host found by a hello.
  void joinDouble(bool listed = true) {
    if (listed) app->OnFoundHow("Kitchen", "127.0.0.1", host.tcpPort, "its host answered a hello");
    app->finding().joinBegin("127.0.0.1", host.tcpPort);
    join(host.tcpPort);
  }
  // The dial times out: its line closes (a closing client tells nobody) and the failure comes
  // once, as the client reports a time-out.
  void timeout() {
    if (auto c = app->clientNow()) c->Close();
    app->OnDisconnected(kTimeout, party::EndKind::Timeout);
  }
  wire::Value joinView() { return lastParty().at("join"); }
  int64_t viewInt(const char* key) {
    const wire::Object v = lastParty();
    return wire::OptInt(&v, key, -1);
  }
  bool logged(const std::string& re) {
    for (const std::string& l : rec->Tail(1000))
      if (std::regex_search(l, std::regex(re))) return true;
    return false;
  }

  HostDouble host;
  std::atomic<int> state{netprobe::kNudStale};
  std::atomic<int> reads{0};  // of the neighbour entry
  std::shared_ptr<FakeEar> ear = std::make_shared<FakeEar>();
  Restore<int> port{seamDiscoveryPort, host.udpPort};
  Restore<std::function<netprobe::Neighbor(const std::string&)>> neighbor{
      seamNeighbor, [this](const std::string&) {
        reads++;
        return entry(state.load());
      }};
  Restore<std::function<netprobe::NeighborTable(const std::string&)>> table{
      seamNeighborTable, [](const std::string&) {
        netprobe::NeighborTable t;
        t.Read = true;
        t.Rows = 4;
        return t;
      }};
  Restore<std::function<netprobe::Link(const std::string&)>> linkRead{
      seamLinkRead, [](const std::string&) { return link(3, netprobe::kUnknownInt,
                                                         netprobe::kUnknownInt, 10000); }};
  Restore<std::function<std::shared_ptr<joinEar>(const std::string&,
                                              std::function<void(const std::string&, int)>)>>
      watch{seamWatchMdns,
            [this](const std::string&, std::function<void(const std::string&, int)>) {
              return std::static_pointer_cast<joinEar>(ear);
            }};
};

TEST(JoinLadder, ReachableDialsAtOnceWithTheFirstDialsWords) {
  Fixture f;
  f.state = netprobe::kNudReachable;
  f.joinDouble();
  EXPECT_TRUE(f.host.hello(false, 0));
  EXPECT_TRUE(eventually([&] { return f.host.dials() == 1; }));
  EXPECT_TRUE(eventually([&] { return f.linesWith("📶 dial #1 of this join: this PC on Ethernet, 10000 Mbps") == 1; }));
  EXPECT_EQ(f.linesWith("🔎 before the join's first dial, the neighbour table (RTM_GETNEIGH, 4 rows): no row for 127.0.0.1"), 1);
  EXPECT_GE(f.ear->asks.load(), 1) << "the hello asks the host's mDNS at the same moment";
}

TEST(JoinLadder, AnUnresolvedHostWaitsForTheHellosAnswerATurnOr1200ms) {
  enum How { kAnswer, kTurn, kLate };
  for (How how : {kAnswer, kTurn, kLate}) {
    Fixture f;
    f.joinDouble();
    ASSERT_TRUE(f.host.hello(how == kAnswer, f.host.tcpPort)) << how;
    f.clock.Advance(300);
    if (how == kTurn) {
      // The dial's own reading and the watch's first one (never a turn) see it unresolved.
      ASSERT_TRUE(eventually([&] { return f.reads.load() >= 2; }));
      f.state = netprobe::kNudReachable;
      f.clock.Advance(400);  // the watch's next reading
      EXPECT_TRUE(eventually([&] {
        return f.logged("🔎 this PC's neighbour \\(ARP\\) entry for 127\\.0\\.0\\.1 turned REACHABLE, "
                        "0A-1B-2C-3D-4E-5F, LastReachable 0 ms — its device answers this PC: "
                        "dialling the host again at once");
      }));
    }
    if (how == kLate) {
      EXPECT_EQ(f.host.dials(), 0) << "no dial before 1.2 s";
      f.clock.Advance(900);
    }
    EXPECT_TRUE(eventually([&] { return f.host.dials() == 1; })) << how;
    EXPECT_EQ(f.linesWith("📨 no answer to this PC's hello in 1.2 s — dialling all the same"),
              how == kLate ? 1 : 0)
        << how;
  }
}

TEST(JoinLadder, TimeOutsRedialOfferOnceAndFillThePagesJoin) {
  Fixture f;
  f.state = netprobe::kNudReachable;
  f.joinDouble();
  ASSERT_TRUE(eventually([&] { return f.host.dials() == 1; }));
  EXPECT_TRUE(f.joinView().isNull()) << "no \"join\" before the first time-out";
  f.timeout();
  EXPECT_TRUE(f.logged("🔌 can't reach the host from this PC: the dial to 127\\.0\\.0\\.1:\\d+ timed "
                       "out \\(#1 of this join, 0 s in\\) — it is still there \\(its host answered a "
                       "hello 0\\.0 s ago\\): trying again"));
  for (const char* line : {"🔎 this PC's neighbour (ARP) entry for 127.0.0.1: REACHABLE",
                           "🔎 the neighbour table (RTM_GETNEIGH, 4 rows)",
                           "📨 no answer to this PC's hello yet",
                           "🔎 the host's party on mDNS: no answer from its device since the join began (0 s)",
                           "💡 while it fails, on this PC in a terminal: nc -zv 127.0.0.1 "})
    EXPECT_EQ(f.linesWith(line), 1) << line;
  wire::Value v = f.joinView();
  ASSERT_TRUE(v.isObject());
  EXPECT_EQ(wire::OptInt(&v.object(), "fails", 0), 1);
  EXPECT_TRUE(v.object().at("seen").asBool());
  EXPECT_FALSE(v.object().at("offer").asBool());

  f.clock.Advance(1200);
  EXPECT_TRUE(eventually([&] { return f.linesWith("dialling the host again (try 2) at 127.0.0.1") == 1; }));
  EXPECT_TRUE(eventually([&] { return f.host.dials() == 2; }));
  f.timeout();
  EXPECT_EQ(f.linesWith("🔌 offering \"host from this PC\" (2 dials timed out)"), 1);
  EXPECT_TRUE(f.joinView().object().at("offer").asBool());
  f.clock.Advance(1200);
  EXPECT_TRUE(eventually([&] { return f.host.dials() == 3; }));
  f.timeout();
  EXPECT_EQ(f.linesWith("offering"), 1);
  EXPECT_EQ(f.linesWith("💡"), 1) << "the hint comes with the first time-out only";
  EXPECT_EQ(wire::OptInt(&f.joinView().object(), "fails", 0), 3);

  // The offer taken: this PC hosts instead.
  Restore<int> anyPort(seamPartyPort, 0);
  f.app->HandleMessage(R"({"m":"hostHere","partyName":"Den","lock":false})");
  EXPECT_TRUE(f.logged("🎉 hosting from this PC instead — 3 dials to 127\\.0\\.0\\.1:\\d+ timed out"));
  EXPECT_EQ(f.viewInt("role"), 1);
  const wire::Object view = f.lastParty();
  EXPECT_EQ(wire::OptString(&view, "partyName", ""), "Den");
}

TEST(JoinLadder, HostHereWithoutAnOfferOnlyWarns) {
  Fixture f;
  f.app->HandleMessage(R"({"m":"hostHere","partyName":"Den"})");
  f.joinDouble();
  f.timeout();  // one time-out: no offer yet
  f.app->HandleMessage(R"({"m":"hostHere","partyName":"Den"})");
  EXPECT_EQ(f.linesWith("🎉 \"host from this PC\" with no failing join to replace — nothing done"), 2);
  EXPECT_EQ(f.viewInt("role"), 2);
}

TEST(JoinLadder, AHostNotSeenFor20sIsLeftToTheLostLineLadder) {
  Fixture f;
  f.joinDouble();
  f.clock.Advance(20000);
  f.timeout();
  EXPECT_TRUE(f.logged("🔌 the dial to 127\\.0\\.0\\.1:\\d+ timed out \\(#1 of this join, 20 s in\\) — "
                       "the host has not answered for 20 s \\(last: its host answered a hello\\)"));
  EXPECT_EQ(f.linesWith("disconnected: " + std::string(kTimeout)), 1);
  EXPECT_FALSE(f.joinView().object().at("seen").asBool());
  // The ladder takes it to its end: home with the failed join's words, not "Connecting…" for
  // ever, nor a party lost that this PC was never in.
  EXPECT_TRUE(eventually([&] {
    f.clock.Advance(100);
    return f.linesWith("left: can't reach the host from this PC") == 1;
  }));
  EXPECT_TRUE(f.logged("🔌 the join to 127\\.0\\.0\\.1:\\d+ never got its welcome — leaving"));
  const std::vector<wire::Object> keyed = f.page->named("toastKey");
  ASSERT_FALSE(keyed.empty());
  EXPECT_EQ(wire::OptString(&keyed.back(), "key", ""), "NET_JOIN_GAVE_UP_PC");
  EXPECT_TRUE(f.page->named("toast").empty());
}

TEST(JoinLadder, NeverSeenSaysSo) {
  Fixture f;
  f.joinDouble(false);
  f.timeout();
  EXPECT_TRUE(f.logged("— the host has not answered this PC at all"));
}

TEST(JoinLadder, GivesUpAfterJoinGiveUpMsWhileTheHostIsSeen) {
  Fixture f;
  f.joinDouble();
  f.clock.Advance(115000);
  f.app->finding().joinAdvertSeen(f.app->finding().joinGen(), "Kitchen", f.host.tcpPort);
  f.clock.Advance(5000);
  f.timeout();
  EXPECT_TRUE(f.logged("its party's mDNS answer 5\\.0 s ago\\), but 120 s of trying is enough"));
  EXPECT_TRUE(eventually([&] { return f.linesWith("left: can't reach the host from this PC") == 1; }));
  auto toasts = f.page->named("toastKey");
  ASSERT_FALSE(toasts.empty());
  EXPECT_EQ(wire::OptString(&toasts.back(), "key", ""), "NET_JOIN_GAVE_UP_PC");
  EXPECT_EQ(f.viewInt("role"), 0);
  EXPECT_TRUE(f.ear->stopped.load()) << "leaving ends the run and its mDNS watch";
}

TEST(JoinLadder, AnAdvertisedPortIsAdoptedWhileFresh) {
  for (int64_t age : {3000, 25000}) {
    Fixture f;
    const int64_t helloAt = f.clock.NowMs();
    f.joinDouble();
    ASSERT_TRUE(f.host.hello(false, 0));
    discovery::HelloAnswer a;
    a.Name = "Kitchen";
    a.Port = 42905;
    a.Ms = 4;
    f.app->finding().joinHelloAnswered(f.app->finding().joinGen(), helloAt, a);
    f.clock.Advance(age);
    f.timeout();
    const std::string adopted = "🔌 the host's hello says its party is on port 42905 (this PC dialled " +
                                std::to_string(f.host.tcpPort) + ") — dialling it there";
    EXPECT_EQ(f.linesWith(adopted), age == 3000 ? 1 : 0) << age;
    if (age == 3000) {
      EXPECT_EQ(f.viewInt("port"), 42905);
      f.clock.Advance(1200);
      EXPECT_TRUE(eventually([&] {
        return f.linesWith("dialling the host on its party's port at 127.0.0.1") == 1;
      }));
      EXPECT_TRUE(eventually([&] { return f.linesWith("joining 127.0.0.1:42905 (reconnect)") == 1; }));
    } else {
      EXPECT_TRUE(f.logged("📨 the host answered this PC's hello 4 ms after it went out, 25.0 s ago — "
                           "\"Kitchen\", party port 42905"));
    }
  }
}

// ---- call-back joins ----

// A connection from src (a 127.0.0.x address) to the loopback port; -1 when refused.
int dialFrom(const std::string& src, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, src.c_str(), &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The first line that arrives on fd within 5 s; "" at its end or the deadline.
std::string lineOn(int fd) {
  std::string got;
  char c = 0;
  while (got.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0 || recv(fd, &c, 1, 0) != 1) return "";
    got.push_back(c);
  }
  return got;
}

// The join fixture with the call-back requests recorded instead of sent.
struct CallBackFixture : Fixture {
  CallBackFixture() { ear->callsBack = true; }
  std::vector<discovery::DialMe> sent() {
    std::lock_guard lock(mu);
    return asked;
  }
  // The redial after a time-out goes out once the clock has moved ms, and times out too. The
  // dials are counted before the clock moves: a redial it sets off may arrive at once.
  void timeOutAfterRedial(int64_t ms = 1200) {
    const int dials = host.dials();
    clock.Advance(ms);
    ASSERT_TRUE(eventually([&] { return host.dials() > dials; }));
    timeout();
  }
  // A fresh join whose first dial times out, and its redial too.
  void joinAndTimeOutTwice() {
    const int dials = host.dials();
    joinDouble();
    ASSERT_TRUE(eventually([&] { return host.dials() > dials; }));
    timeout();
    timeOutAfterRedial();
  }
  std::mutex mu;
  std::vector<discovery::DialMe> asked;
  Restore<std::function<bool(const discovery::DialMe&, const std::optional<discovery::Net>&, int)>>
      send{seamSendDialMe,
           [this](const discovery::DialMe& d, const std::optional<discovery::Net>&, int) {
             std::lock_guard lock(mu);
             asked.push_back(d);
             return true;
           }};
};

TEST(CallBackJoin, AsksFromTheSecondTimeOutTakesTheHostsCallAndHoldsBackRedials) {
  CallBackFixture f;
  f.state = netprobe::kNudReachable;
  f.joinDouble();
  ASSERT_TRUE(eventually([&] { return f.host.dials() == 1; }));
  f.timeout();
  EXPECT_TRUE(f.sent().empty()) << "not after the first time-out";
  f.timeOutAfterRedial();
  ASSERT_EQ(f.sent().size(), 1u);
  discovery::DialMe d = f.sent()[0];
  EXPECT_EQ(d.Id, f.me);
  EXPECT_EQ(d.To, "127.0.0.1:" + std::to_string(f.host.tcpPort));
  EXPECT_EQ(f.linesWith("📞 asked the host at 127.0.0.1:" + std::to_string(f.host.tcpPort) +
                        " to call this PC back (call #" + std::to_string(d.N) +
                        "; this PC listens on port " + std::to_string(d.Port) + " for it)"),
            1);
  EXPECT_EQ(wire::OptInt(&f.joinView().object(), "cb", 0), 1);

  // The redial has its line (the double takes every dial): the host's call is closed.
  const int dials = f.host.dials();
  f.clock.Advance(1200);
  ASSERT_TRUE(eventually([&] { return f.host.dials() > dials && f.app->clientNow()->LineOpen(); }));
  const int early = dialFrom("127.0.0.1", d.Port);
  ASSERT_GE(early, 0);
  EXPECT_EQ(lineOn(early), "") << "closed without a word";
  close(early);
  EXPECT_TRUE(eventually([&] {
    return f.linesWith("📞 the host called this PC back while this PC's own dial had its line — "
                       "the call is closed, the dial's line stays") == 1;
  }));
  EXPECT_TRUE(eventually([&] { return dialFrom("127.0.0.1", d.Port) < 0; })) << "port closed";

  // A time-out 1999 ms after the request asks nothing; the next one asks on a new port.
  f.clock.Advance(799);
  f.timeout();
  EXPECT_EQ(f.sent().size(), 1u);
  f.clock.Advance(1);
  f.timeOutAfterRedial();
  ASSERT_EQ(f.sent().size(), 2u);
  d = f.sent()[1];

  // Strangers are closed, the first three of them logged.
  for (int i = 2; i <= 6; i++) {
    const int fd = dialFrom("127.0.0." + std::to_string(i), d.Port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lineOn(fd), "") << i;
    close(fd);
  }
  EXPECT_EQ(f.linesWith("📞 a call to this PC's call-back port from 127.0.0.2, not the host "
                        "(127.0.0.1) — closed"),
            1);
  EXPECT_EQ(f.linesWith("📞 a call to this PC's call-back port from "), 3);

  // The host's call: this PC says hello on it.
  const int call = dialFrom("127.0.0.1", d.Port);
  ASSERT_GE(call, 0);
  EXPECT_NE(lineOn(call).find("\"type\":\"hello\""), std::string::npos);
  EXPECT_EQ(f.linesWith("📞 127.0.0.1 called back (call #" + std::to_string(d.N) +
                        ") — the line is up: this PC says hello on it"),
            1);
  EXPECT_EQ(f.linesWith("joining 127.0.0.1:" + std::to_string(f.host.tcpPort) +
                        " on the host's call-back"),
            1);
  EXPECT_TRUE(eventually([&] { return dialFrom("127.0.0.1", d.Port) < 0; })) << "port closed";

  // While it is the line, redials stand down: the join's own quietly, a plain one with a word.
  const int before = f.host.dials();
  f.clock.Advance(1200);
  f.app->partyFacet().dialPartyVia("127.0.0.1", f.host.tcpPort, true, false);
  EXPECT_EQ(f.linesWith("📞 a redial of the join stood down: the host's call-back is the line"), 1);
  EXPECT_EQ(f.host.dials(), before);
  EXPECT_EQ(f.linesWith("(try 5)"), 0);
  close(call);
}

TEST(CallBackJoin, AHostWithoutTheFlagIsNotAskedAndSaysSoOncePerJoin) {
  CallBackFixture f;
  f.ear->callsBack = false;
  f.state = netprobe::kNudReachable;
  for (int join = 1; join <= 2; join++) {
    ASSERT_NO_FATAL_FAILURE(f.joinAndTimeOutTwice());
    f.timeOutAfterRedial(2000);
    EXPECT_EQ(f.linesWith("📞 no call-back asked of the host at 127.0.0.1:" +
                          std::to_string(f.host.tcpPort) +
                          " — it does not say it answers one (no \"cb\" in its party's mDNS "
                          "answer: an Android host before 6.62, or an older PC); the dials go on"),
              join);
  }
  EXPECT_TRUE(f.sent().empty());
}

TEST(CallBackJoin, NumbersGoOnAcrossJoinsAndTheListenerClosesAtTheGiveUp) {
  CallBackFixture f;
  f.state = netprobe::kNudReachable;
  std::vector<int> numbers;
  for (int join = 1; join <= 2; join++) {
    ASSERT_NO_FATAL_FAILURE(f.joinAndTimeOutTwice());
    ASSERT_EQ(f.sent().size(), static_cast<size_t>(join));
    numbers.push_back(f.sent().back().N);
  }
  EXPECT_EQ(numbers[1], numbers[0] + 1);
  for (auto [last, next] : std::vector<std::pair<int, int>>{{0, 1}, {999, 1000}, {1000, 1}})
    EXPECT_EQ(nextCallNumber(last), next) << last;

  const int port = f.sent().back().Port;
  const int64_t age = f.clock.NowMs();
  int probe = dialFrom("127.0.0.9", port);
  EXPECT_GE(probe, 0) << "open while the join runs";
  close(probe);
  f.clock.Advance(joinGiveUpMs.load() - 1200 - 1);  // the request came 1.2 s into the join
  EXPECT_GE(probe = dialFrom("127.0.0.9", port), 0) << "open up to the give-up";
  close(probe);
  f.clock.Advance(1);
  EXPECT_TRUE(eventually([&] { return dialFrom("127.0.0.9", port) < 0; }))
      << "closed at the join's give-up, " << f.clock.NowMs() - age << " ms after the request";
}

TEST(CallBackJoin, ACallAfterTheJoinEndedIsClosed) {
  Fixture f;
  f.joinDouble();
  const int64_t gen = f.app->finding().joinGen();
  f.app->leaveParty("the person left");
  base::Result<TcpListener> l = listenAnyIPv4();
  ASSERT_TRUE(l);
  auto port = std::make_shared<callBackPort>(std::move(l.value()));
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  f.app->finding().callBackTake(gen, port, pair[0]);
  EXPECT_EQ(f.linesWith("📞 the host called this PC back after its join was over — closed"), 1);
  EXPECT_EQ(lineOn(pair[1]), "") << "the call is closed";
  EXPECT_TRUE(port->closed());
  close(pair[1]);
}

}  // namespace join_test
}  // namespace palimbrosa::app

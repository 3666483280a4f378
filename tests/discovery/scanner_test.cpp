// The party scanner between network namespaces on a clock moved by hand: the quiet report
// without a LAN, a host found by the TCP sweep that then answers a hello, a bare party port,
// presence and invitations, and finds that stop with the scan. Then what any device on the LAN
// can send a scan: a flood of expanding mDNS responses and a party announced at a public address,
// answers from 200 senders, and a scan whose socket fails a send or every read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "discovery/advertiser.h"
#include "discovery/datagrams.h"
#include "discovery/mdns.h"
#include "discovery/scanner.h"
#include "discovery/udp.h"
#include "hostile.h"
#include "loopback.h"
#include "mono/mono.h"
#include "netns.h"

namespace palimbrosa::discovery {
namespace scanner_test {

using testing::Lan;
using testing::NetNs;

// Polls pred for up to 10 s.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000 && !pred(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

struct Finds : FoundListener, FoundHowListener, InviteListener {
  void OnFound(const std::string&, const std::string&, int) override { ADD_FAILURE(); }
  void OnFoundHow(const std::string& name, const std::string& ip, int port,
                  const std::string& how) override {
    std::lock_guard lock(mu);
    found.push_back(name + " " + ip + ":" + std::to_string(port) + " " + how);
  }
  void OnScanQuiet() override { quiet++; }
  void OnInvite(const std::string& party, const std::string& host, const std::string& ip,
                int port) override {
    std::lock_guard lock(mu);
    invites.push_back(party + " by " + host + " at " + ip + ":" + std::to_string(port));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return found;
  }
  size_t invited() {
    std::lock_guard lock(mu);
    return invites.size();
  }
  std::mutex mu;
  std::vector<std::string> found, invites;
  std::atomic<int> quiet{0};
};

// Runs fn on a thread inside the namespace until the object goes.
struct Inside {
  Inside(NetNs& ns, std::function<void(const std::atomic<bool>&)> fn)
      : t([&ns, fn = std::move(fn), this] { ns.enter([&] { fn(done); }); }) {}
  ~Inside() {
    done = true;
    t.join();
  }
  std::atomic<bool> done{false};
  std::thread t;
};

TEST(Scanner, WithoutALanItOnlySaysQuietOnceAt8s) {
  NetNs ns;
  REQUIRE_NAMESPACE(ns);
  ns.enter([&] {
    // The scan's own tasks may read the clock after the scanner is gone: they share it.
    auto clock = std::make_shared<mono::Manual>();
    Finds f;
    Scanner s(&f, &f, ScannerHooks{[clock] { return clock->NowMs(); }});
    s.Start();
    clock->Advance(7999);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // two passes of the loop
    EXPECT_EQ(f.quiet.load(), 0);
    clock->Advance(1);
    EXPECT_TRUE(eventually([&] { return f.quiet.load() == 1; }));
    clock->Advance(20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(f.quiet.load(), 1);
    EXPECT_EQ(s.Report(),
              "no Wi-Fi address · probes 0 · replies 0 · sweep false · tcp false hits 0 · mDNS 0");
    s.Stop();
  });
}

// A non-blocking TCP listener on 42901.
int partyPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(42901);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 64), 0);
  return fd;
}

// Takes the dials waiting on the listener; how many there were. A dial that completed is
// waiting here before the dialler can send anything else.
int takeDials(int fd) {
  int n = 0;
  for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; n++)
    close(c);
  return n;
}

TEST(Scanner, TheSweepFindsPartyPortsAndAHostThatAnswersOnceDialledGivesItsOwnName) {
  Lan lan(3);
  REQUIRE_LAN(lan);
  // Member 2: answers probes only once its party port was dialled, first with another scan's
  // nonce; once this app announced itself, sends 12 invitations at once.
  std::atomic<int> fakeDials{0}, bareDials{0}, presences{0};
  Inside fake(lan.member(2), [&](const std::atomic<bool>& done) {
    const int tcp = partyPort();
    auto s = UdpSocket::Open("0.0.0.0", 42902, true);
    ASSERT_TRUE(s.ok());
    char buf[512];
    while (!done) {
      (*s)->SetReadDeadline(mono::NowMs() + 100);
      const ReadResult r = (*s)->ReadFromUDP(buf, sizeof buf);
      if (r.Status != ReadStatus::Ok) continue;
      const std::string text(buf, std::min(r.N, sizeof buf));
      fakeDials += takeDials(tcp);
      if (auto nonce = ParseProbe(text); nonce && fakeDials > 0) {
        (*s)->WriteToUDP(BuildReply("Stranger", 42906, "ffffffffffffffff"), r.From);
        (*s)->WriteToUDP(BuildReply("Fake", 42905, *nonce), r.From);
      } else if (auto p = ParsePresence(text)) {
        if (presences++ == 0)
          for (int i = 0; i < 12; i++)
            (*s)->WriteToUDP(BuildInvite("Fun", 42905, "Bo", p->Nonce), r.From);
      }
    }
    close(tcp);
  });
  Inside bare(lan.member(3), [&](const std::atomic<bool>& done) {
    const int tcp = partyPort();
    while (!done) {
      bareDials += takeDials(tcp);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(tcp);
  });

  lan.member(1).enter([&] {
    // The scan's own tasks may read the clock after the scanner is gone: they share it.
    auto clock = std::make_shared<mono::Manual>();
    Finds f;
    Scanner s(&f, &f, ScannerHooks{[clock] { return clock->NowMs(); }});
    s.SetPresence("Ann", "Laptop");
    s.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(f.all().empty()) << "nobody answers the broadcasts";
    clock->Advance(5500);  // both UDP sweeps and the TCP sweep start
    ASSERT_TRUE(eventually([&] { return f.all().size() == 1; }))
        << s.Report() << " dials " << fakeDials << "/" << bareDials << " " << f.all().size();
    EXPECT_EQ(f.all()[0], "Fake " + Lan::ip(2) + ":42905 " + kByHello);
    EXPECT_TRUE(eventually([&] { return bareDials.load() == 1; }));
    // The bare port's wait starts when the scanner books its dial, which on a busy machine may
    // come well after the port saw it: the clock moves only once both hits are booked.
    EXPECT_TRUE(eventually([&] { return s.Report().find(" hits 2 ") != std::string::npos; }))
        << s.Report();
    clock->Advance(699);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(f.all().size(), 1u) << "the bare port waits 700 ms for an answer";
    clock->Advance(1);
    ASSERT_TRUE(eventually([&] { return f.all().size() == 2; }));
    EXPECT_EQ(f.all()[1], "Party " + Lan::ip(3) + ":42901 " + kBySweep);

    ASSERT_TRUE(eventually([&] { return f.invited() == 10; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f.invited(), 10u) << "at most 10 invitations a window";
    EXPECT_EQ(f.invites[0], "Fun by Bo at " + Lan::ip(2) + ":42905");
    EXPECT_EQ(f.quiet.load(), 0);
    clock->Advance(3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(f.quiet.load(), 0) << "something was found";
    const std::string report = s.Report();
    EXPECT_TRUE(report.starts_with(Lan::ip(1) + " mask 255.255.255.0 gw 10.43.0.1 · probes "))
        << report;
    EXPECT_NE(report.find("· sweep true · tcp true hits 2 · mDNS 0"), std::string::npos)
        << report;
    s.Stop();
  });
}

// A scan whose own timeline stands still: no sweeps, only the first probe burst and the mDNS
// browse (which keeps its own time).
ScannerHooks stillClock() {
  auto clock = std::make_shared<mono::Manual>();
  return ScannerHooks{[clock] { return clock->NowMs(); }, nullptr, nullptr};
}

TEST(ScannerHostile, A50PerSecondFloodOfExpandingResponsesLeavesTheRealPartyFoundInItsUsualTime) {
  Lan lan(3);
  REQUIRE_LAN(lan);
  // The real host answers on mDNS only (its discovery socket is on loopback).
  std::unique_ptr<Advertiser> host;
  lan.member(2).enter([&] {
    host = std::make_unique<Advertiser>("Kitchen", 42901);
    EXPECT_EQ(host->start("127.0.0.1:0", true), std::make_pair(true, true));
  });
  std::atomic<int> sent{0};
  Inside flood(lan.member(3), [&](const std::atomic<bool>& done) {
    auto s = UdpSocket::Open("0.0.0.0", 0, false);
    ASSERT_TRUE(s.ok());
    const std::string junk[] = {
        testing::ExpandingResponse(), testing::ExpandingWithinNameLimit(),
        // A party announced at a public address.
        serviceAnswer(0, "Evil._palimbrosa._tcp.local", "_palimbrosa._tcp.local", "evil.local",
                      53, 120, {8, 8, 8, 8}, {"app=palimbrosa"})};
    for (int i = 0; !done; i++) {
      if ((*s)->WriteToUDP(junk[i % 3], UdpAddr{{224, 0, 0, 251}, kMdnsPort})) sent++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ASSERT_TRUE(eventually([&] { return sent.load() >= 50; })) << "the flood is not under way";

  lan.member(1).enter([&] {
    Finds f;
    Scanner s(&f, nullptr, stillClock());
    const auto started = std::chrono::steady_clock::now();
    s.Start();
    ASSERT_TRUE(eventually([&] { return !f.all().empty(); })) << s.Report();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500))
        << "the question at the start is answered at once";
    // The next question's answers, and the public address all along: nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(f.all(), std::vector<std::string>{"Kitchen " + Lan::ip(2) + ":42901 mDNS"});
    s.Stop();
  });
  host->Stop();
}

TEST(ScannerHostile, AnswersFrom200SendersKeepTheReportedBookAtItsCap) {
  Lan lan(2);
  REQUIRE_LAN(lan);
  const int kSenders = 200;
  for (int i = 0; i < kSenders; i++)
    ASSERT_EQ(lan.member(2).in({"addr", "add", "10.43.0." + std::to_string(10 + i) + "/24",
                                "dev", "eth0"}),
              "");
  std::atomic<int> answered{0};
  std::atomic<bool> listening{false};
  Inside answers(lan.member(2), [&](const std::atomic<bool>& done) {
    auto ear = UdpSocket::Open("0.0.0.0", kDiscoveryPort, true);
    ASSERT_TRUE(ear.ok());
    std::vector<std::shared_ptr<UdpSocket>> mouths;
    for (int i = 0; i < kSenders; i++) {
      auto m = UdpSocket::Open("10.43.0." + std::to_string(10 + i), 0, false);
      ASSERT_TRUE(m.ok()) << m.error();
      mouths.push_back(*m);
    }
    listening = true;
    char buf[512];
    while (!done && answered.load() == 0) {
      (*ear)->SetReadDeadline(mono::NowMs() + 100);
      const ReadResult r = (*ear)->ReadFromUDP(buf, sizeof buf);
      if (r.Status != ReadStatus::Ok) continue;
      auto nonce = ParseProbe(std::string(buf, std::min(r.N, sizeof buf)));
      if (!nonce) continue;
      for (int i = 0; i < kSenders; i++)
        if (mouths[static_cast<size_t>(i)]->WriteToUDP(
                BuildReply("P" + std::to_string(i), 42901, *nonce), r.From))
          answered++;
    }
  });

  lan.member(1).enter([&] {
    Finds f;
    Scanner s(&f, nullptr, stillClock());
    // On a still clock the scanner asks once, at its start: the 200 sockets, slow to open on a
    // busy machine, must be open by then.
    ASSERT_TRUE(eventually([&] { return listening.load(); }));
    s.Start();
    ASSERT_TRUE(eventually([&] { return answered.load() == kSenders; })) << answered.load();
    ASSERT_TRUE(eventually([&] { return f.all().size() == kReportedBook; })) << f.all().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(f.all().size(), kReportedBook);
    EXPECT_NE(s.Report().find("· replies 200 ·"), std::string::npos) << s.Report();
    s.Stop();
  });
}

TEST(ScannerHostile, AFailedQuestionIsAskedAgainOnSchedule) {
  Lan lan(1);
  REQUIRE_LAN(lan);
  lan.member(1).enter([&] {
    auto asks = std::make_shared<std::atomic<int>>(0);
    ScannerHooks hooks = stillClock();
    hooks.mdnsAsk = [asks](UdpSocket& sock, std::string_view q, const UdpAddr& to) {
      // The first repeat (at 1 s) fails, as a send on an interface that went away does.
      if (++*asks == 2) return false;
      return sock.WriteToUDP(q, to);
    };
    Finds f;
    Scanner s(&f, nullptr, hooks);
    s.Start();
    EXPECT_TRUE(eventually([&] { return asks->load() >= 3; }))
        << "the question at 4 s is still asked";
    s.Stop();
  });
}

TEST(ScannerHostile, AProbeSocketThatFailsEveryReadIsPausedNotSpun) {
  NetNs ns;
  REQUIRE_NAMESPACE(ns);
  ns.enter([&] {
    auto reads = std::make_shared<std::atomic<int64_t>>(0);
    ScannerHooks hooks = stillClock();
    hooks.probeRead = [reads](UdpSocket&, char*, size_t) {
      ++*reads;
      return ReadResult{ReadStatus::Error, 0, {}};
    };
    Finds f;
    Scanner s(&f, nullptr, hooks);
    s.Start();
    ASSERT_TRUE(eventually([&] { return reads->load() > 0; }));
    const int64_t before = reads->load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int64_t perSecond = reads->load() - before;
    s.Stop();
    // 64 failures, then 10 ms of rest: at most 6,400 passes a second.
    EXPECT_LE(perSecond, 6400) << "passes in one second";
    EXPECT_GE(perSecond, 64);
  });
}

}  // namespace scanner_test
}  // namespace palimbrosa::discovery

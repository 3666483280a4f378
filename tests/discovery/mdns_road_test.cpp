// The mDNS road end to end between namespaces (the responder's answers and goodbyes, the host
// watch, the scanner's browse), and the answer book's rules and limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "discovery/advertiser.h"
#include "discovery/knock.h"
#include "discovery/mdns.h"
#include "discovery/mdnsbook.h"
#include "discovery/scanner.h"
#include "discovery/udp.h"
#include "finds.h"
#include "mono/mono.h"
#include "netns.h"

namespace palimbrosa::discovery {
namespace mdns_road_test {

using testing::Finds;
using testing::Lan;

// Polls every 10 ms, so a condition that never holds costs at least 1000 x 10 ms = 10 s before the
// test fails. The predicate runs once more for the result, even after it has just been true: it
// must be repeatable and stay true once it is.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000 && !pred(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

dnsRecord rec(uint16_t type, std::string name, uint32_t ttl) {
  dnsRecord r;
  r.Type = type;
  r.Class = kClassIN;
  r.Name = std::move(name);
  r.TTL = ttl;
  return r;
}
dnsRecord a(const std::string& host, IPBytes ip, uint32_t ttl = 120) {
  dnsRecord r = rec(kTypeA, host, ttl);
  r.IP = std::move(ip);
  return r;
}
dnsRecord srv(const std::string& inst, const std::string& target, uint16_t port, uint32_t ttl = 120) {
  dnsRecord r = rec(kTypeSRV, inst, ttl);
  r.Target = target;
  r.Port = port;
  return r;
}
dnsMessage response(std::vector<dnsRecord> answers) {
  dnsMessage m;
  m.Response = true;
  m.Answers = std::move(answers);
  return m;
}

// Shows the book as "instance ip:port" lines. An instance whose host has no address yet gives no
// line, which is how the tests tell booked from usable.
std::vector<std::string> walk(const mdnsBook& b) {
  std::vector<std::string> out;
  b.each([&](const std::string& inst, const IPv4& ip, int port) {
    out.push_back(inst + " " + IPText(ip) + ":" + std::to_string(port));
  });
  return out;
}

TEST(MdnsBook, InstancesNeedTheirSrvAndAnAddressAndGoodbyesChangeNothing) {
  mdnsBook b;
  const std::string inst = "Kitchen._palimbrosa._tcp.local";
  EXPECT_TRUE(b.take(response({srv(inst, "Den-PC.local", 42901)})));
  EXPECT_TRUE(walk(b).empty()) << "the address comes later";
  // An SRV of another service type is not booked, and take says so by returning false.
  EXPECT_FALSE(b.take(response({srv("Other._other._tcp.local", "x.local", 1)})));
  // The SRV named "Den-PC.local" and this record says "den-pc.local": the two must meet, since DNS
  // names compare without regard to case.
  EXPECT_TRUE(b.take(response({a("den-pc.local", {10, 0, 0, 5})})));
  EXPECT_EQ(walk(b), std::vector<std::string>{inst + " 10.0.0.5:42901"});
  EXPECT_FALSE(b.take(response({srv(inst, "gone.local", 1, 0), a("den-pc.local", {1, 1, 1, 1}, 0)})));
  EXPECT_EQ(walk(b), std::vector<std::string>{inst + " 10.0.0.5:42901"});
}

TEST(MdnsBook, JunkNamesNeverLockTheRealPartyOut) {
  mdnsBook b;
  // 1,100 host names nobody points to: none is kept.
  for (int i = 0; i < 1100; i++)
    EXPECT_FALSE(b.take(response({a("h" + std::to_string(i) + ".local", {10, 0, 0, 1})})));
  EXPECT_EQ(b.hosts(), 0u);
  // 1,300 junk instances, each with its own host: the book stays at its limits, the oldest go.
  for (int i = 0; i < 1300; i++) {
    const std::string n = std::to_string(i);
    // Unlike the lone hosts above, each address here comes with an SRV that points to it, so the
    // host is worth keeping and the limits are put to work.
    b.take(response({srv("p" + n + "._palimbrosa._tcp.local", "h" + n + ".local", 1),
                     a("h" + n + ".local", {10, 0, 0, 1})}));
  }
  EXPECT_EQ(b.instances(), kBookInstances);
  EXPECT_LE(b.hosts(), kBookHosts);
  EXPECT_FALSE(b.addressOf("h0.local")) << "the oldest host went";
  // The real party's four records after all that: its host is walked.
  auto real = decodeMessage(serviceAnswer(0, "Kitchen._palimbrosa._tcp.local",
                                          "_palimbrosa._tcp.local", "den-pc.local", 42901, 20,
                                          {10, 0, 0, 5}, {"app=palimbrosa"}));
  // The real party's records go through the encoder and decoder first, so the book gets them as it
  // would from the network.
  ASSERT_TRUE(real.ok());
  EXPECT_TRUE(b.take(*real));
  const std::string kitchen = "Kitchen._palimbrosa._tcp.local 10.0.0.5:42901";
  std::vector<std::string> walked = walk(b);
  EXPECT_NE(std::find(walked.begin(), walked.end(), kitchen), walked.end());
  // A booked instance answering again is the newest: 255 more junk instances keep it.
  for (int i = 0; i < 255; i++)
    b.take(response({srv("q" + std::to_string(i) + "._palimbrosa._tcp.local", "x.local", 1)}));
  // Without this renewal the entry would be older than all 510 "q" instances; with it, only the
  // last 255 are newer.
  EXPECT_TRUE(b.take(*real));
  for (int i = 255; i < 510; i++)
    b.take(response({srv("q" + std::to_string(i) + "._palimbrosa._tcp.local", "x.local", 1)}));
  walked = walk(b);
  EXPECT_NE(std::find(walked.begin(), walked.end(), kitchen), walked.end());
  // Looked up in another spelling than the one booked: addressOf ignores case as well.
  EXPECT_EQ(IPText(*b.addressOf("DEN-pc.local")), "10.0.0.5");
}

// Collects what the watch reports. The test thread only sleeps and polls n() while calls arrive
// from another thread, so both sides take mu.
struct Seen {
  void operator()(const std::string& name, int port) {
    std::lock_guard lock(mu);
    got.push_back(name + ":" + std::to_string(port));
  }
  size_t n() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<std::string> got;
};

TEST(MdnsRoad, TheWatchAndTheScannerFindTheResponderAndItsGoodbyeCallsNothing) {
  Lan lan(2);
  REQUIRE_LAN(lan);
  // The host answers on mDNS only: its discovery socket is on loopback.
  std::unique_ptr<Advertiser> host;
  // Read before the host's thread starts, so 1700 ms from here is slightly less than 1700 ms after
  // the real start. The 200 ms beyond the last announcement absorb the difference.
  const auto started = std::chrono::steady_clock::now();
  lan.member(2).enter([&] {
    host = std::make_unique<Advertiser>("Kitchen", 42901);
    // A handler set before the start puts "cb=1" into the answers, which is what CallsBack() reads
    // further down.
    host->SetDialMe("pc-host", [](const DialMe&, const std::string&) {});
    EXPECT_EQ(host->start("127.0.0.1:0", true), std::make_pair(true, true));
  });

  lan.member(1).enter([&] {
    // The handler holds its own reference, so the list lives as long as any copy of the handler
    // does.
    auto seen = std::make_shared<Seen>();
    std::shared_ptr<MdnsWatch> watch = WatchMdns(Lan::ip(2), [seen](const std::string& n, int p) {
      (*seen)(n, p);
    });
    ASSERT_TRUE(watch);
    // No watch is made for an IPv6 address, nor, in the next line, without a handler: both give
    // null.
    EXPECT_FALSE(WatchMdns("fe80::1", [](const std::string&, int) {}));
    EXPECT_FALSE(WatchMdns(Lan::ip(2), nullptr));
    watch->Ask();
    ASSERT_TRUE(eventually([&] { return seen->n() >= 1; }));
    EXPECT_EQ(seen->got[0], "Kitchen:42901");
    EXPECT_TRUE(watch->CallsBack());

    Finds f;
    Scanner s(&f);
    s.Start();
    ASSERT_TRUE(eventually([&] { return !f.all().empty(); }));
    // One entry only, however often the host answered. The "mDNS" mark is certain because the
    // host's discovery socket is out of the scanner's reach.
    EXPECT_EQ(f.all(), std::vector<std::string>{"Kitchen " + Lan::ip(2) + ":42901 mDNS"});
    s.Stop();

    // Without a handler the next answer says no "cb=1"; the goodbye calls nothing.
    host->SetDialMe("", nullptr);
    // Counted before asking, so the wait ends on a report that came after this point.
    const size_t before = seen->n();
    watch->Ask();
    ASSERT_TRUE(eventually([&] { return seen->n() > before; }));
    EXPECT_FALSE(watch->CallsBack());
    // Its three announcements are out by 1.5 s; after them only the goodbyes go.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(1700));
    // Counted only once the announcements are over; a late one would otherwise raise the count and
    // look like a call made by the goodbye.
    const size_t beforeBye = seen->n();
    host->Stop();
    EXPECT_TRUE(host->WaitGoodbye(1000));
    // Gives a wrong call time to arrive: that nothing happens can only be checked after waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(seen->n(), beforeBye);
    watch->Stop();
    // A second Stop must do no harm.
    watch->Stop();
  });
}

TEST(MdnsRoad, ThreeAnnouncementsAfterTheStartAndTwoGoodbyesAtTheStop) {
  Lan lan(2);
  REQUIRE_LAN(lan);
  struct Heard {
    uint32_t ttl;
    int64_t at;
  };
  // Filled while the ear thread runs and read only after ear.join(), so it needs no lock.
  std::vector<Heard> heard;
  std::atomic<bool> listening{false};
  int64_t started = 0, stopped = 0;
  std::thread ear([&] {
    lan.member(1).enter([&] {
      // LocalNet() is asked on the thread inside the namespace, so it names the interface of
      // member 1 and not one of the machine.
      auto sock = openMdns(LocalNet()->Iface);
      ASSERT_TRUE(sock.ok()) << sock.error();
      listening = true;
      // This event is never set; the loop ends when the stopper closes the socket. The 3000 ms
      // must outlast the 2200 ms before the stop plus the 150 ms between the goodbyes.
      const StopEvent never;
      std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        (*sock)->Close();
      });
      readLoop(**sock, never, 500, 9000, [&](std::string_view bytes, const UdpAddr&) {
        auto m = decodeMessage(bytes);
        // Queries and empty responses are passed over. One entry stands for one packet, with the
        // TTL of its first answer.
        if (m.ok() && m->Response && !m->Answers.empty())
          heard.push_back({m->Answers[0].TTL, mono::NowMs()});
      });
      stopper.join();
    });
  });
  // The host may start only once the ear's socket is open, or its first announcement could go
  // unheard.
  ASSERT_TRUE(eventually([&] { return listening.load(); }));
  std::unique_ptr<Advertiser> host;
  lan.member(2).enter([&] {
    host = std::make_unique<Advertiser>("Kitchen", 42901);
    started = mono::NowMs();
    host->start("127.0.0.1:0", true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // past the last announcement
  stopped = mono::NowMs();
  host->Stop();
  ear.join();
  // Three announcements and two goodbyes, no packet more. It must be an ASSERT, as the checks
  // below index up to heard[4].
  ASSERT_EQ(heard.size(), 5u);
  // Milliseconds after the start: the gaps grow from 250 to 500 to 750.
  const int64_t wantAt[] = {250, 750, 1500};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(heard[i].ttl, 20u) << i;
    EXPECT_NEAR(static_cast<double>(heard[i].at - started), wantAt[i], 120) << i;
  }
  EXPECT_EQ(heard[3].ttl, 0u);
  EXPECT_EQ(heard[4].ttl, 0u);
  // The first goodbye leaves at once with Stop; the second follows about 150 ms later.
  EXPECT_LT(heard[3].at - stopped, 50);
  EXPECT_NEAR(static_cast<double>(heard[4].at - heard[3].at), 150, 60);
}

}  // namespace mdns_road_test
}  // namespace palimbrosa::discovery

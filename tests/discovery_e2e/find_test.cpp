// Finding a party end to end on a LAN of namespaces: the program hosting "Kitchen", a scanner on
// another machine, a bare party port and a service offered by an independent mDNS library; each
// host is reported once by its road, the idle app shows on the host's list and its invitation
// arrives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "discovery/localnet.h"
#include "discovery/scanner.h"
#include "discovery/netns.h"
#include "mono/mono.h"
#include "party_e2e/lab.h"

namespace palimbrosa::discovery {
namespace find_test {

using e2e::Lab;
using e2e::Peer;
using wire::Object;

// Runs fn on a thread inside namespace ns.
std::thread inside(const std::string& ns, std::function<void()> fn) {
  // The name and the function move into the thread, so the caller's copies may go. Whatever fn
  // captured by reference must still live until the thread is joined.
  return std::thread([ns, fn = std::move(fn)] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // setns moves only the calling thread, which is why each use needs a thread of its own: the
    // test's main thread keeps its namespace. A failed assertion here returns before fn runs.
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    fn();
  });
}

// 255.255.255.255 needs a way out: a default route on the namespace's one link (the lab may
// have made it already).
void defaultRoute(const std::string& ns) {
  std::string dev;
  // The join makes the thread's write to dev visible before it is read below.
  inside(ns, [&] {
    if (auto net = LocalNet()) dev = net->Iface.Name;
  }).join();
  ASSERT_FALSE(dev.empty());
  // replace also succeeds when the route exists already, where add would fail.
  ASSERT_EQ(testing::Run({"ip", "-n", ns, "route", "replace", "default", "dev", dev}), "");
}

// Records the scanner's callbacks for the test thread. The mutex guards both vectors, the quiet
// count is atomic, and startedAt is set before the scan starts, so the callbacks only read it.
struct Finds : FoundListener, FoundHowListener, InviteListener {
  void OnFound(const std::string&, const std::string&, int) override {}
  void OnFoundHow(const std::string& name, const std::string& ip, int port,
                  const std::string& how) override {
    std::lock_guard lock(mu);
    // The line holds name, address, port and road, so the same host found by another road gives a
    // different line.
    found.push_back({name + " " + ip + ":" + std::to_string(port) + " " + how,
                     mono::NowMs() - startedAt});
  }
  void OnScanQuiet() override { quiet++; }
  void OnInvite(const std::string& party, const std::string& host, const std::string& ip,
                int port) override {
    std::lock_guard lock(mu);
    invites.push_back(party + " by " + host + " at " + ip + ":" + std::to_string(port));
  }
  // Gives the time of the first find whose whole line matches, or nothing. It takes the lock
  // itself, so a caller must not already hold mu.
  std::optional<int64_t> at(const std::string& line) {
    std::lock_guard lock(mu);
    for (const auto& [l, ms] : found)
      if (l == line) return ms;
    return std::nullopt;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> found;
  std::vector<std::string> invites;
  std::atomic<int> quiet{0};
  int64_t startedAt = 0;
};

// Checks every 20 ms for about ms milliseconds, so 3000 gives up to 150 waits, then once more for
// the result. The predicate may therefore run again after it was true and must bear repeating.
bool eventually(const std::function<bool()>& pred, int ms) {
  for (int i = 0; i < ms / 20 && !pred(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return pred();
}

TEST(FindE2E, EachHostOnceByItsRoadAndTheIdleAppIsInvited) {
  Lab lab(4);
  ASSERT_TRUE(lab.ok()) << "could not make network namespaces (this test needs root and ip(8))";
  for (int i = 1; i <= 4; i++)
    defaultRoute(lab.ns(i));

  Peer& a = lab.start(1, "Alice");
  a.send({{"m", "ready"}});
  ASSERT_TRUE(a.waitMsg("init", [](const Object&) { return true; }));
  a.send({{"m", "createParty"}, {"partyName", "Kitchen"}});
  // Both roads must be up before the scan starts, or the 3 s limit on finding Kitchen would also
  // measure the host's start.
  ASSERT_TRUE(a.waitLog("party created: \"Kitchen\" on " + Lab::ip(1) +
                        ":42901 (hello true, mDNS true)"))
      << a.dump();

  // D: a bare listener on the party port.
  std::atomic<bool> done{false};
  // The listener never accepts: the kernel completes a dial by itself while the backlog has room.
  // The port thus looks open but tells no party name, and the scan reports it as "Party".
  std::thread d = inside(lab.ns(3), [&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(42901);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(fd, 64), 0);
    while (!done)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close(fd);
  });
  // E: the service offered by an independent mDNS library.
  testing::Child garden({"ip", "netns", "exec", lab.ns(4), testing::kPython,
                         std::string(TEST_SOURCE_DIR) + "/garden.py", Lab::ip(4), "Garden", "42905"});
  ASSERT_EQ(garden.readLine().value_or("silent"), "ready") << "python3-zeroconf";

  Finds f;
  std::string report;
  // The scanner is built, run and stopped inside the namespace's thread. The report is taken after
  // Stop and read by the test only after the join.
  std::thread b = inside(lab.ns(2), [&] {
    Scanner s(&f, &f);
    s.SetPresence("Ann", "Laptop");
    // Set before Start, since a find may arrive at once and its time is counted from here.
    f.startedAt = mono::NowMs();
    s.Start();
    while (!done)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.Stop();
    report = s.Report();
  });

  const std::string kitchen = "Kitchen " + Lab::ip(1) + ":42901 ";
  // Hello and mDNS race for the same host, so either road is accepted.
  EXPECT_TRUE(eventually([&] { return f.at(kitchen + kByHello) || f.at(kitchen + kByMdns); },
                         3000));
  // A lists the idle app (its presence went out with B's answer to A) and invites it.
  std::optional<Object> idle;
  // The presence may not have reached A yet, so an empty list is asked for again, up to 20 times.
  // The count is taken before each request so that an earlier answer is not mistaken for the new
  // one.
  for (int i = 0; i < 20 && !idle; i++) {
    const size_t from = a.count();
    a.send({{"m", "idleList"}});
    auto shown = a.waitMsg("idle", [](const Object&) { return true; }, from);
    const wire::List* l = shown ? wire::OptArray(&*shown, "list") : nullptr;
    if (l && !l->empty()) idle = shown;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(idle) << a.dump();
  const Object ann = *(*wire::OptArray(&*idle, "list"))[0].ifObject();
  EXPECT_EQ(Peer::text(ann, "name"), "Ann");
  EXPECT_EQ(Peer::text(ann, "ip"), Lab::ip(2));
  // The port and nonce go back exactly as A listed them, which ties the invitation to the presence
  // that B's scan announced.
  a.send({{"m", "invite"},
          {"ip", Lab::ip(2)},
          {"port", wire::OptInt(&ann, "port", 0)},
          {"nonce", Peer::text(ann, "nonce")},
          {"name", "Ann"}});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(f.mu);
    return !f.invites.empty();
  }, 3000));

  // The sweep begins only 5500 ms into the scan, so this wait is longer than the one for Kitchen.
  EXPECT_TRUE(eventually([&] { return f.at("Party " + Lab::ip(3) + ":42901 " + kBySweep).has_value(); },
                         10000));
  EXPECT_TRUE(eventually([&] { return f.at("Garden " + Lab::ip(4) + ":42905 mDNS").has_value(); },
                         10000));
  // A predicate that is never true turns the poll into a plain wait. The sweep's find comes at
  // 5500 ms or later, and 2500 ms more reaches 8000.
  eventually([] { return false; }, 2500);  // past the quiet check at 8 s
  // Ends both the scan and the bare listener; without it neither join would return.
  done = true;
  b.join();
  d.join();

  // The scan's threads are done: its books are read without their lock.
  std::string all;
  for (const auto& [line, ms] : f.found)
    all += line + " at " + std::to_string(ms) + " ms\n";
  // Three hosts, three lines: a host reported again by a second road would make a fourth. The
  // assertion also guards the indexing below.
  ASSERT_EQ(f.found.size(), 3u) << all;
  EXPECT_LT(f.found[0].second, 3000) << all;
  EXPECT_TRUE(f.found[0].first.starts_with(kitchen)) << all;
  // Only the sweep can find the bare port, so an earlier time would mean the sweep had started too
  // soon.
  EXPECT_GE(*f.at("Party " + Lab::ip(3) + ":42901 " + kBySweep), 5500) << all;
  EXPECT_EQ(f.quiet.load(), 0);
  ASSERT_FALSE(f.invites.empty());
  EXPECT_EQ(f.invites[0], "Kitchen by Alice at " + Lab::ip(1) + ":42901");
  EXPECT_TRUE(report.starts_with(Lab::ip(2) + " mask 255.255.255.0 gw 10.42.0.1 · probes "))
      << report;
  // The two hits are Kitchen and the bare listener, both on 42901; Garden is on 42905, which the
  // sweep does not count.
  EXPECT_NE(report.find(" · sweep true · tcp true hits 2 · mDNS "), std::string::npos) << report;
  std::cout << all << report << "\n";
}

TEST(FindE2E, AHostOnAnotherPortIsFoundThere) {
  Lab lab(2);
  ASSERT_TRUE(lab.ok()) << "could not make network namespaces (this test needs root and ip(8))";
  for (int i = 1; i <= 2; i++)
    defaultRoute(lab.ns(i));
  // Something else holds the party port on A.
  int taken = -1;
  // A descriptor belongs to the whole process and its socket stays in the namespace where it was
  // made, so the port remains taken after this thread ends, until the close below.
  inside(lab.ns(1), [&] {
    taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(42901);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(taken, 4), 0);
  }).join();

  Peer& a = lab.start(1, "Alice");
  a.send({{"m", "ready"}});
  ASSERT_TRUE(a.waitMsg("init", [](const Object&) { return true; }));
  a.send({{"m", "createParty"}, {"partyName", "Kitchen"}});
  std::optional<Object> busy = a.waitFor([](const Object& o) {
    return Peer::text(o, "m") == "log" &&
           Peer::text(o, "line").find("port 42901 is busy — hosting on ") != std::string::npos;
  });
  ASSERT_TRUE(busy) << a.dump();
  const std::string line = Peer::text(*busy, "line");
  // 11 is the length of "hosting on ", so at points to the first digit of the port. From "hosting
  // on 50123 (phones" the next line cuts "50123".
  const size_t at = line.find("hosting on ") + 11;
  const std::string port = line.substr(at, line.find(' ', at) - at);
  EXPECT_NE(line.find("(phones find it by hello/mDNS)"), std::string::npos) << line;

  Finds f;
  inside(lab.ns(2), [&] {
    Scanner s(&f);
    f.startedAt = mono::NowMs();
    s.Start();
    // The result is not needed, as the checks below judge what was found. Giving up at 3000 ms
    // keeps the scan short of the sweep at 5500.
    eventually([&] { return f.at("Kitchen " + Lab::ip(1) + ":" + port + " " + kByHello) ||
                            f.at("Kitchen " + Lab::ip(1) + ":" + port + " " + kByMdns); },
               3000);
    s.Stop();
  }).join();
  close(taken);
  ASSERT_FALSE(f.found.empty()) << a.dump();
  EXPECT_TRUE(f.found[0].first.starts_with("Kitchen " + Lab::ip(1) + ":" + port + " "))
      << f.found[0].first;
}

}  // namespace find_test
}  // namespace palimbrosa::discovery

// What one device on a LAN can send a PC looking for its party: a flood of a thousand mDNS
// responses a second, and one response that announces 64 made-up parties. The real party must
// still be found, listed and read as answering call-backs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "discovery/finds.h"
#include "discovery/knock.h"
#include "discovery/netns.h"
#include "discovery/scanner.h"
#include "party_e2e/lab.h"

namespace palimbrosa::discovery {
namespace crowd_test {

using testing::Child;
using testing::Finds;
using testing::Lan;
using wire::Object;

const std::string kHere = TEST_SOURCE_DIR;

TEST(CrowdedLanE2E, AThousandResponsesASecondFromOneDeviceCostOnlyThatDevice) {
  Lan lan(3);
  REQUIRE_LAN(lan);
  // The real host: a party offered by an independent mDNS library, reachable by mDNS only, and
  // saying it answers call-backs.
  Child garden(
      lan.member(1).exec({testing::kPython, kHere + "/garden.py", Lan::ip(1), "Garden", "42905"}));
  ASSERT_EQ(garden.readLine().value_or("silent"), "ready") << "python3-zeroconf";
  Child flood(lan.member(3).exec({testing::kPython, kHere + "/flood.py", Lan::ip(3)}));
  ASSERT_EQ(flood.readLine().value_or("silent"), "flooding");

  const std::string garden1 = "Garden " + Lan::ip(1) + ":42905 " + kByMdns;
  Finds f;
  bool calledBack = false;
  std::string report;
  lan.member(2).enter([&] {
    // A join's host watch of the same host, asking as a join does. Its reads begin in the
    // flood, as they would while a join runs, not in a quiet moment before the flood's first
    // burst reached a fresh socket.
    std::shared_ptr<MdnsWatch> watch = WatchMdns(Lan::ip(1), [](const std::string&, int) {});
    ASSERT_TRUE(watch);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Scanner s(&f);
    const auto started = std::chrono::steady_clock::now();
    s.Start();
    for (int i = 0; i < 8 && !calledBack; i++) {
      watch->Ask();
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      calledBack = watch->CallsBack();
    }
    watch->Stop();
    // Past the quiet check at 8 s: a scan that found the host by then never says quiet.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(8600));
    s.Stop();
    report = s.Report();
  });
  EXPECT_TRUE(f.has(garden1)) << report;
  EXPECT_EQ(f.quiet.load(), 0) << report;
  EXPECT_TRUE(calledBack) << "the host watch never read \"cb=1\" through the flood";
}

// The first screen of B lists what one device's response made up, 64 parties at addresses of
// nobody; A's party, which answers B's hellos, still takes a place on it beside them.
TEST(CrowdedLanE2E, SixtyFourDecoysLeaveRoomForTheRealParty) {
  e2e::Lab lab(3);
  ASSERT_TRUE(lab.ok()) << "could not make network namespaces (this test needs root and ip(8))";
  Child decoys({"ip", "netns", "exec", lab.ns(3), testing::kPython, kHere + "/decoys.py",
                e2e::Lab::ip(3), std::to_string(kReportedBook)});
  ASSERT_EQ(decoys.readLine().value_or("silent"), "ready") << "python3-dnspython";

  e2e::Peer& b = lab.start(2, "Bob");
  b.send({{"m", "ready"}});
  b.send({{"m", "scan"}, {"on", true}});
  ASSERT_EQ(decoys.readLine().value_or("silent"), "sent") << b.dump();
  auto rows = [](const Object& o) {
    auto it = o.find("list");
    return it != o.end() && it->second.isList() ? it->second.list().size() : 0;
  };
  auto names = [](const Object& o) {
    std::vector<std::string> out;
    for (const wire::Value& v : o.at("list").list())
      if (const Object* row = v.ifObject()) out.push_back(e2e::Peer::text(*row, "name"));
    return out;
  };
  ASSERT_TRUE(b.waitMsg("nearby", [&](const Object& o) { return rows(o) == kReportedBook; }))
      << b.dump();

  e2e::Peer& a = lab.start(1, "Alice");
  a.send({{"m", "ready"}});
  a.send({{"m", "createParty"}, {"partyName", "Kitchen"}, {"lock", false}});
  std::optional<Object> listed = b.waitMsg("nearby", [&](const Object& o) {
    const std::vector<std::string> n = names(o);
    return std::find(n.begin(), n.end(), "Kitchen") != n.end();
  });
  ASSERT_TRUE(listed) << b.dump();
  const std::vector<std::string> shown = names(*listed);
  EXPECT_EQ(shown.size(), kReportedBook) << "one decoy made room; the others are still listed";
  EXPECT_EQ(shown.back(), "Kitchen");
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                          [](const std::string& s) { return s.starts_with("Decoy-"); }),
            static_cast<long>(kReportedBook) - 1);
}

}  // namespace crowd_test
}  // namespace palimbrosa::discovery

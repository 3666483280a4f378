// The link kind and speed: from a real veth in a namespace, and from small /sys fixtures for the
// kinds a test machine does not have.
#include "netprobe/link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../app/tempdir.h"
#include "../discovery/netns.h"

namespace palimbrosa::netprobe {
namespace {

namespace fs = std::filesystem;

TEST(LinkProbe, VethIsTenGigabitEthernet) {
  discovery::testing::NetNs ns;
  REQUIRE_NAMESPACE(ns);
  ASSERT_EQ(ns.addLink("eth0", {"10.42.0.2/24"}, true), "");
  ASSERT_EQ(ns.in({"route", "add", "default", "dev", "eth0"}), "");
  // /sys shows the namespace it was mounted from: a sysfs mounted by a process that is in the
  // test's namespace (and in this mount namespace) shows the namespace's own interfaces.
  const fs::path sys = fs::temp_directory_path() / ("netprobe-ns-sys-" + std::to_string(getpid()));
  fs::create_directories(sys);
  ASSERT_EQ(discovery::testing::Run({"nsenter", "--net=/run/netns/" + ns.name(), "mount", "-t",
                                     "sysfs", "sysfs", sys.string()}),
            "");
  ns.enter([&] {
    Probe p((sys / "class/net").string());
    for (const char* key : {"10.42.0.2", "::ffff:10.42.0.2", ""}) {
      Link l = p.Read(key);
      EXPECT_EQ(l.Transport, kTransportEthernet) << key;
      EXPECT_EQ(l.LinkMbps, 10000) << key;
      EXPECT_EQ(l.Rssi, kUnknownInt);
      EXPECT_EQ(l.FreqMhz, kUnknownInt);
      EXPECT_EQ(l.RxKbps, kUnknownInt);
      EXPECT_EQ(l.Metered, -1);
    }
    // Nobody holds this address: nothing is known.
    EXPECT_EQ(p.Read("10.42.0.77").Transport, 0);
    EXPECT_EQ(p.Read("10.42.0.77").LinkMbps, kUnknownInt);
    EXPECT_EQ(p.Read("not an ip").Transport, 0);
  });
  discovery::testing::Run({"umount", sys.string()});
  fs::remove(sys);
}

TEST(LinkProbe, KindsAndSpeedsFromSys) {
  const app::testing::TempDir dir;
  const fs::path root = dir.path();
  auto iface = [&](const std::string& name, const std::string& type, const std::string& speed,
                   const std::string& uevent, bool wirelessDir) {
    fs::create_directories(root / name);
    std::ofstream(root / name / "type") << type << "\n";
    if (!speed.empty()) std::ofstream(root / name / "speed") << speed << "\n";
    std::ofstream(root / name / "uevent") << uevent;
    if (wirelessDir) fs::create_directories(root / name / "wireless");
  };
  iface("wlan0", "1", "", "DEVTYPE=wlan\nINTERFACE=wlan0\n", false);
  iface("wlp2s0", "1", "-1", "INTERFACE=wlp2s0\n", true);
  iface("wwan0", "65534", "", "DEVTYPE=wwan\n", false);
  iface("enp3s0", "1", "1000", "INTERFACE=enp3s0\n", false);
  iface("slow", "1", "100001", "", false);
  iface("lo", "772", "", "", false);
  Probe p(root.string());
  struct Case {
    const char* name;
    int64_t transport;
    int64_t mbps;
  } cases[] = {{"wlan0", kTransportWifi, kUnknownInt},   {"wlp2s0", kTransportWifi, kUnknownInt},
               {"wwan0", kTransportMobile, kUnknownInt}, {"enp3s0", kTransportEthernet, 1000},
               {"slow", kTransportEthernet, kUnknownInt}, {"lo", 0, kUnknownInt},
               {"missing", 0, kUnknownInt},              {"../enp3s0", 0, kUnknownInt}};
  for (const Case& c : cases) {
    Link l = p.ReadIface(c.name);
    EXPECT_EQ(l.Transport, c.transport) << c.name;
    EXPECT_EQ(l.LinkMbps, c.mbps) << c.name;
  }
}

}  // namespace
}  // namespace palimbrosa::netprobe

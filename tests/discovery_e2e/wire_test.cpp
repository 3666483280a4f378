// Discovery as the wire shows it, read by tools that are not ours: tcpdump captures what leaves a
// namespace and dnspython decodes it; dnspython asks the running program's responder; an
// independent mDNS library browses for the party and sees it go.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "discovery/knock.h"
#include "discovery/netns.h"
#include "discovery/scanner.h"
#include "mono/mono.h"
#include "party_e2e/lab.h"

namespace palimbrosa::discovery {
namespace wire_test {

using testing::Child;
using testing::Lan;
using testing::NetNs;
using wire::Object;

const std::string kHere = TEST_SOURCE_DIR;

double wallNow() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

std::vector<Object> jsonLines(const std::string& text) {
  std::vector<Object> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    base::Result<Object> o = wire::Decode(text.substr(at, nl - at));
    if (o.ok()) out.push_back(*o);
    at = nl + 1;
  }
  return out;
}

std::optional<Object> jsonLine(Child& c) {
  std::optional<std::string> line = c.readLine();
  if (!line) return std::nullopt;
  base::Result<Object> o = wire::Decode(*line);
  if (!o.ok()) return std::nullopt;
  return *o;
}

// tcpdump on eth0 of a namespace for a fixed time, writing a capture file that pcap.py reads.
class Capture {
 public:
  Capture(const NetNs& ns, int seconds, const std::string& filter)
      : file_(std::filesystem::temp_directory_path() /
               ("palimbrosa-wire-" + std::to_string(getpid()) + "-" +
                std::to_string(serial_++) + ".pcap")),
        dump_(ns.exec({"timeout", "-s", "INT", std::to_string(seconds), "tcpdump", "-U", "-n",
                       "-i", "eth0", "-w", file_, filter})) {
    // It says so on its error output once it listens.
    while (std::optional<std::string> line = dump_.readLine()) {
      said_ += *line + "\n";
      if (line->find("listening on") != std::string::npos) {
        listening_ = true;
        break;
      }
    }
  }
  ~Capture() { std::remove(file_.c_str()); }
  bool listening() const { return listening_; }
  const std::string& said() const { return said_; }

  // Every IPv4 packet of the capture, once its time is up.
  std::vector<Object> packets() {
    dump_.readAll();
    dump_.wait();
    return jsonLines(
        Child({testing::kPython, kHere + "/pcap.py", file_}).readAll());
  }

 private:
  static inline int serial_ = 0;
  std::string file_;
  Child dump_;
  bool listening_ = false;
  std::string said_;
};

#define REQUIRE_CAPTURE(cap) \
  ASSERT_TRUE((cap).listening()) << (cap).said() << "(tcpdump comes from scripts/setup.sh)"

std::string text(const Object* o, const char* key) { return wire::OptString(o, key, ""); }
double num(const Object* o, const char* key) { return wire::OptFloat(o, key, -1); }

// The mDNS answers in a capture sent from ip, each with its time and its records.
std::vector<Object> answersFrom(const std::vector<Object>& packets, const std::string& ip) {
  std::vector<Object> out;
  for (const Object& p : packets) {
    const Object* d = wire::OptObject(&p, "dns");
    if (text(&p, "src") == ip && d && (wire::OptInt(d, "flags", 0) & 0x8000)) out.push_back(p);
  }
  return out;
}
const wire::List& records(const Object& packet) {
  static const wire::List none;
  const wire::List* l = wire::OptArray(wire::OptObject(&packet, "dns"), "answers");
  return l ? *l : none;
}
// "TYPE class ttl" of each record.
std::vector<std::string> shape(const wire::List& rs) {
  std::vector<std::string> out;
  for (const wire::Value& v : rs) {
    const Object* r = v.ifObject();
    out.push_back(text(r, "type") + " " + std::to_string(wire::OptInt(r, "class", -1)) + " " +
                  std::to_string(wire::OptInt(r, "ttl", -1)));
  }
  return out;
}

TEST(OnTheWire, TheProgramAnnouncesAnswersAndSaysGoodbyeAsOtherToolsReadIt) {
  Lan lan(2);
  REQUIRE_LAN(lan);
  const std::string host = Lan::ip(1);
  char tmpl[] = "/tmp/palimbrosa-wire-XXXXXX";
  const std::string data = mkdtemp(tmpl);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{data};
  auto a = std::make_unique<e2e::Peer>(lan.member(1).name(), data + "/a", "Alice");
  a->send({{"m", "ready"}});
  ASSERT_TRUE(a->waitMsg("init", [](const Object&) { return true; }));

  // Nobody asks: three announcements with TTL 20 after the creation, none later.
  std::vector<Object> announced;
  double created = 0;
  {
    Capture cap(lan.member(1), 4, "udp port 5353");
    REQUIRE_CAPTURE(cap);
    created = wallNow();
    a->send({{"m", "createParty"}, {"partyName", "Kitchen"}});
    ASSERT_TRUE(a->waitLog("party created: \"Kitchen\" on " + host +
                           ":42901 (hello true, mDNS true)"))
        << a->dump();
    announced = answersFrom(cap.packets(), host);
  }
  ASSERT_EQ(announced.size(), 3u);
  const double wantAt[] = {0.25, 0.75, 1.5};
  for (size_t i = 0; i < 3; i++) {
    const Object& p = announced[i];
    EXPECT_NEAR(num(&p, "t") - created, wantAt[i], 0.15) << i;
    EXPECT_EQ(text(&p, "dst"), "224.0.0.251");
    EXPECT_EQ(wire::OptInt(&p, "ttl", 0), 255) << "the IP TTL of an mDNS packet";
    EXPECT_EQ(shape(records(p)), (std::vector<std::string>{"PTR 1 20", "SRV 32769 20",
                                                           "TXT 32769 20", "A 32769 20"}));
  }

  // dnspython asks from inside the LAN: with the unicast bit to its own address, without it to
  // the group.
  {
    Child ask(lan.member(2).exec({testing::kPython, kHere + "/ask.py", Lan::ip(2)}));
    const std::vector<Object> said = jsonLines(ask.readAll());
    ASSERT_EQ(said.size(), 2u) << "python3-dnspython comes from scripts/setup.sh";
    for (const Object& o : said) {
      const bool unicast = wire::OptBool(&o, "unicast", false);
      EXPECT_EQ(wire::OptInt(&o, "flags", -1), 0x8400) << unicast;
      EXPECT_EQ(text(&o, "from"), host);
      EXPECT_EQ(text(&o, "to"), unicast ? Lan::ip(2) : "224.0.0.251");
      EXPECT_EQ(shape(*wire::OptArray(&o, "answers")),
                (std::vector<std::string>{"PTR 1 20", "SRV 32769 20", "TXT 32769 20",
                                          "A 32769 20"}))
          << unicast;
    }
  }

  // An independent browser resolves the party, then sees it go with the two goodbyes.
  Child browse(lan.member(2).exec({testing::kPython, kHere + "/browse.py", Lan::ip(2)}));
  std::optional<Object> ready = jsonLine(browse);
  ASSERT_TRUE(ready && wire::OptBool(&*ready, "ready", false)) << "python3-zeroconf";
  std::optional<Object> added = jsonLine(browse);
  ASSERT_TRUE(added);
  EXPECT_EQ(text(&*added, "added"), "Kitchen._palimbrosa._tcp.local.") << wire::Encode(*added);
  EXPECT_EQ(wire::OptInt(&*added, "port", 0), 42901);
  std::vector<std::string> txt;
  for (const wire::Value& v : *wire::OptArray(&*added, "txt"))
    txt.push_back(v.text());
  std::sort(txt.begin(), txt.end());
  EXPECT_EQ(txt, (std::vector<std::string>{"app=palimbrosa", "cb=1", "ver=44"}))
      << "a hosting PC answers call-backs";

  std::vector<Object> byes;
  {
    Capture cap(lan.member(1), 2, "udp port 5353");
    REQUIRE_CAPTURE(cap);
    a->send({{"m", "leaveParty"}});
    std::optional<Object> removed = jsonLine(browse);
    ASSERT_TRUE(removed);
    EXPECT_EQ(text(&*removed, "removed"), "Kitchen._palimbrosa._tcp.local.")
        << wire::Encode(*removed);
    for (const Object& p : answersFrom(cap.packets(), host)) {
      const std::vector<std::string> s = shape(records(p));
      if (!s.empty() && s[0] == "PTR 1 0") byes.push_back(p);
    }
  }
  ASSERT_EQ(byes.size(), 2u);
  for (const Object& p : byes)
    EXPECT_EQ(shape(records(p)),
              (std::vector<std::string>{"PTR 1 0", "SRV 32769 0", "TXT 32769 0", "A 32769 0"}));
  EXPECT_NEAR(num(&byes[1], "t") - num(&byes[0], "t"), 0.150, 0.06);
}

TEST(OnTheWire, ADroppedKnockSendsOneSynAndPortZeroNone) {
  Lan lan(2);
  REQUIRE_LAN(lan);
  ASSERT_EQ(testing::Run(lan.member(2).exec(
                {"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "42904", "-j", "DROP"})),
            "")
      << "iptables in the namespace";
  // Long enough for the kernel's first SYN retry (1 s) to show if the knock left one behind.
  Capture cap(lan.member(1), 3, "tcp[tcpflags] & tcp-syn != 0");
  REQUIRE_CAPTURE(cap);
  lan.member(1).enter([&] {
    EXPECT_EQ(Knock(Lan::ip(2), 42904, 300), kNoAnswer);
    EXPECT_EQ(Knock(Lan::ip(2), 0, 300), kNoAnswer);
  });
  std::vector<std::string> syns;
  for (const Object& p : cap.packets())
    syns.push_back(text(&p, "src") + " > " + text(&p, "dst") + ":" +
                   std::to_string(wire::OptInt(&p, "dport", -1)));
  EXPECT_EQ(syns, (std::vector<std::string>{Lan::ip(1) + " > " + Lan::ip(2) + ":42904"}));
}

struct Quiet : FoundListener {
  void OnFound(const std::string&, const std::string&, int) override {}
  void OnScanQuiet() override {}
};

TEST(OnTheWire, TheSweepGoesOutInBurstsOf32WithGapsOfAtLeast15Ms) {
  Lan lan(1);
  REQUIRE_LAN(lan);
  // Every other address of the /24 answers ARP as a made-up neighbour, so each probe of the sweep
  // leaves the namespace at once instead of waiting for a neighbour that is not there.
  const std::string batch = std::filesystem::temp_directory_path() /
                            ("palimbrosa-neigh-" + std::to_string(getpid()));
  {
    std::ofstream f(batch);
    for (int i = 2; i <= 254; i++)
      f << "neigh replace " << Lan::ip(i) << " lladdr 02:00:00:00:00:99 dev eth0 nud permanent\n";
  }
  const std::string neigh = lan.member(1).in({"-batch", batch});
  std::remove(batch.c_str());
  ASSERT_EQ(neigh, "");

  Capture cap(lan.member(1), 6,
              "udp dst port 42902 and dst net 10.43.0.0/24 and not dst host 10.43.0.255");
  REQUIRE_CAPTURE(cap);
  Quiet quiet;
  lan.member(1).enter([&] {
    Scanner s(&quiet);
    s.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(5200));  // past the second sweep
    s.Stop();
  });
  std::vector<double> at;
  for (const Object& p : cap.packets())
    at.push_back(num(&p, "t"));
  ASSERT_FALSE(at.empty());

  // A sweep is a run of probes under 100 ms apart (the gateway's probe stands alone); within it,
  // a burst ends at a gap of 15 ms (14 on the capture's clock).
  std::vector<std::vector<int>> sweeps;  // burst sizes of each sweep
  std::vector<int> bursts{1};
  for (size_t i = 1; i <= at.size(); i++) {
    const double gap = i < at.size() ? at[i] - at[i - 1] : 1.0;
    if (gap >= 0.1) {
      int n = 0;
      for (int b : bursts)
        n += b;
      if (n > 100) sweeps.push_back(bursts);
      bursts = {1};
    } else if (gap >= 0.014) {
      bursts.push_back(1);
    } else {
      bursts.back()++;
    }
  }
  ASSERT_EQ(sweeps.size(), 2u) << at.size() << " probes";
  for (const std::vector<int>& s : sweeps) {
    int n = 0;
    for (int b : s)
      n += b;
    EXPECT_EQ(n, 253) << "each other address of the /24 once";
    EXPECT_GE(s.size(), 8u);
    for (int b : s)
      EXPECT_LE(b, 32);
  }
}

struct SweepFind : FoundListener, FoundHowListener {
  void OnFound(const std::string&, const std::string&, int) override {}
  void OnScanQuiet() override {}
  void OnFoundHow(const std::string&, const std::string&, int, const std::string& how) override {
    if (how == kBySweep) at = mono::NowMs();
  }
  std::atomic<int64_t> at{0};
};

TEST(OnTheWire, SweepsToSilentNeighboursDoNotHoldUpTheTcpSweepOrItsReport) {
  // Every other address of the /24 is silent: the sweeps' datagrams wait for ARP answers that
  // never come, charged to the probe socket for seconds, until its send buffer is full.
  Lan lan(2);
  REQUIRE_LAN(lan);
  const int listener = testing::ListenIn(lan.member(1), 42901);
  ASSERT_GE(listener, 0);
  Capture cap(lan.member(2), 8, "tcp dst port 42901 and tcp[tcpflags] & tcp-syn != 0");
  REQUIRE_CAPTURE(cap);
  SweepFind f;
  double started = 0;
  int64_t startedMs = 0;
  lan.member(2).enter([&] {
    Scanner s(&f);
    started = wallNow();
    startedMs = mono::NowMs();
    s.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(7000));
    s.Stop();
  });
  close(listener);
  std::vector<double> syns;
  for (const Object& p : cap.packets())
    syns.push_back(num(&p, "t") - started);
  ASSERT_EQ(syns.size(), 1u);
  EXPECT_GE(syns[0], 5.5);
  EXPECT_LT(syns[0], 5.9) << "the TCP sweep's dial of the listening host";
  // Reported once no answer followed for 700 ms, on the probe loop's next pass.
  ASSERT_GT(f.at.load(), 0);
  EXPECT_LT(f.at.load() - startedMs, 6650);
}

}  // namespace wire_test
}  // namespace palimbrosa::discovery

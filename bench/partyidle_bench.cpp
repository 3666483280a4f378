// What a party costs the processor while nothing plays and the window is seen: a host and a
// member, each in a network namespace of its own on one bridge, each with its App, its page in
// a real browser window on an X server of its own, and the program's real pages. For each PC
// the program and its browser together (every thread that lives in that PC's namespace: the
// App's, the page host's, and every process of its browser) as a share of one core, pooled over
// the runs, and where it goes: the threads and processes that took the most. Both PCs play on one
// real sound server of the run's own, as a PC with speakers does. The goal for each PC is at most
// 10 % of a core.
//
//   scripts/in-netns.sh build/bench/bench/partyidle_bench [seconds per run, default 10] [runs, 3]
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
const std::string kRepo = std::filesystem::path(__FILE__).parent_path().parent_path().string();
const std::string kWinTests = kRepo + "/tests/win";
}  // namespace
#define TEST_SOURCE_DIR kWinTests.c_str()
// The lab's drivers are never started here: both PCs are Apps of this process.
#define PALIMBROSA_DRIVER ""

#include "../tests/e2e/frame_party.h"
#include "../tests/loopback/pulse_server.h"
#include "../tests/netns_thread.h"
#include "../tests/party_e2e/lab.h"
#include "../tests/win/xserver.h"
#include "app/party/party.h"
#include "ui/extract.h"
#include "ui/serve.h"

namespace palimbrosa {
namespace {

using e2e::Lab;
using win::testing::Harness;
using win::testing::readWhole;
using win::testing::XServer;

constexpr double kGoal = 0.10;
constexpr int kPcs = 2;
constexpr const char* kIds[kPcs] = {"pc-00000000000000a1", "pc-00000000000000b2"};
constexpr const char* kNames[kPcs] = {"Ada", "Ben"};
constexpr const char* kRoles[kPcs] = {"host", "member"};
const double kTicks = static_cast<double>(sysconf(_SC_CLK_TCK));

struct Pc {
  std::unique_ptr<XServer> x;
  std::string display;
  std::string home;
  std::unique_ptr<app::App> app;
  std::unique_ptr<Harness> page;
  ino_t netns = 0;
};

// Processor seconds by who took them ("program: <thread>", "browser: <kind>"), over every task
// of the machine that lives in the namespace.
std::map<std::string, double> cpuIn(ino_t netns) {
  std::map<std::string, double> out;
  const pid_t self = getpid();
  DIR* procs = opendir("/proc");
  while (dirent* p = procs ? readdir(procs) : nullptr) {
    const pid_t pid = std::atoi(p->d_name);
    if (pid <= 0) continue;
    const std::string dir = "/proc/" + std::string(p->d_name);
    std::string kind = "program";
    if (pid != self) {
      std::string cmd = readWhole(dir + "/cmdline");
      const size_t t = cmd.find("--type=");
      // The browser writes its helpers' flags as one text: the kind ends at a space or a NUL.
      kind = "browser: " + (t == std::string::npos
                                ? std::string("main")
                                : cmd.substr(t + 7, cmd.find_first_of(std::string(" \0", 2), t) - t - 7));
    }
    DIR* tasks = opendir((dir + "/task").c_str());
    while (dirent* t = tasks ? readdir(tasks) : nullptr) {
      if (t->d_name[0] == '.') continue;
      const std::string task = dir + "/task/" + t->d_name;
      struct stat ns {};
      if (stat((task + "/ns/net").c_str(), &ns) != 0 || ns.st_ino != netns) continue;
      const std::string st = readWhole(task + "/stat");
      const size_t open = st.find('('), close = st.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::vector<std::string> f;
      size_t at = close + 2;
      while (at < st.size()) {
        const size_t sp = std::min(st.find(' ', at), st.size());
        f.push_back(st.substr(at, sp - at));
        at = sp + 1;
      }
      if (f.size() < 13) continue;
      const double secs = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / kTicks;
      const std::string name =
          pid == self ? "program: " + st.substr(open + 1, close - open - 1) : kind;
      out[name] += secs;
    }
    if (tasks) closedir(tasks);
  }
  if (procs) closedir(procs);
  return out;
}

double total(const std::map<std::string, double>& m) {
  double s = 0;
  for (const auto& [k, v] : m)
    s += v;
  return s;
}

// The page's "ready" answered again (it may have come before the App was attached), and the
// tour that somebody new gets first skipped.
bool onPartyScreen(Pc& s) {
  if (!s.page->waitNamed("ready", 1, 20000)) return false;
  s.app->HandleMessage(R"({"m":"ready"})");
  for (int i = 0; i < 50; i++) {
    if (s.page->ask("(document.getElementById('tourSkip')?.click(), new Promise((ok) => "
                    "setTimeout(() => ok(document.body.dataset.screen), 200)))") == "\"party\"")
      return true;
  }
  return false;
}

int run(int seconds, int runs) {
  loopback::testing::PulseServer sound;
  if (!sound.Ready()) {
    std::fprintf(stderr, "pulseaudio did not start\n");
    return 1;
  }
  loopback::testing::ScopedEnv soundEnv(sound.Env());
  Lab lab(kPcs);
  if (!lab.ok()) {
    std::fprintf(stderr, "could not make network namespaces (this needs root and ip(8))\n");
    return 1;
  }
  Pc pcs[kPcs];
  int port = 0;
  for (int i = 0; i < kPcs; i++) {
    Pc& s = pcs[i];
    s.x = std::make_unique<XServer>(1600, 1000);
    if (!s.x->ok()) {
      std::fprintf(stderr, "Xvfb could not be started\n");
      return 1;
    }
    s.display = std::getenv("DISPLAY");
    struct stat ns {};
    stat(("/run/netns/" + lab.ns(i + 1)).c_str(), &ns);
    s.netns = ns.st_ino;
    char tmpl[] = "/tmp/palimbrosa-idle-XXXXXX";
    s.home = mkdtemp(tmpl);
    base::Result<std::string> root = ui::Extract(s.home);
    if (!root.ok()) {
      std::fprintf(stderr, "the pages could not be laid out: %s\n", root.error().c_str());
      return 1;
    }
    palimbrosa::testing::RunInNetns(lab.ns(i + 1), [&] {
      s.app = e2e::FramePc(kIds[i], kNames[i]);
      s.app->Start();
      if (i == 0) port = e2e::HostOnFreePort(*s.app);
      app::App* a = s.app.get();
      s.page = std::make_unique<Harness>([&](win::Options& o) {
        o.WebRoot = root.value();
        o.Serve = ui::Serve;
        o.Width = 1180;
        o.Height = 780;
        o.BrowserEnv = sound.Env();
        o.BrowserEnv.push_back("DISPLAY=" + s.display);
        e2e::AlsoToApp(o, a);
      });
      if (!s.page->window()) return;
      s.app->Attach(std::make_shared<e2e::ToWindow>(*s.page), s.page->window());
      if (i > 0) s.app->partyFacet().dialPartyVia(Lab::ip(1), port, false, false);
    });
    if (!s.page || !s.page->window() || (i == 0 && port <= 0)) {
      std::fprintf(stderr, "PC %d did not come up\n", i + 1);
      return 1;
    }
  }
  if (!pcs[1].page->waitUntil([&] { return pcs[1].app->clockReady(); }, 30000)) {
    std::fprintf(stderr, "the member's party clock never became ready\n");
    return 1;
  }
  for (Pc& s : pcs) {
    if (!onPartyScreen(s)) {
      std::fprintf(stderr, "a page never showed the party screen\n");
      return 1;
    }
  }
  // The opening, the first search and the first clock rounds are behind a person who has sat
  // in a party for a while.
  std::this_thread::sleep_for(std::chrono::seconds(8));

  std::vector<double> shares[kPcs];
  std::map<std::string, double> spent[kPcs];
  double measured = 0;
  for (int r = 0; r < runs; r++) {
    for (Pc& s : pcs) {
      if (s.page->ask("document.visibilityState") != "\"visible\"") {
        std::fprintf(stderr, "a window is not seen\n");
        return 1;
      }
    }
    std::map<std::string, double> before[kPcs];
    for (int i = 0; i < kPcs; i++)
      before[i] = cpuIn(pcs[i].netns);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    measured += secs;
    for (int i = 0; i < kPcs; i++) {
      const std::map<std::string, double> after = cpuIn(pcs[i].netns);
      for (const auto& [k, v] : after) {
        auto b = before[i].find(k);
        spent[i][k] += v - (b == before[i].end() ? 0 : b->second);
      }
      shares[i].push_back((total(after) - total(before[i])) / secs);
    }
  }

  int over = 0;
  std::printf("idle in a party, window seen, nothing playing: program and browser as a share of "
              "one core, %d runs of %d s (goal: at most %.0f %% each)\n",
              runs, seconds, kGoal * 100);
  for (int i = 0; i < kPcs; i++) {
    double sum = 0;
    for (double v : shares[i])
      sum += v;
    const double mean = sum / static_cast<double>(shares[i].size());
    std::printf("  %-7s mean %.1f %% (", kRoles[i], mean * 100);
    for (size_t k = 0; k < shares[i].size(); k++)
      std::printf("%s%.1f %%", k ? ", " : "", shares[i][k] * 100);
    std::printf(")%s\n", mean > kGoal ? "  over the goal" : "");
    if (mean > kGoal) over++;
    std::vector<std::pair<double, std::string>> by;
    for (const auto& [k, v] : spent[i])
      if (v > 0) by.push_back({v, k});
    std::sort(by.rbegin(), by.rend());
    for (size_t k = 0; k < by.size() && k < 8; k++)
      std::printf("      %5.1f %%  %s\n", by[k].first / measured * 100, by[k].second.c_str());
  }
  for (Pc& s : pcs)
    s.app->leaveParty("the run is over");
  for (Pc& s : pcs)
    s.app->Stop();
  for (Pc& s : pcs) {
    s.page.reset();
    s.app.reset();
    s.x.reset();
    std::error_code ec;
    std::filesystem::remove_all(s.home, ec);
  }
  return over ? 1 : 0;
}

}  // namespace
}  // namespace palimbrosa

int main(int argc, char** argv) {
  const int seconds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 10;
  const int runs = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 3;
  return palimbrosa::run(seconds, runs);
}

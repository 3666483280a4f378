// Sharing party files. Across namespaces, five whole programs: A hosts, B holds the deck and
// shares from a link shaped to 100 Mbit/s, C, D and E listen; B plays ten 20 MB crate files one
// after the other. For each play, the time every other device's copy is ready, set against the
// host's start lead for a file of that size (4,000 ms + size / 1,500, at most 20,000): the spare
// before the song's anchor at p50 and p95 (the goal: 2 s or more at p95). In one process, the
// crate message of 300 tracks (goal: 1 ms at most) and the hosting round's skip-the-silence check
// on a playing crate song (goal: 50 us at most).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/dj/dj.h"
#include "crate_fixture.h"
#include "lab_bench.h"

namespace palimbrosa::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using wire::Object;

constexpr int kPlays = 10;

std::string idOf(Peer& p) {
  p.send({{"m", "ready"}});
  auto init = p.waitMsg("init", [](const Object&) { return true; });
  return init ? Peer::text(*init, "myId") : "";
}

int64_t leadFor(int64_t size) {
  return std::min<int64_t>(4000 + size / 1500, 20000);
}

// The spares of every play, or why the lab could not run.
std::vector<double> sharePlays(std::string& why) {
  Lab lab(5);
  if (!lab.ok()) {
    why = "no network namespaces (root and ip(8) are needed)";
    return {};
  }
  if (!lab.in(2, "tc qdisc add dev " + lab.link(2) +
                     " root tbf rate 100mbit burst 256kb "
                     "latency 50ms")) {
    why = "tc could not shape the sharer's link";
    return {};
  }
  std::vector<Peer*> peers;
  const std::string bDir = lab.nextDataDir("B") + "-files";
  for (const char* name : {"A", "B", "C", "D", "E"})
    peers.push_back(&lab.start(static_cast<int>(peers.size()) + 1, name));
  Peer& a = *peers[0];
  Peer& b = *peers[1];
  std::vector<std::string> ids;
  for (Peer* p : peers)
    ids.push_back(idOf(*p));
  a.send({{"m", "createParty"}, {"partyName", "Bench"}});
  if (!a.waitLog("party created")) {
    why = "the party did not start";
    return {};
  }
  for (size_t i = 1; i < peers.size(); i++)
    peers[i]->send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  for (Peer* p : peers) {
    if (!p->waitMsg("party", [](const Object& o) {
          const wire::List* l = wire::OptArray(&o, "members");
          return wire::OptBool(&o, "connected", false) && l && l->size() == 5;
        })) {
      why = "not every device joined";
      return {};
    }
  }
  a.send({{"m", "setMaster"}, {"id", ids[1]}});
  if (!b.waitMsg("party", [&](const Object& o) { return Peer::text(o, "djId") == ids[1]; })) {
    why = "B did not get the deck";
    return {};
  }

  // Ten distinct files of about 20 MB: 113.4 s of 44.1 kHz stereo.
  std::filesystem::create_directories(bDir);
  wire::List paths;
  for (int i = 0; i < kPlays; i++) {
    const std::string path = bDir + "/song" + std::to_string(i) + ".wav";
    const std::string cmd = "sox -n -r 44100 -c 2 -b 16 '" + path + "' synth 113.378 sine " +
                            std::to_string(200 + 50 * i) + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      why = "sox could not make the files";
      return {};
    }
    paths.push_back(path);
  }
  b.send({{"m", "djAddFiles"}});
  if (!b.waitMsg("@shell", [](const Object& o) { return Peer::text(o, "op") == "pick"; })) {
    why = "B's file dialog did not open";
    return {};
  }
  b.send({{"m", "@pick"}, {"paths", paths}});
  auto crate = b.waitMsg("dj", [](const Object& o) {
    const wire::List* l = wire::OptArray(&o, "crate");
    return l && l->size() == static_cast<size_t>(kPlays);
  });
  if (!crate) {
    why = "B's crate did not take the files";
    return {};
  }

  std::vector<double> spares;
  for (const wire::Value& row : crate->at("crate").list()) {
    const std::string id = wire::OptString(row.ifObject(), "id", "");
    const int64_t size = wire::OptInt64(row.ifObject(), "size", 0);
    std::vector<size_t> from;
    for (Peer* p : peers)
      from.push_back(p->count());
    const auto t0 = Clock::now();
    b.send({{"m", "djPlay"}, {"id", id}});
    double last = 0;
    for (size_t i = 0; i < peers.size(); i++) {
      if (i == 1) continue;
      // Each device's ready, as soon as this process reads it.
      auto ready = peers[i]->waitFor(
          [&](const Object& o) {
            return Peer::text(o, "m") == "djFile" && Peer::text(o, "fileId") == id &&
                   Peer::text(o, "st") == "ready";
          },
          from[i]);
      if (!ready) {
        why = "a device's copy never became ready";
        return {};
      }
      last = std::max(last, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double spare = static_cast<double>(leadFor(size)) - last;
    std::fprintf(stderr,
                 "play of %s (%lld bytes): every copy ready after %.0f ms, %.0f ms to spare\n",
                 id.c_str(), static_cast<long long>(size), last, spare);
    spares.push_back(spare);
  }
  return spares;
}

void BM_EveryCopyReadyBeforeTheAnchor(benchmark::State& state) {
  std::vector<double> spares;
  for (auto _ : state) {
    std::string why;
    spares = sharePlays(why);
    if (spares.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  // The spare every play but the worst 5 % beat.
  state.counters["spare_p50_ms"] = percentile(spares, 0.5);
  state.counters["spare_p95_ms"] = percentile(spares, 0.05);
  state.counters["spare_min_ms"] = percentile(spares, 0);
}
BENCHMARK(BM_EveryCopyReadyBeforeTheAnchor)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- in one process ----

class NullSender : public app::Sender {
 public:
  void Send(const std::string&) override {}
};

struct cratePc {
  cratePc() {
    char tmpl[] = "/tmp/sharingbenchXXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir + "/crate.json") << bench::measuredCrate(300, R"({"skip":true})");
    settings = std::make_shared<app::Settings>(dir + "/settings.json");
    pc = app::App::New(settings, app::Recorder::NewRecorder("", 1000), "6.65.1", "bench");
    pc->Attach(std::make_shared<NullSender>(), nullptr);
  }
  ~cratePc() {
    pc->Stop();
    pc.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::shared_ptr<app::Settings> settings;
  std::unique_ptr<app::App> pc;
};

void BM_CrateMessageOf300Tracks(benchmark::State& state) {
  cratePc c;
  for (auto _ : state)
    c.pc->djFacet().djEmit();
}
BENCHMARK(BM_CrateMessageOf300Tracks)->Unit(benchmark::kMicrosecond);

void BM_SkipTheSilenceRound(benchmark::State& state) {
  cratePc c;
  c.pc->Start();
  c.pc->createParty("Bench", false);
  std::shared_ptr<party::Host> h = c.pc->karSnap().host;
  if (!h) {
    state.SkipWithError("the party did not start");
    return;
  }
  h->DjLoadFile("track150", "A song of the crate", 5000000, "10.9.0.1", 4000, false);
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!c.pc->karSnap().state.IsFile() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto _ : state)
    c.pc->djFacet().djTick();
  c.pc->leaveParty("the bench is over");
}
BENCHMARK(BM_SkipTheSilenceRound)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace palimbrosa::e2e

// The DJ from a PC's page. Across namespaces, four whole programs: A hosts and plays a crate
// file, B holds the deck and turns 500 effects from its page, C and D listen; for each, the time
// from B's page message to C's page receiving it as "djfx" (goal: p95 at most 30 ms). In one
// process, one run of the auto-mix planner that arms a mix, on a host whose crate holds 300
// measured tracks (goal: 2 ms at most).
//
// The in-process host runs on the real clock and the App on a clock set by hand. Moving the
// App's clock 150 ms for each run would put it ahead of the host's by minutes over the many
// thousand runs the benchmark times: the App would then place the song past its last bar line,
// and the planner rightly arms nothing ("late"). So the App's clock stands still, and each run is
// asked for with a kick of 0 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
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
#include "mono/mono.h"
#include "wire/queue_item.h"

namespace palimbrosa::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using wire::Object;

constexpr int kEffects = 500;
// Effects take turns among these, one every 40 ms: each name waits 360 ms between turns, well
// past the host's 100 ms per effect, and 25 a second stay inside its 30 a second.
constexpr const char* kNames[] = {"lpf",   "hpf",  "echo", "rev",  "flange",
                                  "crush", "gate", "eqlo", "eqmid"};
constexpr auto kEvery = std::chrono::milliseconds(40);

std::string idOf(Peer& p) {
  p.send({{"m", "ready"}});
  auto init = p.waitMsg("init", [](const Object&) { return true; });
  return init ? Peer::text(*init, "myId") : "";
}

// The ms from each of B's effects to C's page, or why the lab could not run.
std::vector<double> effectTimes(std::string& why) {
  Lab lab(4);
  if (!lab.ok()) {
    why = "no network namespaces (root and ip(8) are needed)";
    return {};
  }
  std::vector<Peer*> peers;
  const std::string aDir = lab.nextDataDir("A");
  for (const char* name : {"A", "B", "C", "D"})
    peers.push_back(&lab.start(static_cast<int>(peers.size()) + 1, name));
  Peer& a = *peers[0];
  Peer& b = *peers[1];
  Peer& c = *peers[2];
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
          return wire::OptBool(&o, "connected", false) && l && l->size() == 4;
        })) {
      why = "not every device joined";
      return {};
    }
  }
  const std::string song = aDir + "-song.wav";
  if (std::system(("sox -n -r 8000 -c 1 '" + song + "' synth 2 sine 440 2>/dev/null").c_str()) !=
      0) {
    why = "sox could not make the song";
    return {};
  }
  a.send({{"m", "djAddFiles"}});
  a.waitMsg("@shell", [](const Object& o) { return Peer::text(o, "op") == "pick"; });
  a.send({{"m", "@pick"}, {"paths", wire::List{song}}});
  auto crate = a.waitMsg("dj", [](const Object& o) {
    const wire::List* l = wire::OptArray(&o, "crate");
    return l && l->size() == 1;
  });
  if (!crate) {
    why = "the song did not reach the crate";
    return {};
  }
  const std::string id = wire::OptString(crate->at("crate").list()[0].ifObject(), "id", "");
  a.send({{"m", "djPlay"}, {"id", id}});
  a.send({{"m", "setMaster"}, {"id", ids[1]}});
  const auto playing = [&](const Object& o) {
    const Object* s = wire::OptObject(&o, "state");
    return s && wire::OptString(s, "fileId", "") == id;
  };
  if (!b.waitMsg("party", [&](const Object& o) { return Peer::text(o, "djId") == ids[1]; }) ||
      !b.waitMsg("state", playing) || !c.waitMsg("state", playing)) {
    why = "the deck or the song did not reach the members";
    return {};
  }

  std::vector<double> times;
  for (int i = 1; i <= kEffects; i++) {
    const auto sent = Clock::now();
    const double v = i / 1000.0;
    const std::string fx = kNames[i % std::size(kNames)];
    const size_t from = c.count();
    b.send({{"m", "djFx"}, {"fx", fx}, {"on", true}, {"v", v}});
    auto heard = c.waitMsg(
        "djfx",
        [&](const Object& o) {
          return Peer::text(o, "fx") == fx && std::abs(wire::OptFloat(&o, "v", -1) - v) < 1e-9;
        },
        from);
    if (!heard) {
      why = "effect " + std::to_string(i) + " (" + fx + ") never reached C";
      return {};
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    std::this_thread::sleep_until(sent + kEvery);
  }
  return times;
}

void BM_DeckEffectToAListenersPage(benchmark::State& state) {
  std::vector<double> times;
  for (auto _ : state) {
    std::string why;
    times = effectTimes(why);
    if (times.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p95_ms"] = percentile(times, 0.95);
  state.counters["max_ms"] = percentile(times, 1);
}
BENCHMARK(BM_DeckEffectToAListenersPage)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- in one process ----

class NullSender : public app::Sender {
 public:
  void Send(const std::string&) override {}
};

// A hosting PC whose crate holds 300 measured tracks, auto-mix on, its own clock set by hand.
struct mixingPc {
  mixingPc() {
    char tmpl[] = "/tmp/djappbenchXXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir + "/crate.json") << bench::measuredCrate(300, R"({"automix":true})");
    settings = std::make_shared<app::Settings>(dir + "/settings.json");
    pc = app::App::New(settings, app::Recorder::NewRecorder("", 1000), "6.65.1", "bench");
    pc->setClock(&clock);
    pc->Attach(std::make_shared<NullSender>(), nullptr);
  }
  ~mixingPc() {
    pc->Stop();
    pc.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  mono::Manual clock;
  std::shared_ptr<app::Settings> settings;
  std::unique_ptr<app::App> pc;
};

void BM_AutoMixRunThatArms(benchmark::State& state) {
  mixingPc c;
  c.pc->Start();
  c.pc->createParty("Bench", false);
  std::shared_ptr<party::Host> h = c.pc->karSnap().host;
  if (!h) {
    state.SkipWithError("the party did not start");
    return;
  }
  h->DjLoadFile("track150", "A song of the crate", 5000000, "10.9.0.1", 4000, true);
  (void)h->QueueAdd("Bench", h->HostId(),
                    wire::NewQueueItem("", "file", "", "Next", "track151", 5000000, "10.9.0.1",
                                       4000, "Bench", h->HostId(), 0, {}));
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (c.pc->karSnap().queue.empty() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  c.clock.Advance(150);
  c.pc->runDueTimers();
  if (!h->MixArmed().armed) {
    state.SkipWithError("the planner armed no mix");
    return;
  }
  for (auto _ : state) {
    // The host lets the mix go: the next run finds it gone and arms it again.
    state.PauseTiming();
    h->DjMixCancel();
    c.pc->djFacet().djAutoKickIn(0, "the bench");
    state.ResumeTiming();
    c.pc->runDueTimers();
  }
  if (!h->MixArmed().armed) {
    const std::vector<std::string> last = c.pc->recorderRef().Tail(1);
    const std::string why =
        "the last run armed no mix; the last line: " + (last.empty() ? "none" : last[0]);
    state.SkipWithError(why.c_str());
  }
  c.pc->leaveParty("the bench is over");
}
BENCHMARK(BM_AutoMixRunThatArms)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace palimbrosa::e2e

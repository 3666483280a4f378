// The host's position wire: one solve over a full party of 24 readings, six of them in their own
// transient and four catching up after a stall (the time per solve, with the grades, the marks
// and the de-sync data it works out).
#include <benchmark/benchmark.h>

#include <string>

#include "../tests/party/host_peers.h"
#include "party/host.h"

namespace palimbrosa::party {
namespace {

constexpr const char* kMe = "pc-00000000000000aa";

void BM_SolvePos24(benchmark::State& state) {
  mono::Manual clock(mono::kOffsetMs);
  hosttest::QuietListener listener;
  HostOptions o;
  o.clock = &clock;
  o.timersByHand = true;
  o.listenIp = "127.0.0.1";
  std::shared_ptr<Host> host = NewHost(kMe, "Bench", "127.0.0.1", "PC", &listener, o);
  host->Start(0);
  host->DjLoad("dQw4w9WgXcQ", "Song");
  const int64_t seq = host->State().Seq;
  const int64_t t0 = clock.NowMs() - 30000;
  for (auto _ : state) {
    clock.Advance(1500);
    host->notePos(kMe, t0, seq, 10);
    for (int i = 1; i < 24; ++i) {
      const std::string id = std::string("d").append(std::to_string(i));
      if (i % 4 == 0) host->wireQuiet(id, "its sound moved", false);
      if (i % 6 == 0) host->wireQuiet(id, "its player stopped (a stall)", true);
      host->notePos(id, t0 + (i % 6 == 0 ? 100 : i % 30), seq, 20);
    }
    benchmark::DoNotOptimize(host->SolvePos(true));
  }
  host->Stop();
}
BENCHMARK(BM_SolvePos24)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace palimbrosa::party

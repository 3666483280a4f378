// The voice's page messages on their hot paths: a microphone block read for the sender (every
// 20 ms) and a chunk built for the page's speaker (every 10 ms). Each reports its p99 in µs;
// both must stay at or under 100 µs. And a hosting PC given the mic by a karaoke record: from the
// record to the page's "voiceMic" on, the sender made on the way; p95 at most 20 ms on an idle
// queue.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/karaoke/karrun.h"
#include "app/karaoke/nativeout.h"
#include "livesync/envelope.h"
#include "party/host.h"
#include "wire/codec.h"

namespace {

using namespace palimbrosa;

// Runs fn once per iteration and reports the iterations' 99th percentile in µs.
template <class Fn>
void withP99(benchmark::State& state, Fn fn) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p99_us"] = us.empty() ? 0 : us[us.size() * 99 / 100];
}

void BM_MicBlockRead(benchmark::State& state) {
  // The page's block: 320 samples, 20 ms at 16 kHz.
  std::vector<uint8_t> bytes(640);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7);
  const wire::Object m{{"m", "voiceIn"}, {"at", 123456.5}, {"rate", 16000},
                       {"pcm", livesync::Encode(bytes)}};
  withP99(state, [&] { benchmark::DoNotOptimize(app::micBlockOf(m)); });
}
BENCHMARK(BM_MicBlockRead);

void BM_ChunkMessage(benchmark::State& state) {
  voice::Chunk c;
  c.Samples = 160;
  c.PCM.assign(160, 1234);
  c.Voice = true;
  c.AtMs = 98765.25;
  withP99(state, [&] {
    c.Seq++;
    benchmark::DoNotOptimize(app::karChunkMessage(c));
  });
}
BENCHMARK(BM_ChunkMessage);

// The page as the singer's microphone sees it: each "voiceMic" it is sent.
class micPage : public app::Sender {
 public:
  void Send(const std::string& json) override {
    if (json.find(R"("m":"voiceMic")") == std::string::npos) return;
    std::lock_guard lock(mu);
    on = json.find(R"("on":true)") != std::string::npos;
    told++;
    cv.notify_all();
  }
  // Whether the page was told the microphone is on (or off) within 5 s.
  bool waitFor(bool want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return told > 0 && on == want; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool on = false;
  int told = 0;
};

void BM_SingerRecordToMicOn(benchmark::State& state) {
  char tmpl[] = "/tmp/voicewiringbenchXXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // No sound server here: the voice plays through the page, and no output opens meanwhile.
  app::nativeOutSupported = [] { return false; };
  auto settings = std::make_shared<app::Settings>(dir + "/settings.json");
  std::unique_ptr<app::App> pc =
      app::App::New(settings, app::Recorder::NewRecorder("", 1000), "6.65.1", "bench");
  auto page = std::make_shared<micPage>();
  pc->Attach(page, nullptr);
  pc->Start();
  pc->createParty("Bench", false);
  const std::shared_ptr<party::Host> h = pc->karSnap().host;
  const wire::Object on{{"on", true}};
  if (!h || !h->KaraokeCommandWhy(&on).empty()) {
    state.SkipWithError("no party with karaoke on");
  } else {
    const wire::Object sing{{"singer", h->HostId()}};
    const wire::Object free{{"singer", ""}};
    std::vector<double> ms;
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      (void)h->KaraokeCommandWhy(&sing);
      if (!page->waitFor(true)) {
        state.SkipWithError("the microphone never came on");
        break;
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      state.PauseTiming();
      (void)h->KaraokeCommandWhy(&free);
      if (!page->waitFor(false)) state.SkipWithError("the microphone never went off");
      state.ResumeTiming();
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p95_ms"] = ms.empty() ? 0 : ms[ms.size() * 95 / 100];
  }
  pc->Stop();
  pc.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SingerRecordToMicOn)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

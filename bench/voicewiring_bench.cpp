// The voice's page messages on their hot paths, through the App's own steps: a microphone block
// read and pushed into this PC's sender (every 20 ms) and a chunk built and sent to the page's
// speaker (every 10 ms). Each reports its p99 in µs; both must stay at or under 100 µs. And a
// hosting PC given the mic by a karaoke record, timed from the end of its stage call's countdown
// to the page's "voiceMic" on, the sender made on the way; p95 at most 20 ms on an idle queue.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include "app/karaoke/karaoke.h"
#include "app/karaoke/karrun.h"
#include "app/karaoke/nativeout.h"
#include "app/karaoke/stagecalls.h"
#include "livesync/envelope.h"
#include "party/host.h"
#include "voice/sender.h"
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

// The page as the karaoke side talks to it: each "voiceMic" it is told, and the countdown band
// of this PC's own stage call with its time left. Everything else is taken and dropped.
class benchPage : public app::Sender {
 public:
  void Send(const std::string& json) override {
    const bool mic = json.find(R"("m":"voiceMic")") != std::string::npos;
    const bool band = json.find(R"("m":"kstage")") != std::string::npos &&
                      json.find(R"("me":true)") != std::string::npos &&
                      json.find(R"("k":"in")") != std::string::npos;
    if (!mic && !band) return;
    const auto at = std::chrono::steady_clock::now();
    const base::Result<wire::Object> read = wire::Decode(json);
    const wire::Object m = read ? *read : wire::Object{};
    std::lock_guard lock(mu);
    if (mic) {
      on = wire::OptBool(&m, "on", false);
      if (on) onAt = at;
      told++;
    } else {
      bandEnd = at + std::chrono::milliseconds(wire::OptInt(&m, "ms", 0));
      bands++;
    }
    cv.notify_all();
  }
  // Whether the page was told the microphone is on (or off) within the time.
  bool waitFor(bool want, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, within, [&] { return told > 0 && on == want; });
  }
  // Whether this PC's next countdown band after `seen` of them came within 5 s.
  bool waitForBand(int seen) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return bands > seen; });
  }
  // From the end of the last band's countdown to the last "voiceMic" on, ms.
  double micAfterCountdownMs() {
    std::lock_guard lock(mu);
    return std::chrono::duration<double, std::milli>(onAt - bandEnd).count();
  }
  int bandsSeen() {
    std::lock_guard lock(mu);
    return bands;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool on = false;
  int told = 0;
  int bands = 0;
  std::chrono::steady_clock::time_point onAt, bandEnd;
};

// A PC of the benchmark: an App on settings of its own, with the page above. No sound server
// here: the voice plays through the page and no own output opens; the stage voice has no speech
// engine, so a stage call's line ends at once, unspoken.
struct benchPC {
  benchPC() {
    char tmpl[] = "/tmp/voicewiringbenchXXXXXX";
    dir = mkdtemp(tmpl);
    app::nativeOutSupported = [] { return false; };
    app::stageEngineHook = [](auto) { return nullptr; };
    app::stageOutHook = [](auto, auto) {
      return base::Result<std::shared_ptr<stagevoice::Out>>(base::Fail("no stage output here"));
    };
    auto settings = std::make_shared<app::Settings>(dir + "/settings.json");
    // A PC of its own id: the karaoke record gives the mic by it.
    settings->Set([](app::SettingsFields& f) {
      f.Id = "pc-00000000000000be";
      f.Name = "Bench";
    });
    pc = app::App::New(settings, app::Recorder::NewRecorder("", 1000), "6.65.1", "bench");
    pc->Attach(page, nullptr);
    pc->Start();
  }
  ~benchPC() {
    pc->Stop();
    pc.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::shared_ptr<benchPage> page = std::make_shared<benchPage>();
  std::unique_ptr<app::App> pc;
};

// A UDP socket on a loopback port of its own that takes the sender's frames unread.
struct relaySink {
  relaySink() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~relaySink() { close(fd); }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string addr;
};

void BM_VoiceInDecodeAndPush(benchmark::State& state) {
  benchPC b;
  relaySink relay;
  voice::SenderConfig c;
  c.SingerID = "pc-bench";
  c.RelayAddr = relay.addr;
  c.CaptureRate = 16000;
  base::Result<std::shared_ptr<voice::Sender>> made = voice::NewSender(std::move(c));
  if (!made) {
    state.SkipWithError(("no sender: " + made.error()).c_str());
    return;
  }
  b.pc->withKar([&](app::karRun& k) { k.sender.Store(*made); });
  // The page's block: 320 samples, 20 ms at 16 kHz.
  std::vector<uint8_t> bytes(640);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7);
  wire::Object m{{"m", "voiceIn"}, {"at", 123456.5}, {"rate", 16000},
                 {"pcm", livesync::Encode(bytes)}};
  double at = 123456.5;
  withP99(state, [&] {
    m["at"] = at += 20;
    b.pc->karaoke().karVoiceIn(m);
  });
  state.counters["frames"] = static_cast<double>((*made)->FramesSent());
  b.pc->withKar([&](app::karRun& k) { k.sender.Store(nullptr); });
  (*made)->Stop();
}
BENCHMARK(BM_VoiceInDecodeAndPush);

void BM_ChunkToPage(benchmark::State& state) {
  benchPC b;
  voice::Chunk c;
  c.Samples = 160;
  c.PCM.assign(160, 1234);
  c.Voice = true;
  c.AtMs = 98765.25;
  withP99(state, [&] {
    c.Seq++;
    b.pc->karaoke().karChunk(c);
  });
}
BENCHMARK(BM_ChunkToPage);

void BM_SingerCountdownEndToMicOn(benchmark::State& state) {
  benchPC b;
  b.pc->createParty("Bench", false);
  const std::shared_ptr<party::Host> h = b.pc->karSnap().host;
  const wire::Object on{{"on", true}};
  if (!h || !h->KaraokeCommandWhy(&on).empty()) {
    state.SkipWithError("no party with karaoke on");
    return;
  }
  const wire::Object sing{{"singer", h->HostId()}};
  const wire::Object free{{"singer", ""}};
  std::vector<double> ms;
  for (auto _ : state) {
    const int bands = b.page->bandsSeen();
    (void)h->KaraokeCommandWhy(&sing);
    if (!b.page->waitForBand(bands)) {
      state.SkipWithError("no countdown for this PC's turn");
      break;
    }
    // The microphone waits for the countdown: only what comes after its end is timed.
    if (!b.page->waitFor(true, std::chrono::seconds(30))) {
      state.SkipWithError("the microphone never came on");
      break;
    }
    const double after = b.page->micAfterCountdownMs();
    if (after < -2) {
      state.SkipWithError("the microphone came on before its countdown ended");
      break;
    }
    ms.push_back(after);
    (void)h->KaraokeCommandWhy(&free);
    if (!b.page->waitFor(false)) {
      state.SkipWithError("the microphone never went off");
      break;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p95_ms"] = ms.empty() ? 0 : ms[ms.size() * 95 / 100];
  state.counters["max_ms"] = ms.empty() ? 0 : ms.back();
}
// Each turn waits out its countdown of about 5 s in real time.
BENCHMARK(BM_SingerCountdownEndToMicOn)->Iterations(20)->Unit(benchmark::kSecond);

}  // namespace

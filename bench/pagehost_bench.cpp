// The page bridge against a real headless browser: a message's round trip (page post → the
// native side → the page's receiver), a burst of native messages, and start-up to page loaded.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "win/window.h"
#include "wire/codec.h"

namespace {

using namespace palimbrosa;
using Clock = std::chrono::steady_clock;

// The page answers every "ping" it receives with a "pong" of the same number, the way the page
// answers the native side; the native side answers every "post" with a "ping".
const char* kPage = R"(<!doctype html><title>bench</title><script>
const post = (o) => window.chrome.webview.postMessage(JSON.stringify(o));
window.brox = { rx(o) { if (o && o.m === 'ping') post({ m: 'pong', i: o.i }); } };
window.ask = (i) => post({ m: 'post', i });
post({ m: 'ready' });
</script>)";

class Bridge {
 public:
  Bridge() {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    char tmpl[] = "/tmp/palimbrosa-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/web");
    std::ofstream(dir_ + "/web/index.html") << kPage;
  }
  ~Bridge() {
    Close();
    std::filesystem::remove_all(dir_);
  }

  // Starts the window; returns the time from the start to the page's "ready".
  double Open() {
    ready_ = false;
    const auto t0 = Clock::now();
    win::Options o;
    o.StartURL = "https://bench.invalid/index.html";
    o.Host = "https://bench.invalid";
    o.WebRoot = dir_ + "/web";
    o.DataPath = dir_ + "/webview2";
    // The native side of the round trip: what HandleMessage and emit do, without the app.
    o.OnMessage = [this](const std::string& text) {
      base::Result<wire::Object> m = wire::Decode(text);
      if (!m.ok()) return;
      const std::string name = wire::OptString(&m.value(), "m", "");
      const int64_t i = wire::OptInt64(&m.value(), "i", 0);
      if (name == "post") {
        emit(i);
      } else if (name == "pong" || name == "ready") {
        std::lock_guard lock(mu_);
        if (name == "ready")
          ready_ = true;
        else
          pongs_.push_back({i, Clock::now()});
        cv_.notify_all();
      }
    };
    win::ReadyHook = [this](std::shared_ptr<win::Window> w) {
      std::lock_guard lock(mu_);
      window_ = w;
    };
    ui_ = std::thread([o] { (void)win::Run(o); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  void Close() {
    if (window_) window_->Close();
    if (ui_.joinable()) ui_.join();
    window_.reset();
  }

  void emit(int64_t i) {
    window_->Eval("window.brox && brox.rx(" + wire::Encode(wire::Object{{"m", "ping"}, {"i", i}}) +
                  ")");
  }
  // The page posts i; returns when its pong is back.
  Clock::time_point RoundTrip(int64_t i) {
    window_->Eval("ask(" + std::to_string(i) + ")");
    return waitPong(i);
  }
  Clock::time_point waitPong(int64_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pongs_.empty() && pongs_.back().first == i; });
    return pongs_.back().second;
  }

 private:
  std::string dir_;
  std::thread ui_;
  std::shared_ptr<win::Window> window_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<std::pair<int64_t, Clock::time_point>> pongs_;
};

Bridge& shared() {
  static Bridge* b = [] {
    auto* bridge = new Bridge();
    bridge->Open();
    return bridge;
  }();
  return *b;
}

// One message each way and back: page post → native → brox.rx → page post. The time counted is
// from the native side asking the page to post until the pong is back (two page posts, one
// native message).
void BM_RoundTrip(benchmark::State& state) {
  Bridge& b = shared();
  std::vector<double> ms;
  int64_t i = 1'000'000;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto back = b.RoundTrip(++i);
    const double d = std::chrono::duration<double>(back - t0).count();
    ms.push_back(d * 1000);
    state.SetIterationTime(d);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_RoundTrip)->UseManualTime()->Iterations(2000);

// A burst of native messages, each answered by the page: messages per second end to end.
void BM_Burst(benchmark::State& state) {
  Bridge& b = shared();
  const int64_t n = state.range(0);
  int64_t base = 2'000'000;
  for (auto _ : state) {
    base += n;
    for (int64_t k = 1; k <= n; ++k)
      b.emit(base - n + k);
    b.waitPong(base);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Burst)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(10);

// Start of the browser to the page's first message.
void BM_StartToPageLoaded(benchmark::State& state) {
  for (auto _ : state) {
    Bridge b;
    state.SetIterationTime(b.Open());
    b.Close();
  }
}
BENCHMARK(BM_StartToPageLoaded)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

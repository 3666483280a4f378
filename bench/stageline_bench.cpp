// A stage call's spoken line through this PC's own output, heard on a real PulseAudio server.
//
// BM_StageLineOnANullSink, one PC: 20 lines of a singer coming on on a 50 kHz null sink, each
// asked for 1200 ms before its instant (as the host's "in" call puts it) and said by the stage
// voice over espeak-ng and the native output. The sink's monitor gives where each line's first
// sound was heard against where its instant puts it (the instant plus the quiet espeak-ng renders
// before the first word): |error| as p50, p95 and max in ms, the goal ≤ 10 ms at p95; beside it,
// the synthesis time of each line.
//
// BM_StageLineInTheParty, the whole program: a host and a member PC (tests/e2e/stage_party.h),
// each App's stage output on its own speaker. 20 calls, the member's ask to sing approved ("in")
// and karaoke switched off ("out") in turn, each line found in each PC's channel of the room by
// cross-correlation with the line as espeak-ng renders it: each PC's onset against the call's
// "say" instant (|error| p50 and p95, the goal ≤ 10 ms at p95), the two PCs apart (the goal
// ≤ 10 ms at p95), and the synthesis time of the PCs' own lines.

// First: it names the paths the sound party's headers read.
#include "party_bench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/stage_party.h"
#include "../tests/loopback/pulse_server.h"
#include "../tests/voiceout/pulse_room.h"
#include "app/karaoke/stagecalls.h"
#include "mono/mono.h"
#include "stagevoice/voice.h"

namespace palimbrosa::stagevoice {
namespace {

constexpr int kRate = 50000;
constexpr int kLines = 20;
constexpr int64_t kSayAheadMs = 1200;
// A sample this loud (of full scale) is the line's first sound.
constexpr double kOnset = 0.05;

int64_t partyNow() {
  return mono::NowQPC100ns() / 10000;
}

// The value below which pct per cent of the values lie (the nearest rank).
double pick(std::vector<double> v, double pct) {
  std::sort(v.begin(), v.end());
  const size_t i =
      static_cast<size_t>(std::lround(pct / 100.0 * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

// The stage voice's owner: one serial queue with its one-shot timers, on a thread of its own.
class ownerQueue {
 public:
  bool post(std::function<void()> fn) {
    add(partyNow(), std::move(fn), nullptr);
    return true;
  }
  Cancel after(int64_t ms, std::function<void()> fn) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    add(partyNow() + ms, std::move(fn), cancelled);
    return [cancelled] { cancelled->store(true); };
  }
  // Runs fn on the queue and waits for it.
  void run(const std::function<void()>& fn) {
    std::promise<void> done;
    post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  struct job {
    int64_t due;
    uint64_t n;
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  void add(int64_t due, std::function<void()> fn, std::shared_ptr<std::atomic<bool>> cancelled) {
    std::lock_guard lock(mu);
    jobs.push_back({due, next++, std::move(fn), std::move(cancelled)});
    cv.notify_all();
  }
  void loop(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      auto first = std::min_element(jobs.begin(), jobs.end(), [](const job& a, const job& b) {
        return a.due != b.due ? a.due < b.due : a.n < b.n;
      });
      if (first == jobs.end()) {
        cv.wait(lock, stop, [&] { return !jobs.empty(); });
        continue;
      }
      if (const int64_t wait = first->due - partyNow(); wait > 0) {
        // Woken early by any new job, which may be due sooner.
        cv.wait_for(lock, stop, std::chrono::milliseconds(std::min<int64_t>(wait, 20)),
                    [] { return false; });
        continue;
      }
      job j = std::move(*first);
      jobs.erase(first);
      lock.unlock();
      if (!j.cancelled || !j.cancelled->load()) j.fn();
      lock.lock();
    }
  }

  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<job> jobs;
  uint64_t next = 0;
  std::jthread thread{[this](std::stop_token stop) { loop(stop); }};
};

// espeak-ng's engine, timing each line and keeping where its first sound lies in it.
class timedEngine : public Engine {
 public:
  explicit timedEngine(std::shared_ptr<Engine> e) : e(std::move(e)) {}
  void Close() override { e->Close(); }
  void Warm() override { e->Warm(); }
  base::Result<Speech> Speak(const std::string& text, const std::string& textEn,
                             const std::string& lang) override {
    const auto t0 = std::chrono::steady_clock::now();
    base::Result<Speech> r = e->Speak(text, textEn, lang);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    double onset = -1;
    if (r.ok() && r->Rate > 0)
      for (size_t i = 0; i < r->PCM.size(); i++)
        if (std::abs(r->PCM[i]) > kOnset * 32767) {
          onset = static_cast<double>(i) * 1000.0 / r->Rate;
          break;
        }
    std::lock_guard lock(mu);
    synthMs.push_back(ms);
    lastOnsetMs = onset;
    return r;
  }
  std::vector<double> synthesis() {
    std::lock_guard lock(mu);
    return synthMs;
  }
  double lastOnset() {
    std::lock_guard lock(mu);
    return lastOnsetMs;
  }

 private:
  std::shared_ptr<Engine> e;
  std::mutex mu;
  std::vector<double> synthMs;
  double lastOnsetMs = -1;
};

void BM_StageLineOnANullSink(benchmark::State& state) {
  for (auto _ : state) {
    loopback::testing::PulseServer server;
    loopback::testing::ScopedEnv env{server.Env()};
    if (!server.Ready()) {
      state.SkipWithError("the sound server did not start");
      return;
    }
    voiceout::testing::MonitorRecording rec("room", kRate);
    rec.UntilTheSinkRuns();

    // The voice's own threads may still note or post as it goes: what they reach outlives it.
    auto notes = std::make_shared<voiceout::testing::Lines>();
    auto note = [notes](const std::string& l) { notes->Sink()(l); };
    auto engine = std::make_shared<timedEngine>(NewEspeakEngine(note));
    auto q = std::make_shared<ownerQueue>();
    Config c;
    c.Engine = engine;
    c.Open = [note] { return OpenNative(partyNow, note); };
    c.Post = [q](std::function<void()> fn) { return q->post(std::move(fn)); };
    c.After = [q](int64_t ms, std::function<void()> fn) { return q->after(ms, std::move(fn)); };
    c.Party = partyNow;
    c.Gain = [] { return 1.0; };
    c.Note = note;
    std::shared_ptr<Voice> v = Voice::Make(c);
    q->run([&] { v->Warm(); });
    if (notes->Wait("is ready", 1, 10000) == 0) {
      state.SkipWithError(("espeak-ng did not start: " + notes->All()).c_str());
      return;
    }

    static const char* const kNames[] = {"Ana", "Ben", "Cat", "Dmitri", "Eve"};
    struct said {
      int64_t at;
      double onset;  // ms into the line
    };
    std::vector<said> lines;
    for (int i = 0; i < kLines; i++) {
      const std::string text = std::string("Put your hands together for ") + kNames[i % 5] + "!";
      const int64_t at = partyNow() + kSayAheadMs;
      auto ended = std::make_shared<std::promise<void>>();
      std::future<void> end = ended->get_future();
      q->run([&] { v->SayAt(text, text, "en", at, {}, [ended] { ended->set_value(); }); });
      if (end.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
        state.SkipWithError("a line did not end");
        return;
      }
      lines.push_back({at, engine->lastOnset()});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    q->run([&] { v->Shutdown(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rec.Stop();

    const std::vector<float> s = rec.Samples();
    const double zero = rec.ZeroMs();
    std::vector<double> err;  // |heard − instant − onset|, ms
    double signedSum = 0;
    int missed = 0;
    for (const said& l : lines) {
      if (l.onset < 0) {
        missed++;
        continue;
      }
      const double expect = static_cast<double>(l.at) + l.onset;
      const auto from = static_cast<size_t>(std::max(0.0, (expect - 300 - zero) * kRate / 1000));
      const auto to =
          std::min(s.size(), static_cast<size_t>((expect + 1000 - zero) * kRate / 1000));
      double heard = -1;
      for (size_t i = from; i < to; i++)
        if (std::abs(s[i]) > kOnset) {
          heard = zero + static_cast<double>(i) * 1000.0 / kRate;
          break;
        }
      if (heard < 0) {
        missed++;
        continue;
      }
      err.push_back(std::abs(heard - expect));
      signedSum += heard - expect;
    }
    if (err.empty()) {
      state.SkipWithError(("no line was heard: " + notes->All()).c_str());
      return;
    }
    const std::vector<double> synth = engine->synthesis();
    state.counters["err_p50_ms"] = pick(err, 50);
    state.counters["err_p95_ms"] = pick(err, 95);
    state.counters["err_max_ms"] = pick(err, 100);
    state.counters["err_mean_signed_ms"] = signedSum / static_cast<double>(err.size());
    state.counters["lines"] = static_cast<double>(err.size());
    state.counters["missed"] = missed;
    state.counters["said_late"] = notes->Count("ready late");
    state.counters["synth_p50_ms"] = pick(synth, 50);
    state.counters["synth_max_ms"] = pick(synth, 100);
  }
}
BENCHMARK(BM_StageLineOnANullSink)->Iterations(1)->Unit(benchmark::kSecond);

constexpr int kCalls = 20;

void BM_StageLineInTheParty(benchmark::State& state) {
  for (auto _ : state) {
    // Both PCs' engines are timed: the hook is read as each App's stage side is made.
    std::vector<std::shared_ptr<timedEngine>> engines;
    std::mutex enginesMu;
    const auto wasEngine = app::stageEngineHook;
    app::stageEngineHook = [&](std::function<void(const std::string&)> note) {
      auto e = std::make_shared<timedEngine>(NewEspeakEngine(std::move(note)));
      std::lock_guard lock(enginesMu);
      engines.push_back(e);
      return std::shared_ptr<Engine>(e);
    };
    struct putBack {
      decltype(app::stageEngineHook) was;
      ~putBack() { app::stageEngineHook = was; }
    } hookBack{wasEngine};

    e2e::StageParty sp;
    if (!sp.ready()) {
      state.SkipWithError(sp.why().c_str());
      return;
    }
    // Each line is over before the next call, and an "in" call is followed by the "out" before
    // its countdown ends, so the singer's microphone never opens; the lines are read at the end.
    std::vector<e2e::StageParty::Call> calls;
    for (int i = 0; i < kCalls; i++) {
      const e2e::StageParty::Call c = i % 2 == 0 ? sp.approve() : sp.off();
      if (!c.ok()) {
        std::fprintf(stderr, "call %d: not made%s\n", i + 1, sp.why().c_str());
        continue;
      }
      calls.push_back(c);
      sp.party().waitHostClock(c.call.SayHostMs + 2600);
    }
    std::vector<double> host, member, apart;
    int missed = 0;
    for (const e2e::StageParty::Call& c : calls) {
      const e2e::StageParty::Heard h = sp.heard(c);
      std::fprintf(stderr, "call #%lld (%s): %s", static_cast<long long>(c.call.Seq),
                   c.call.Kind == wire::kStageIn ? "in" : "out", h.text.c_str());
      if (h.host.found) host.push_back(h.host.onsetMs);
      if (h.member.found) member.push_back(h.member.onsetMs);
      if (h.host.found && h.member.found) apart.push_back(h.host.onsetMs - h.member.onsetMs);
      missed += !h.host.found + !h.member.found;
    }
    if (host.empty() && member.empty()) {
      state.SkipWithError(("no line was heard" + sp.why() + "\n" + sp.stageLines()).c_str());
      return;
    }
    std::vector<double> synth;
    {
      std::lock_guard lock(enginesMu);
      for (const auto& e : engines) {
        const std::vector<double> s = e->synthesis();
        synth.insert(synth.end(), s.begin(), s.end());
      }
    }
    bench::keepValues("stageline", "host_ms", host);
    bench::keepValues("stageline", "member_ms", member);
    bench::keepValues("stageline", "apart_ms", apart);
    bench::keepValues("stageline", "synth_ms", synth);
    bench::reportSpread(state, "host", host);
    bench::reportSpread(state, "member", member);
    bench::reportSpread(state, "apart", apart);
    state.counters["host_signed_median_ms"] = bench::pick(host, 50);
    state.counters["member_signed_median_ms"] = bench::pick(member, 50);
    state.counters["missed"] = missed;
    state.counters["synth_p50_ms"] = bench::pick(synth, 50);
    state.counters["synth_max_ms"] = bench::pick(synth, 100);
  }
}
BENCHMARK(BM_StageLineInTheParty)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa::stagevoice

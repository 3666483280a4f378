// The host's network tick on a full book: 24 devices with 64 samples of reports each, song
// windows with every device's start, and the view the tick sends. Times one tick's verdict
// (Tick), the view (BuildView) and its encoding, each alone and together, and reports the
// allocations of a whole tick and the view's bytes, and the bytes all members receive in 10 s
// (one view each). The goal: a tick well under 1 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/counting_new.h"
#include "netbook/health.h"
#include "netbook/view.h"
#include "wire/codec.h"

namespace {

using namespace palimbrosa;
using namespace palimbrosa::netbook;

constexpr int kDevices = 24;
constexpr int64_t kStart = 1'000'000'000;
constexpr int64_t kReportEveryMs = 10'000;

struct FullBook {
  Health book;
  int64_t now = kStart;

  FullBook() {
    for (int i = 0; i < kDevices; ++i) {
      const std::string id = "ph-" + std::to_string(i);
      Dev& d =
          book.MemberJoin(id, "Phone " + std::to_string(i), "192.168.1." + std::to_string(20 + i),
                          i == 0, false, true, kStart, false);
      d.Peer = "192.168.1." + std::to_string(20 + i);
    }
    // 64 full reports each, one every 10 s; a song window every 80 s with everyone's start.
    int64_t seq = 1;
    for (int r = 0; r < kSamples; ++r) {
      now += kReportEveryMs;
      if (r % 8 == 0) book.Song(++seq, now + 4500);
      for (int i = 0; i < kDevices; ++i) {
        Report rep;
        rep.Transport = TR_WIFI;
        rep.Rssi = -55 - i;
        rep.LinkMbps = 144;
        rep.FreqMhz = 5180;
        rep.Metered = 0;
        rep.Sharing = 0;
        rep.RxKbps = 900;
        rep.Stalls = r / 16 + (i % 5 == 0 ? r / 4 : 0);
        rep.StallMs = rep.Stalls * 400;
        rep.QuietMs = i % 7 == 0 ? r * 50 : 0;
        rep.Playing = true;
        rep.DriftMs = i;
        const std::string id = "ph-" + std::to_string(i);
        book.Report(id, now, rep);
        if (r % 8 == 1) book.Start(id, seq, i % 6 == 0 ? 700 : 40, true, false);
      }
      book.Tick(now);
    }
    // Windows still open for the ticks to look at.
    for (int w = 0; w < 8; ++w) {
      book.Song(++seq, now - 1000 + w * 100);
      for (int i = 0; i < kDevices; ++i)
        book.Start("ph-" + std::to_string(i), seq, i % 4 == 0 ? 600 : 0, true, false);
    }
  }
  // The next tick's time, kept inside the book's 5 minutes of samples.
  int64_t next() {
    static int step = 0;
    return now + (step++ % 5) * 2000;
  }
};

void BM_Tick(benchmark::State& state) {
  FullBook f;
  for (auto _ : state)
    benchmark::DoNotOptimize(f.book.Tick(f.next()));
}
BENCHMARK(BM_Tick);

void BM_BuildView(benchmark::State& state) {
  FullBook f;
  for (auto _ : state)
    benchmark::DoNotOptimize(BuildView(f.book, f.next(), ""));
}
BENCHMARK(BM_BuildView);

void BM_EncodeView(benchmark::State& state) {
  FullBook f;
  const wire::Object view = BuildView(f.book, f.now, "");
  for (auto _ : state)
    benchmark::DoNotOptimize(wire::Encode(view));
}
BENCHMARK(BM_EncodeView);

// What a tick that sends the view costs: verdict, room speaker, room picture, view, encoding.
void BM_WholeTick(benchmark::State& state) {
  FullBook f;
  size_t bytes = 0;
  const long before = testing::AllocationCount();
  for (auto _ : state) {
    const int64_t t = f.next();
    benchmark::DoNotOptimize(f.book.Tick(t));
    const optId speaker = f.book.roomSpeaker("", t);
    benchmark::DoNotOptimize(f.book.RoomPicture(speaker.id, t));
    const std::string text = wire::Encode(BuildView(f.book, t, speaker.id));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs_per_tick"] = static_cast<double>(testing::AllocationCount() - before) / n;
  state.counters["view_bytes"] = static_cast<double>(bytes);
  state.counters["bytes_to_members_per_10s"] = static_cast<double>(bytes * kDevices);
}
BENCHMARK(BM_WholeTick);

}  // namespace

// The karaoke package's text work on what the host meets: reading a full LRC answer and an
// answer as large as the client accepts, the JSON form of a full list, ranking a search page of
// karaoke versions, judging another upload, and lower-casing titles of three kinds. lowerUS
// also reports allocs_per_call, which should read 0 for titles already lower-case ASCII.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "../tests/counting_new.h"
#include "karaoke/lyrics.h"
#include "karaoke/textparts.h"
#include "karaoke/titlematch.h"

namespace {

using namespace palimbrosa;
using namespace palimbrosa::karaoke;

// n lines of LRC, each with its tag, a few words and a line end of either kind.
std::string lrcText(int n, size_t minBytes = 0) {
  std::string out;
  for (int i = 0; i < n || out.size() < minBytes; i++) {
    char tag[24];
    std::snprintf(tag, sizeof tag, "[%02d:%02d.%02d]", i / 60 % 100, i % 60, i * 7 % 100);
    out += tag;
    out += "And I sing a line of words, number " + std::to_string(i);
    out += i % 2 ? "\r\n" : "\n";
  }
  return out;
}

void BM_ParseFull(benchmark::State& state) {
  const std::string text = lrcText(400);
  for (auto _ : state)
    benchmark::DoNotOptimize(Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseLargestBody(benchmark::State& state) {
  std::string text = lrcText(0, 400000);
  text.resize(400000);
  for (auto _ : state)
    benchmark::DoNotOptimize(Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ToJSON(benchmark::State& state) {
  const Lines lines = Parse(lrcText(400));
  for (auto _ : state)
    benchmark::DoNotOptimize(ToJSON(lines));
}

void BM_QueryFromTitle(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        QueryFromTitle("Artist ft. Guest - Song Title (Official Video) | Label"));
}

void BM_Ranked(benchmark::State& state) {
  std::vector<Candidate> hits;
  const char* titles[] = {"Blue Morning (Karaoke Version)",
                          "Blue Morning - Karaoke Instrumental",
                          "Blue Morning Lyrics",
                          "Blue Morning (Live) Karaoke",
                          "Blue Morning Sing Along",
                          "Blue Morning Female Key Karaoke"};
  for (int i = 0; i < 12; i++)
    hits.push_back({"vid" + std::to_string(i), titles[i % 6], i % 3 ? "Zoom Karaoke" : "Sing King",
                    200 + i * 4});
  for (auto _ : state)
    benchmark::DoNotOptimize(Ranked("own", "Blue Morning", 210, hits));
}

void BM_SongScore(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(SongScore("Blue Morning (Official Video)", 200,
                                       "Blue Morning (Lyrics) | Band", "Blue Morning - Topic",
                                       204));
}

// 10,000 titles of one kind: already lower-case ASCII, mixed case with accents, or Greek
// capitals with their sigmas.
std::vector<std::string> titles(int kind) {
  static const char* const kWords[3][6] = {
      {"blue", "morning", "official", "video", "song", "live"},
      {"Blue", "MORNING", "Caf\u00e9", "Noir", "\u00c9t\u00e9", "Song"},
      {"\u039f\u0394\u039f\u03a3", "\u03a3\u0391\u03a3", "\u039c\u0391\u03a3",
       "\u0386\u03a3\u039c\u0391", "\u03a3\u03a4\u0391", "\u039f\u03a3."}};
  std::mt19937 rng(kind);
  std::vector<std::string> out;
  for (int i = 0; i < 10000; i++) {
    std::string t;
    for (int n = 3 + static_cast<int>(rng() % 6); n > 0; --n)
      t += std::string(t.empty() ? "" : " ") + kWords[kind][rng() % 6];
    out.push_back(t);
  }
  return out;
}

void BM_LowerUS(benchmark::State& state) {
  const std::vector<std::string> in = titles(static_cast<int>(state.range(0)));
  std::vector<std::string> work = in;
  long allocs = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    work = in;
    const long before = palimbrosa::testing::AllocationCount();
    state.ResumeTiming();
    for (std::string& t : work)
      t = detail::lowerUS(std::move(t));
    state.PauseTiming();
    allocs += palimbrosa::testing::AllocationCount() - before;
    calls += static_cast<int64_t>(work.size());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(calls);
  state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(calls);
}

BENCHMARK(BM_ParseFull);
BENCHMARK(BM_ParseLargestBody);
BENCHMARK(BM_ToJSON);
BENCHMARK(BM_QueryFromTitle);
BENCHMARK(BM_Ranked);
BENCHMARK(BM_SongScore);
BENCHMARK(BM_LowerUS)->Arg(0)->Arg(1)->Arg(2)->ArgName("kind");

}  // namespace

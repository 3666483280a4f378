// The follow-up list readers on "next" answers of about 1 MB: patterns run on one entry at a
// time, so reading the list costs about the same whether the entries or filler make up the
// megabyte, and one huge entry is cut to its first 12,000 units before any pattern sees it.
#include <benchmark/benchmark.h>

#include "app/next_answers.h"  // the tests' hand-made answers
#include "app/songs/radiolists.h"

namespace palimbrosa::app {
namespace {

constexpr size_t kMegabyte = 1 << 20;

std::string entries(size_t bytes, bool lockups) {
  std::string out;
  for (int i = 0; out.size() < bytes; i++) {
    const std::string id = testing::padId(std::string("v").append(std::to_string(i)));
    out += (lockups ? testing::lockup(id, "Song " + std::to_string(i), "3:21")
                    : testing::mixEntry(id, "Song " + std::to_string(i), "3:21")) + ",";
  }
  return out;
}

// Filler the readers must step over: text of other parts of the page, no entries.
std::string filler(size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += R"({"text":"comment \u00e9 about the song","views":"12"},)";
  return out;
}

void run(benchmark::State& state, const std::string& text, bool related) {
  size_t hits = 0;
  for (auto _ : state) {
    auto got = related ? parseRelatedHits(text, kRelatedMax) : parseMixHits(text, "x", kMixMax);
    hits = got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["MB"] = static_cast<double>(text.size()) / kMegabyte;
}

void BM_MixAllEntries(benchmark::State& s) { run(s, testing::mixAnswer(entries(kMegabyte, false)), false); }
void BM_MixEntriesThenFiller(benchmark::State& s) {
  run(s, testing::mixAnswer(entries(20000, false) + filler(kMegabyte)), false);
}
void BM_LockupsAllEntries(benchmark::State& s) {
  run(s, testing::relatedAnswer(entries(kMegabyte, true)), true);
}
void BM_LockupsThenFiller(benchmark::State& s) {
  run(s, testing::relatedAnswer(entries(20000, true) + filler(kMegabyte)), true);
}
// One entry a megabyte long: cut to its first 12,000 units, then read.
void BM_OneHugeEntry(benchmark::State& s) {
  run(s, testing::mixAnswer(R"("playlistPanelVideoRenderer":{"videoId":"aaaaaaaaaaa",)" +
                            filler(kMegabyte) + "}"),
      false);
}
// No entry of any layout: the related list falls back to the bare ids of the whole text.
void BM_RelatedNoLayout(benchmark::State& s) { run(s, filler(kMegabyte), true); }

BENCHMARK(BM_MixAllEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixEntriesThenFiller)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LockupsAllEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LockupsThenFiller)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneHugeEntry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelatedNoLayout)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::app

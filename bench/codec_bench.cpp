// Encode and Decode of the two lines that matter: the "state" line every member gets on each
// change of what plays, and a long "queue" line (about 190 KB) near the largest a party sends.
#include <benchmark/benchmark.h>

#include <string>

#include "wire/codec.h"

namespace palimbrosa::wire {
namespace {

// Builds a state line for a "yt" song, so the file fields hold null or 0 while their keys stay in
// the object.
Object StateLine() {
  return Object{{"type", "state"},
                {"source", "yt"},
                {"videoId", "dQw4w9WgXcQ"},
                {"title", "Never Gonna Give You Up (Official Video) \xe2\x80\x94 4K Remaster"},
                {"fileId", nullptr},
                {"fileSize", 0},
                {"srvIp", nullptr},
                {"srvPort", 0},
                {"playing", true},
                {"posMs", int64_t{61532}},
                {"anchorMs", int64_t{1718100000123}},
                {"seq", int64_t{4217}},
                {"kv", "sc:aHR0cHM6Ly9leGFtcGxlLmNvbS9zb25n"},
                {"kp", 1}};
}

// Takes a 64-bit n because the "pc-" ids start at 10^15, past 32 bits: n = 1000000000000003 gives
// "pc-1000000000000003".
std::string Numbered(std::string_view prefix, int64_t n, std::string_view suffix = "") {
  std::string s(prefix);
  s += std::to_string(n);
  s += suffix;
  return s;
}

Object QueueLine(size_t targetBytes) {
  List items;
  Object line{{"type", "queue"}};
  for (int i = 0;; ++i) {
    List voters;
    // Voter lists cycle through 0 to 5 ids, so item 5 has five and item 6 none.
    for (int v = 0; v < i % 6; ++v)
      voters.push_back(Numbered("pc-", 1000000000000000 + v));
    items.push_back(Object{
        {"qid", Numbered("q", 100000000000 + i)},
        {"source", i % 5 == 0 ? "file" : "yt"},
        {"videoId", i % 5 == 0 ? Value() : Value(Numbered("vid", 10000000 + i))},
        {"title", Numbered("Song number ", i, " \xe2\x80\x94 Caf\xc3\xa9 <live> & \"more\"")},
        {"fileId", i % 5 == 0 ? Value(Numbered("f", i)) : Value()},
        {"fileSize", i % 5 == 0 ? int64_t{7340032} + i : int64_t{0}},
        {"srvIp", i % 5 == 0 ? Value("192.168.1.23") : Value()},
        {"srvPort", i % 5 == 0 ? 42911 : 0},
        {"addedBy", Numbered("Guest ", i % 17)},
        {"by", Numbered("pc-", 1000000000000000 + i % 17)},
        {"at", i},
        {"voters", std::move(voters)}});
    // Measuring encodes the whole list so far, so it is done only at 1, 9, 17... items; the result
    // may pass targetBytes by up to eight items.
    if (i % 8 == 0) {
      // Copied, not moved: the loop goes on adding to items if the line is still too short.
      line["items"] = items;
      if (Encode(line).size() >= targetBytes) break;
    }
  }
  line["items"] = std::move(items);
  return line;
}

// The caller builds o and the text is encoded once before the loop, so neither is timed; decode
// only picks which call each iteration repeats.
void Run(benchmark::State& state, const Object& o, bool decode) {
  const std::string text = Encode(o);
  for (auto _ : state) {
    if (decode) {
      auto d = Decode(text);
      benchmark::DoNotOptimize(d);
    } else {
      std::string e = Encode(o);
      benchmark::DoNotOptimize(e);
    }
  }
  // Both directions count the encoded length, so their bytes per second can be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["line_bytes"] = static_cast<double>(text.size());
}

void BM_EncodeState(benchmark::State& s) {
  Run(s, StateLine(), false);
}
void BM_DecodeState(benchmark::State& s) {
  Run(s, StateLine(), true);
}
void BM_EncodeQueue190K(benchmark::State& s) {
  Run(s, QueueLine(190 * 1000), false);
}
void BM_DecodeQueue190K(benchmark::State& s) {
  Run(s, QueueLine(190 * 1000), true);
}

BENCHMARK(BM_EncodeState);
BENCHMARK(BM_DecodeState);
// Shown in microseconds; the two state benchmarks keep the library's default, nanoseconds.
BENCHMARK(BM_EncodeQueue190K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeQueue190K)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace palimbrosa::wire

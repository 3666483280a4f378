// The DJ's effect lines: an event ("cmd_djfx", "djfx") and the kept effects a newcomer is handed
// ("djfx_all"). What is read lies within the effects' bounds, and the line the program writes
// for it reads back the same once the writer's rounding has been applied: the second round
// changes nothing, and the first moves no amount or tempo by more than its rounding.
#include <cmath>

#include "lines.h"
#include "wire/djfx.h"

using namespace palimbrosa;

namespace {

// The reader's reading of the host clock: far from 0 and from either end of the range, so that
// the window around it is what is tried, not an overflow of now itself.
constexpr int64_t kNow = 1'700'000'000'000;

bool near(double a, double b, double step) {
  return std::fabs(a - b) <= step / 2 + 1e-9;
}

bool inBounds(double v, double bpm, double div) {
  return v >= 0 && v <= 1 && (bpm == 0 || (bpm >= 40 && bpm <= 250)) && div >= 0 && div <= 16;
}

void checkEvent(const wire::Object& line, size_t size) {
  const std::optional<wire::DjFx> read =
      fuzz::Bounded(size, [&] { return wire::DjFxFromJSON(line, kNow); });
  if (!read) return;
  FUZZ_CHECK(wire::DjFxIndex(read->Fx) >= 0);
  FUZZ_CHECK(inBounds(read->V, read->Bpm, read->Div));
  FUZZ_CHECK(read->At >= kNow - 2000 && read->At <= kNow + 10000);
  FUZZ_CHECK(read->Ramp >= 0 && read->Ramp <= 10000);
  for (const char* type : {"djfx", "cmd_djfx"}) {
    const std::optional<wire::DjFx> once =
        wire::DjFxFromJSON(fuzz::Reread(read->ToJSON(type)), kNow);
    FUZZ_CHECK(once.has_value());
    const std::optional<wire::DjFx> twice =
        wire::DjFxFromJSON(fuzz::Reread(once->ToJSON(type)), kNow);
    FUZZ_CHECK(twice == once);
    FUZZ_CHECK(once->Fx == read->Fx && once->On == read->On && once->At == read->At &&
               once->Ramp == read->Ramp && once->From == read->From &&
               once->Style == read->Style);
    FUZZ_CHECK(near(once->V, read->V, 0.001) && near(once->Div, read->Div, 0.001) &&
               near(once->Bpm, read->Bpm, 0.1) && near(once->Obpm, read->Obpm, 0.1));
    // Only the host's line says who turned it and for which state.
    if (type == std::string_view("djfx")) {
      FUZZ_CHECK(once->By == read->By && once->Seq == read->Seq);
    } else {
      FUZZ_CHECK(once->By.empty() && once->Seq == 0);
    }
  }
}

void checkAll(const wire::Object& line, size_t size) {
  const auto [seq, kept] = fuzz::Bounded(size, [&] { return wire::DjFxAllFromJSON(line); });
  for (const auto& [name, val] : kept) {
    FUZZ_CHECK(wire::DjFxIndex(name) >= 0 && !wire::DjFxMoment(name));
    FUZZ_CHECK(inBounds(val.V, val.Bpm, val.Div) && val.Div <= 4);
  }
  const auto [seqOnce, once] = wire::DjFxAllFromJSON(fuzz::Reread(wire::DjFxAllJSON(seq, kept)));
  FUZZ_CHECK(seqOnce == seq && once.size() == kept.size());
  for (const auto& [name, val] : once) {
    const wire::DjFxVal& was = kept.at(name);
    FUZZ_CHECK(val.On == was.On && near(val.V, was.V, 0.001) && near(val.Div, was.Div, 0.001) &&
               near(val.Bpm, was.Bpm, 0.1));
  }
  const auto [seqTwice, twice] =
      wire::DjFxAllFromJSON(fuzz::Reread(wire::DjFxAllJSON(seqOnce, once)));
  FUZZ_CHECK(seqTwice == seq && twice == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<wire::Object> line = fuzz::Received(data, size);
  if (!line) return 0;
  checkEvent(*line, size);
  checkAll(*line, size);
  return 0;
}

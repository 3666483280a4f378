// The tuning lines on both sides: the member's reading of the host's "tunes" and the host's
// reading of a member's "tune". What either reads lies within the tune's range, and the line
// written back from it by the program's writers reads to the same again.
#include "jrt/text.h"
#include "lines.h"
#include "party/timing_lines.h"

using namespace palimbrosa;

namespace {

bool isFine(int64_t ms) {
  return ms >= -20 && ms <= 20 && ms % 5 == 0;
}

bool inTune(int64_t ms) {
  return ms >= -800 && ms <= 800;
}

// The line the host writes with the entries read.
wire::Object tunesLineOf(const party::TunesLine& read) {
  wire::List entries;
  for (const auto& [id, tune] : read.tunes) {
    const auto f = read.fines.find(id);
    const auto p = read.proposals.find(id);
    entries.push_back(party::TunesEntryOf(
        id, tune.first, tune.second == 1, f == read.fines.end() ? 0 : f->second,
        p == read.proposals.end() ? std::nullopt : std::optional<int64_t>(p->second), false));
  }
  return wire::Object{{"type", "tunes"}, {"t", std::move(entries)}};
}

void checkTunes(const wire::Object& line, size_t size) {
  const std::optional<party::TunesLine> read =
      fuzz::Bounded(size, [&] { return party::ReadTunes(line); });
  if (!read) return;
  FUZZ_CHECK(read->tunes.size() <= 25);
  for (const auto& [id, tune] : read->tunes) {
    FUZZ_CHECK(!id.empty() && jrt::Units(id).size() <= 64);
    FUZZ_CHECK(inTune(tune.first) && (tune.second == 0 || tune.second == 1));
  }
  for (const auto& [id, fine] : read->fines)
    FUZZ_CHECK(read->tunes.contains(id) && fine != 0 && isFine(fine));
  for (const auto& [id, pp] : read->proposals)
    FUZZ_CHECK(read->tunes.contains(id) && inTune(pp));

  const wire::Object back = fuzz::Reread(tunesLineOf(*read));
  const std::optional<party::TunesLine> again = party::ReadTunes(back);
  FUZZ_CHECK(again && again->tunes == read->tunes && again->fines == read->fines &&
             again->proposals == read->proposals);
}

void checkTune(const wire::Object& line, size_t size) {
  const std::optional<party::TuneLine> read =
      fuzz::Bounded(size, [&] { return party::ReadTune(line); });
  if (!read) return;
  FUZZ_CHECK(inTune(read->nu) && isFine(read->fine));

  const wire::Object written = party::TuneLineOf(*read, std::nullopt);
  const std::optional<party::TuneLine> again = party::ReadTune(fuzz::Reread(written));
  FUZZ_CHECK(again && again->nu == read->nu && again->locked == read->locked &&
             again->fine == read->fine && again->answer == read->answer &&
             again->pathMoved == read->pathMoved && again->earphones == read->earphones);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<wire::Object> line = fuzz::Received(data, size);
  if (!line) return 0;
  checkTunes(*line, size);
  checkTune(*line, size);
  return 0;
}

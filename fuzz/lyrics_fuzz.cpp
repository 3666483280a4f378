// Synced lyrics as they arrive: the lyrics service's LRC text, the "lines" array of a "lyrics"
// line, and a video title asked about. Lines read from either form are in time order within the
// limits, and their JSON form reads back the same lines, as far as it was cut.
#include <algorithm>

#include "fuzzing.h"
#include "jrt/text.h"
#include "karaoke/lyrics.h"
#include "wire/codec.h"

using namespace palimbrosa;
using karaoke::Lines;

namespace {

void CheckLines(const Lines& lines) {
  FUZZ_CHECK(lines.size() <= karaoke::kMaxLines);
  for (size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i].Ms >= 0 && jrt::Len(lines[i].Text) <= karaoke::kLineUnits);
    FUZZ_CHECK(i == 0 || lines[i - 1].Ms <= lines[i].Ms);
  }
  const std::string text = *wire::EncodeValue(wire::Value(karaoke::ToJSON(lines)));
  base::Result<wire::List> back = wire::DecodeArray(text);
  FUZZ_CHECK(back.ok());
  const Lines again = karaoke::FromJSON(*back);
  FUZZ_CHECK(again.size() <= lines.size());
  FUZZ_CHECK(std::equal(again.begin(), again.end(), lines.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const Lines parsed = fuzz::Bounded(size, [&] { return karaoke::Parse(text); });
  CheckLines(parsed);
  if (base::Result<wire::List> received = wire::DecodeArray(text); received.ok()) {
    const Lines lines = fuzz::Bounded(size, [&] { return karaoke::FromJSON(*received); });
    for (const karaoke::Line& l : lines)
      FUZZ_CHECK(l.Ms <= karaoke::kMaxLineMs);
    CheckLines(lines);
  }
  (void)fuzz::Bounded(size, [&] { return karaoke::QueryFromTitle(text); });
  return 0;
}

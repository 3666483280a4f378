// crate.json as the DJ's crate reads it at start (the file may be any bytes: a crash mid-write
// of an older build, an edit by hand): read or refused, and a crate it reads is written so that
// reading the written file gives the same crate, whose writing settles after one round.
#include "app/dj/crate.h"
#include "fuzzing.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::Bounded(size, [&] {
    const base::Result<app::djFile> read = app::decodeCrate(text);
    if (!read.ok()) return 0;
    const std::string written = app::encodeCrate(*read);
    const base::Result<app::djFile> again = app::decodeCrate(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(app::encodeCrate(*again) == written);
    return 0;
  });
  return 0;
}

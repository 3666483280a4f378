// What a MIDI controller hands the program: its name as the system lists it and the bytes of its
// messages. The input is read both ways: whole, as a name, which cleaned is fit to show (at most
// 32 characters, no control characters) and unchanged by a second cleaning; and as messages, each
// a length byte (taken modulo 4) and that many bytes, given to the callback of an open input:
// exactly the channel messages reach its ring, with their status and their data bytes' 7 bits.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fuzzing.h"
#include "midi/midi.h"
#include "midi/platform.h"

using namespace palimbrosa;

namespace {

class FuzzPlatform : public midi::detail::Platform {
 public:
  struct H : midi::detail::Handle {
    base::Status Close() override { return base::Status::Ok(); }
  };
  base::Result<std::vector<midi::Device>> List() override { return std::vector<midi::Device>{}; }
  base::Result<std::unique_ptr<midi::detail::Handle>> Open(const midi::Device&,
                                                           uint64_t inst) override {
    instance = inst;
    return std::unique_ptr<midi::detail::Handle>(std::make_unique<H>());
  }
  bool Supported() override { return true; }
  uint64_t instance = 0;
};

bool fitToShow(const std::string& name) {
  size_t characters = 0;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
    characters += (b & 0xC0) != 0x80;
  }
  return characters >= 1 && characters <= size_t(midi::kMaxName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name =
      fuzz::Bounded(size, [&] { return midi::CleanName(fuzz::AsText(data, size)); });
  FUZZ_CHECK(fitToShow(name));
  FUZZ_CHECK(midi::CleanName(name) == name);

  static FuzzPlatform platform;
  static const auto ring = std::make_shared<midi::Ring>();
  static const auto port = [] {
    midi::detail::SetPlatform(&platform);
    auto p = midi::Open(midi::Device{0, "fuzz"}, ring);
    FUZZ_CHECK(p.ok());
    return std::move(*p);
  }();
  (void)port;
  size_t at = 0;
  while (at < size) {
    const size_t n = std::min<size_t>(data[at] % 4, size - at - 1);
    const uint8_t* m = data + at + 1;
    at += 1 + n;
    midi::Deliver(platform.instance, m, n);
    uint64_t e = 0;
    const bool got = ring->Take(e);
    FUZZ_CHECK(got == (n > 0 && m[0] >= 0x80 && m[0] <= 0xEF));
    if (!got) continue;
    FUZZ_CHECK(midi::EntryStatus(e) == m[0]);
    FUZZ_CHECK(midi::EntryData1(e) == (n > 1 ? (m[1] & 0x7F) : 0));
    const bool oneByte = m[0] >= 0xC0 && m[0] <= 0xDF;
    FUZZ_CHECK(midi::EntryData2(e) == (n > 2 && !oneByte ? (m[2] & 0x7F) : 0));
    FUZZ_CHECK(ring->Len() == 0 && ring->Dropped() == 0);
  }
  return 0;
}

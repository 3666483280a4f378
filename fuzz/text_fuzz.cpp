// The phone-exact text helpers and the text guards on arbitrary bytes, as every title, name and
// line from a peer or a site reaches them: the guards keep their cap and are stable under their
// own output, and the helpers stay within the work bound.
#include <re2/re2.h>

#include "fuzzing.h"
#include "jrt/text.h"
#include "karaoke/textparts.h"
#include "karaoke/titlematch.h"
#include "wire/guard.h"

using namespace palimbrosa;
namespace kd = palimbrosa::karaoke::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  // The guards' caps as the readers use them most: a name, a title.
  for (const int cap : {24, 160}) {
    const std::string text = fuzz::Bounded(size, [&] { return wire::Text(bytes, cap); });
    FUZZ_CHECK(jrt::Len(text) <= cap);
    FUZZ_CHECK(wire::Text(text, cap) == text);
    const std::string name = fuzz::Bounded(size, [&] { return wire::Name(bytes, cap); });
    FUZZ_CHECK(jrt::Len(name) <= cap);
    FUZZ_CHECK(wire::Name(name, cap) == name);
  }
  const std::string text = jrt::DecodeUTF8(bytes);
  (void)fuzz::Bounded(size, [&] { return jrt::Units(text); });
  (void)fuzz::Bounded(size, [&] { return jrt::ToLower(text); });
  (void)fuzz::Bounded(size, [&] { return kd::lowerUS(text); });
  for (size_t i = 0; i <= bytes.size(); ++i)
    (void)kd::boundary(bytes, i);
  (void)fuzz::Bounded(size, [&] { return kd::javaSplit(kd::spaceRun(), bytes, 0); });
  (void)fuzz::Bounded(size, [&] { return kd::replaceAll(kd::spaceRun(), bytes, " "); });
  static const RE2 lineEnd("(\r?\n)");
  (void)fuzz::Bounded(size, [&] { return kd::replaceKeep(lineEnd, bytes, " / "); });
  (void)fuzz::Bounded(size, [&] { return karaoke::detail::removeWords(bytes, {"ft", "live"}); });
  // A video title as the karaoke look-ups judge it.
  (void)fuzz::Bounded(size, [&] { return karaoke::detail::songCore(bytes); });
  (void)fuzz::Bounded(size, [&] { return karaoke::detail::words(bytes); });
  return 0;
}

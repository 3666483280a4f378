// The party line's and the page's JSON codec on any text: Decode and DecodeArray stay within
// the work bound, every typed reader reads every value, and what was decoded settles through
// Encode after one round.
#include <cmath>
#include <vector>

#include "../tests/wire/read_everything.h"
#include "fuzzing.h"
#include "wire/codec.h"

namespace {

using namespace palimbrosa;
using wire::Value;
using wire::testing::ReadEverything;

// The two readings no line can carry back: "-0" is read as the double negative zero and written
// again as 0, which reads back as an integer; a number beyond a double's range is read as an
// infinity, which makes the whole text unencodable.
bool HoldsUnwritable(const Value& root) {
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (v->kind() == Value::Kind::Double &&
        (!std::isfinite(v->asDouble()) || (v->asDouble() == 0 && std::signbit(v->asDouble()))))
      return true;
    if (const wire::List* l = v->ifList())
      for (const Value& c : *l)
        pending.push_back(&c);
    if (const wire::Object* o = v->ifObject())
      for (const auto& [k, c] : *o)
        pending.push_back(&c);
  }
  return false;
}

// The same reading from any text the codec wrote: a decoded value written and read again is read
// the same way from then on (the first round may only normalise, 3.0 being written as 3), and the
// written text is its own fixed point.
template <class Tree, class DecodeFn>
void CheckSettles(const Value& decoded, DecodeFn decode) {
  ReadEverything(decoded);
  if (HoldsUnwritable(decoded)) return;
  const std::optional<std::string> text = wire::EncodeValue(decoded);
  FUZZ_CHECK(text.has_value());
  base::Result<Tree> once = decode(*text);
  FUZZ_CHECK(once.ok());
  const std::optional<std::string> again = wire::EncodeValue(Value(*once));
  FUZZ_CHECK(again == text);
  base::Result<Tree> twice = decode(*again);
  FUZZ_CHECK(twice.ok() && Value(*twice) == Value(*once));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  base::Result<wire::Object> object = fuzz::Bounded(size, [&] { return wire::Decode(text); });
  if (object.ok()) CheckSettles<wire::Object>(Value(*object), wire::Decode);
  base::Result<wire::List> list = fuzz::Bounded(size, [&] { return wire::DecodeArray(text); });
  if (list.ok()) CheckSettles<wire::List>(Value(*list), wire::DecodeArray);
  return 0;
}

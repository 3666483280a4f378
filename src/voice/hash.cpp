#include "voice/hash.h"

#include "jrt/text.h"

namespace palimbrosa::voice {

int32_t HashID(std::string_view id) {
  uint32_t hash = 0x811C9DC5u;
  for (char16_t unit : jrt::Units(id)) {
    hash ^= unit;  // the whole 16-bit unit in one step
    hash *= 16777619u;
  }
  return static_cast<int32_t>(hash);
}

}  // namespace palimbrosa::voice

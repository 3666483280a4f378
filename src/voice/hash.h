// The 32-bit device hash that names singers and listeners inside voice datagrams; the phones
// compute the same one from the same id.
#pragma once

#include <cstdint>
#include <string_view>

namespace palimbrosa::voice {

// FNV-1a over the id's UTF-16 units (not its bytes), as a signed 32-bit value: "abc" gives
// 0x1A47E90B, the empty id the offset basis 0x811C9DC5. Each bad UTF-8 byte counts as one
// U+FFFD. 0 names nobody; a relay without a singer holds 0, never HashID(""). Pure.
int32_t HashID(std::string_view id);

}  // namespace palimbrosa::voice

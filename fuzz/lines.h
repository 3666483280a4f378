// The party line's framing as the fuzz targets of its records use it: one received line to the
// object it carries, and a record's written form read back the way a peer reads it.
#pragma once

#include <optional>
#include <string>

#include "fuzzing.h"
#include "wire/codec.h"

namespace palimbrosa::fuzz {

// The object a received line carries, or nothing when the line is not one.
inline std::optional<wire::Object> Received(const uint8_t* data, size_t size) {
  base::Result<wire::Object> line = wire::Decode(AsText(data, size));
  if (!line.ok()) return std::nullopt;
  return std::move(*line);
}

// The object a peer reads from the line written for o. A record always encodes, and its line
// always decodes.
inline wire::Object Reread(const wire::Object& o) {
  const std::string text = wire::Encode(o);
  FUZZ_CHECK(text != "{}" || o.empty());
  base::Result<wire::Object> back = wire::Decode(text);
  FUZZ_CHECK(back.ok());
  return std::move(*back);
}

}  // namespace palimbrosa::fuzz

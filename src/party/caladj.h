// An auto-tune result as the host and this PC's page hand it on: the measurer's object of device
// id to correction in ms, cleaned.
#pragma once

#include "party/host_listener.h"
#include "wire/value.h"

namespace palimbrosa::party {

// Ids through the text guard (64); a value outside -800..800 or an empty id is dropped, one that
// is no number counts as 0; more than 12 entries, or none, give an empty result.
MsById SanitizeAdj(const wire::Object* adj);

}  // namespace palimbrosa::party

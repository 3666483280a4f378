// The microphone switch and the answers of this PC's ear in an auto-tune round (miccal.cpp).
#pragma once

#include "party/host_listener.h"
#include "wire/value.h"

namespace palimbrosa::app {

// The round's corrections from the page's "adj": none unless it is an object of 1..12 entries;
// then each entry whose id survives the text guard (64) and whose ms lies within -800..800.
party::MsById sanitizeAdj(const wire::Object* adj);

}  // namespace palimbrosa::app

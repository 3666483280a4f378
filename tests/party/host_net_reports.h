// The "net" lines the host's network-health tests have their phones send.
#pragma once

#include "netbook/report.h"
#include "wire/value.h"

namespace palimbrosa::party::hosttest {

// A Wi-Fi phone's report with its player's totals all zero.
inline wire::Object NetLine(bool playing, bool flip = false, bool quiet = false) {
  netbook::Report r;
  r.Transport = netbook::TR_WIFI;
  r.Stalls = 0;
  r.StallMs = 0;
  r.QuietMs = 0;
  r.Playing = playing;
  r.QuietNow = quiet;
  r.Flip = flip;
  return r.ToJSON();
}

}  // namespace palimbrosa::party::hosttest

// The pieces of the Linux system that read nl80211's answers; internal to netprobe, apart for
// tests that build such answers themselves.
#pragma once

#include <linux/netlink.h>

#include <cstdint>

#include "netprobe/link.h"

namespace palimbrosa::netprobe::detail {

// One Wi-Fi interface as nl80211 describes it.
struct wlanIface {
  uint32_t index = 0;
  uint32_t iftype = 0;   // NL80211_IFTYPE_*
  uint32_t freqMhz = 0;  // the operating frequency; 0 when not said
  // Serving others: an access point or a Wi-Fi Direct group owner.
  bool hotspot() const;
};

// An NL80211_CMD_NEW_INTERFACE answer; false when it names no interface.
bool wlanIfaceFrom(const nlmsghdr* nlh, wlanIface& out);
// An NL80211_CMD_NEW_STATION answer: the signal and the receive bit rate into out.
void stationInto(const nlmsghdr* nlh, wlanAnswer& out);

}  // namespace palimbrosa::netprobe::detail

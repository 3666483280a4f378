// How a hosting PC advertises its party: the discovery responder, reached through one hook, so
// that advertising can be switched off or kept to loopback (the application tests bind it there
// and never send on the machine's network).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/seams.h"
#include "discovery/advertiser.h"

namespace palimbrosa::app {

using discovery::Advertiser;

struct Advertising {
  std::string bind;   // "ip:port" of the discovery socket
  bool mdns = true;   // answer and announce on mDNS
  discovery::AdvertiserHooks hooks;
};

// How the next party is advertised; none switches advertising off. By default the discovery
// port (seamDiscoveryPort) on every address, with mDNS.
extern seam<std::function<std::optional<Advertising>()>> seamAdvertising;

// A party's advertiser once started, and whether its hello and its mDNS came up; no advertiser
// when advertising is off.
struct Advertised {
  std::shared_ptr<Advertiser> adv;
  bool hello = false;
  bool mdns = false;
};

}  // namespace palimbrosa::app

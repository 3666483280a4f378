/*
 * Builds the default advertising anew at each call, so a changed discovery port counts.
 */
#include "app/finding/advertiser.h"

namespace palimbrosa::app {

seam<std::function<std::optional<Advertising>()>> seamAdvertising{[]() -> std::optional<Advertising> {
  return Advertising{"0.0.0.0:" + std::to_string(seamDiscoveryPort.get()), true, {}};
}};

}  // namespace palimbrosa::app

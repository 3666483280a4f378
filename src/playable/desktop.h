// The desktop's own proxy settings, which stand where another desktop keeps its system proxy:
// GNOME's org.gnome.system.proxy read through GSettings, turned into a server text of
// "scheme=host:port" pieces and a list of bypass entries.
#pragma once

#include <string>
#include <vector>

namespace palimbrosa::playable {

struct DesktopProxySettings {
  bool manual = false;              // mode "manual"; anything else, or no schema: not in use
  std::string server;               // "http=host:port;https=host:port", pieces with a host only
  std::vector<std::string> bypass;  // the ignore-hosts entries as written
};

// Reads the settings now; nothing in use when the schema is not installed.
DesktopProxySettings ReadDesktopProxy();

}  // namespace palimbrosa::playable

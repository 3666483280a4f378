// The proxy rule every request to the outside sites follows: the environment's proxy first
// (http_proxy, https_proxy, no_proxy, as curl reads them), else the desktop's own proxy
// settings, read once per process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cell.h"
#include "playable/desktop.h"
#include "playable/web.h"

namespace palimbrosa::app {

// The desktop proxy in the form its rule reads: a server text of "scheme=host:port" pieces (or
// one address for every scheme) and bypass entries ("<local>", a host, "*" and a suffix).
struct winProxy {
  using Source = std::function<playable::DesktopProxySettings()>;
  explicit winProxy(Source source = playable::ReadDesktopProxy) : source_(std::move(source)) {}

  // Reads the settings on the first call; later calls return at once. Any task.
  void load();
  // The proxy text for a request scheme, "" for none; after load.
  std::string forScheme(const std::string& scheme) const;
  // Whether a host (without its port) is reached directly; after load.
  bool bypassed(const std::string& host) const;

  std::string server;
  std::vector<std::string> bypass;
  bool enabled = false;

 private:
  Source source_;
  std::once_flag once;
};

// The desktop proxy every request consults; tests put one of their own in its place.
extern base::Cell<std::shared_ptr<winProxy>> DesktopProxy;

// The proxy for one request, "" to connect directly.
std::string proxyForRequest(const playable::Request& request);

// A proxy address as a log may show it: scheme://host:port, never a user or password; "" when
// it does not parse.
std::string proxyForLog(const std::string& text);

}  // namespace palimbrosa::app

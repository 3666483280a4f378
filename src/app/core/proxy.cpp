/*
 * Chooses the proxy address for an outgoing request and makes a printable form of one.
 * proxyForRequest asks the environment first; on an empty answer it loads the shared desktop
 * settings, checks the host against the bypass list, then picks the server text for the URL's
 * scheme. The settings are filled once under a once_flag and only read afterwards, so load has to
 * run before forScheme or bypassed.
 */
#include "app/core/proxy.h"

#include "jrt/text.h"

namespace palimbrosa::app {

base::Cell<std::shared_ptr<winProxy>> DesktopProxy{std::make_shared<winProxy>()};

namespace {

std::string trimmed(std::string_view s) { return std::string(jrt::Trim(s)); }

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A desktop proxy text as an address: "http://" put in front when it names no scheme.
playable::UrlParts asProxyAddress(const std::string& text) {
  return playable::ParseUrl(text.find("://") == std::string::npos ? "http://" + text : text);
}

}  // namespace

void winProxy::load() {
  // If the source throws, call_once leaves the flag unset and the next call tries again.
  std::call_once(once, [this] {
    playable::DesktopProxySettings s = source_ ? source_() : playable::DesktopProxySettings{};
    if (!s.manual) return;
    server = trimmed(s.server);
    if (server.empty()) return;
    for (const std::string& b : s.bypass) {
      std::string e = lowerAscii(trimmed(b));
      if (!e.empty()) bypass.push_back(e);
    }
    // Set last, so settings that are not manual or have a blank server leave it false and
    // proxyForRequest connects directly.
    enabled = true;
  });
}

std::string winProxy::forScheme(const std::string& scheme) const {
  if (server.find('=') == std::string::npos) return server;
  std::string http;
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; start equal to size is still valid
  // for substr and gives an empty piece.
  while (start <= server.size()) {
    size_t end = server.find(';', start);
    if (end == std::string::npos) end = server.size();
    const std::string piece = trimmed(std::string_view(server).substr(start, end - start));
    start = end + 1;
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = lowerAscii(trimmed(std::string_view(piece).substr(0, eq)));
    const std::string value = trimmed(std::string_view(piece).substr(eq + 1));
    // With "http=a:80;https=b:443", "https" gives "b:443" and "ftp" falls back to "a:80". Keys are
    // lowered but scheme is not, so it must arrive in lower case.
    if (key == scheme) return value;
    if (key == "http") http = value;
  }
  return http;
}

bool winProxy::bypassed(const std::string& host) const {
  const std::string h = lowerAscii(host);
  for (const std::string& e : bypass) {
    if (e == "<local>") {
      if (h.find('.') == std::string::npos) return true;
    } else if (e == h) {
      return true;
    } else if (!e.empty() && e.front() == '*') {
      const std::string_view rest = std::string_view(e).substr(1);
      // The size test comes first because the unsigned subtraction would wrap for a short host.
      // "*.lan" matches "nas.lan" but not "lan"; a lone "*" leaves an empty suffix and matches
      // every host.
      if (h.size() >= rest.size() && h.compare(h.size() - rest.size(), rest.size(), rest) == 0)
        return true;
    }
  }
  return false;
}

std::string proxyForRequest(const playable::Request& request) {
  if (std::string env = playable::EnvProxyFor(request.url); !env.empty()) return env;
  // This copy of the pointer keeps the settings alive for the whole call, even if the cell is
  // given another object.
  std::shared_ptr<winProxy> desk = DesktopProxy.Load();
  if (!desk) return "";
  desk->load();
  if (!desk->enabled) return "";
  const playable::UrlParts u = playable::ParseUrl(request.url);
  if (!u.ok || desk->bypassed(u.host)) return "";
  const std::string text = desk->forScheme(u.scheme);
  if (text.empty()) return "";
  const std::string address = text.find("://") == std::string::npos ? "http://" + text : text;
  return asProxyAddress(text).ok ? address : "";
}

std::string proxyForLog(const std::string& text) {
  const playable::UrlParts u = asProxyAddress(trimmed(text));
  if (!u.ok || u.host.empty()) return "";
  // A colon inside the host means IPv6, so brackets keep it apart from the port: "::1" with port
  // 3128 becomes "[::1]:3128".
  const bool v6 = u.host.find(':') != std::string::npos;
  return u.scheme + "://" + (v6 ? "[" + u.host + "]" : u.host) + (u.port.empty() ? "" : ":" + u.port);
}

}  // namespace palimbrosa::app

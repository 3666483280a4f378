/*
 * Sets up the HTTP clients for the outside sites and fetches pages and titles through the lookup
 * client. That one is built at its first use and then shared; the probe client exists only after
 * installProbeClient. Both follow the same proxy rule.
 */
#include "app/core/web.h"

#include "app/core/proxy.h"
#include "jrt/text.h"
#include "playable/probe.h"
#include "wire/codec.h"

namespace palimbrosa::app {

base::Cell<SiteAddresses> Sites{SiteAddresses{}};

std::shared_ptr<const playable::Client> lookupClient() {
  static const auto client = [] {
    playable::ClientConfig c;
    c.name = "lookup";
    c.wholeMs = 9000;
    c.tlsMs = 6000;
    c.maxIdle = 8;
    c.idleSec = 60;
    c.follow = true;
    c.proxy = proxyForRequest;
    return std::make_shared<const playable::Client>(c);
  }();
  return client;
}

void installProbeClient() {
  playable::ClientConfig c = playable::ProbeLimits();
  c.userAgent = kUserAgent;
  c.proxy = proxyForRequest;
  playable::ProbeClient.Exchange(std::make_shared<const playable::Client>(c));
  // A snapshot: a later change to Sites does not reach the probe until this runs again.
  const SiteAddresses s = Sites.Load();
  playable::OembedSite.Exchange({s.videoOembed, s.videoWatch});
}

std::string httpGet(const std::string& address) {
  playable::Request r;
  r.url = address;
  r.headers = {{"User-Agent", kUserAgent}};
  r.maxBody = 400000;
  auto got = lookupClient()->Do(r);
  return got.ok() ? got->body : "";
}

std::string oembedTitle(const std::string& endpoint, const std::string& address,
                        bool formatJson) {
  // Escaping keeps the address's own ? and & inside the url parameter.
  const std::string body =
      httpGet(endpoint + (formatJson ? "?format=json&url=" : "?url=") + playable::queryEscape(address));
  if (jrt::Trim(body).empty()) return "";
  auto m = wire::Decode(body);
  if (!m.ok()) return "";
  // Walks the members because the key's case may vary; the first match decides, even when its
  // value is not text.
  for (const auto& [key, value] : *m)
    if (jrt::ToLower(key) == "title")
      return value.kind() == wire::Value::Kind::Text ? value.text() : "";
  return "";
}

}  // namespace palimbrosa::app

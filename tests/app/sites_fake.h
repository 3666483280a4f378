// The outside sites for one test: one loopback HTTPS fake behind every base address, the sites'
// real host names connected to it, the test authority trusted, and no proxy from the machine's
// environment or desktop.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "../playable/https_fake.h"
#include "app/core/proxy.h"
#include "app/core/web.h"
#include "tempdir.h"

namespace palimbrosa::app::testing {

using palimbrosa::testing::FakeAnswer;
using palimbrosa::testing::FakeRequest;
using palimbrosa::testing::HttpsFake;

// A desktop with no proxy configured.
inline std::shared_ptr<winProxy> noDesktopProxy() {
  return std::make_shared<winProxy>([] { return playable::DesktopProxySettings{}; });
}

// Every site's address on that one origin, but for the watch page's, which stays the real one.
inline SiteAddresses sitesAt(const std::string& o) {
  return {o,
          o + "/youtubei/v1/",
          o + "/results",
          "https://www.youtube.com/watch",
          o + "/oembed",
          o + "/sc/oembed",
          o + "/sp/oembed",
          o};
}

// The connect-to rules that take each host's port 443 to that loopback port.
inline std::vector<std::string> connectTo(std::initializer_list<const char*> hosts, int port) {
  std::vector<std::string> to;
  for (const char* host : hosts)
    to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(port));
  return to;
}

class FakeSites {
 public:
  explicit FakeSites(HttpsFake::Handler handler) : site(std::move(handler)) {
    oldSites = Sites.Exchange(sitesAt(site.origin()));
    oldCAs = playable::TrustedCAs.Exchange(palimbrosa::testing::TestCA::get().caFile());
    oldConnect = playable::ConnectTo.Exchange(
        connectTo({"on.soundcloud.com", "soundcloud.com", "x.soundcloud.com", "open.spotify.com",
                   "spotify.link", "elsewhere.test"},
                  site.port()));
    oldProxy = DesktopProxy.Exchange(noDesktopProxy());
  }
  ~FakeSites() {
    DesktopProxy.Exchange(oldProxy);
    playable::ConnectTo.Exchange(oldConnect);
    playable::TrustedCAs.Exchange(oldCAs);
    Sites.Exchange(oldSites);
  }

  HttpsFake site;

 private:
  Env e1{"http_proxy", std::nullopt}, e2{"https_proxy", std::nullopt},
      e3{"HTTPS_PROXY", std::nullopt}, e4{"all_proxy", std::nullopt},
      e5{"ALL_PROXY", std::nullopt}, e6{"no_proxy", std::nullopt}, e7{"NO_PROXY", std::nullopt};
  SiteAddresses oldSites;
  std::string oldCAs;
  std::vector<std::string> oldConnect;
  std::shared_ptr<winProxy> oldProxy;
};

}  // namespace palimbrosa::app::testing

// The outside sites for one test: one loopback HTTPS fake behind every base address, the sites'
// real host names connected to it, the test authority trusted, and no proxy from the machine's
// environment or desktop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../playable/https_fake.h"
#include "app/proxy.h"
#include "app/web.h"
#include "tempdir.h"

namespace palimbrosa::app::testing {

using palimbrosa::testing::FakeAnswer;
using palimbrosa::testing::FakeRequest;
using palimbrosa::testing::HttpsFake;

// A desktop with no proxy configured.
inline std::shared_ptr<winProxy> noDesktopProxy() {
  return std::make_shared<winProxy>([] { return playable::DesktopProxySettings{}; });
}

class FakeSites {
 public:
  explicit FakeSites(HttpsFake::Handler handler) : site(std::move(handler)) {
    const std::string o = site.origin();
    oldSites = Sites.Exchange({o, o + "/youtubei/v1/", o + "/results", "https://www.youtube.com/watch",
                              o + "/oembed", o + "/sc/oembed", o + "/sp/oembed"});
    oldCAs = playable::TrustedCAs.Exchange(palimbrosa::testing::TestCA::get().caFile());
    std::vector<std::string> to;
    for (const char* host : {"on.soundcloud.com", "soundcloud.com", "x.soundcloud.com",
                             "open.spotify.com", "spotify.link", "elsewhere.test"})
      to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(site.port()));
    oldConnect = playable::ConnectTo.Exchange(to);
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

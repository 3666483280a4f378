// No app test reaches the real sites: the radio, the vetting and the look-ups start requests of
// their own when a song ends or is queued. Until a test puts its fake in their place, every
// outside address leads to a closed port on this machine, so such a request fails at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/web.h"
#include "playable/web.h"

namespace palimbrosa::app::testing {
namespace {

class NoOutsideSites : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string closed = "https://127.0.0.1:1";
    Sites.Exchange({closed, closed + "/youtubei/v1/", closed + "/results",
                    "https://www.youtube.com/watch", closed + "/oembed", closed + "/sc/oembed",
                    closed + "/sp/oembed"});
    std::vector<std::string> to;
    for (const char* host : {"www.youtube.com", "youtube.com", "on.soundcloud.com",
                             "soundcloud.com", "open.spotify.com", "spotify.link"})
      to.push_back(std::string(host) + ":443:127.0.0.1:1");
    playable::ConnectTo.Exchange(to);
  }
};

const ::testing::Environment* const kNoOutsideSites =
    ::testing::AddGlobalTestEnvironment(new NoOutsideSites);

}  // namespace
}  // namespace palimbrosa::app::testing

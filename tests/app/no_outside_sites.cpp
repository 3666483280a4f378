// No app test reaches the real sites: the radio, the vetting and the look-ups start requests of
// their own when a song ends or is queued. Until a test puts its fake in their place, every
// outside address leads to a closed port on this machine, so such a request fails at once.
#include <gtest/gtest.h>

#include "app/core/web.h"
#include "playable/web.h"
#include "sites_fake.h"

namespace palimbrosa::app::testing {
namespace {

class NoOutsideSites : public ::testing::Environment {
 public:
  void SetUp() override {
    Sites.Exchange(sitesAt("https://127.0.0.1:1"));
    playable::ConnectTo.Exchange(connectTo({"www.youtube.com", "youtube.com", "on.soundcloud.com",
                                            "soundcloud.com", "open.spotify.com", "spotify.link"},
                                           1));
  }
};

const ::testing::Environment* const kNoOutsideSites =
    ::testing::AddGlobalTestEnvironment(new NoOutsideSites);

}  // namespace
}  // namespace palimbrosa::app::testing

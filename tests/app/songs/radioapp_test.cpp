#include <gtest/gtest.h>

#include "peer.h"

namespace palimbrosa::app {
namespace radioapp_test {

TEST(SetRadio, StoresAChangeAndAlwaysTellsThePage) {
  testing::Peer p("pc-a", "Ana");
  p.app->radioMessage("setRadio", wire::Object{{"on", false}});
  p.app->radioMessage("setRadio", wire::Object{{"on", "yes"}});  // not a boolean: on
  p.app->radioMessage("setRadio", wire::Object{});
  const auto sent = p.page->named("radio");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].at("on").asBool());
  EXPECT_TRUE(sent[1].at("on").asBool());
  EXPECT_TRUE(sent[2].at("on").asBool());
  EXPECT_EQ(p.notes("HUMAN"), (std::vector<std::string>{"📻 the auto-DJ switched off on this PC",
                                                        "📻 the auto-DJ switched on on this PC"}));
  bool off = true;
  p.settings->Read([&](const SettingsFields& f) { off = f.RadioOff; });
  EXPECT_FALSE(off);
}

}  // namespace radioapp_test
}  // namespace palimbrosa::app

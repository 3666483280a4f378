// The reaction relay on a started host, on a hand-driven clock: taps gathered into one "react"
// line per 300 ms window, the per-member share, the stop; and the members' voice flags.
#include <gtest/gtest.h>

#include "host_play_fixture.h"

namespace palimbrosa::party::hosttest {
namespace host_react_test {

class ReactListener : public PlayListener {
 public:
  void OnReact(const wire::ReactCounts& counts, const std::string& by) override {
    std::string text = "OnReact";
    for (int32_t n : counts)
      text += " " + std::to_string(n);
    add(reacts, text + " " + by);
  }
  std::vector<std::string> reacts;
};

using ReactFixture = PlayFixtureOf<ReactListener>;

TEST(HostReact, TapsOfOneWindowGoOutAsOneLine300msAfterTheFirst) {
  ReactFixture f;
  auto peer = f.Join("127.0.0.160", "phone-1", wire::Object{{"name", "Ann"}});
  ASSERT_TRUE(peer);

  f.host->React("phone-1", "Ann", 0);
  f.Advance(100);
  f.host->React("phone-2", "Bo", 2);
  f.Advance(150);
  f.host->React("phone-1", "Ann", 0);
  f.host->React("phone-1", "Ann", 0);
  f.host->React("phone-1", "Ann", 1);  // a fourth tap in the window is not counted
  f.host->React("phone-1", "Ann", 7);  // nor a kind that does not exist
  f.Advance(49);
  EXPECT_TRUE(peer->Quiet(50ms));
  f.Advance(1);
  std::optional<wire::Object> line = peer->NextOf("react");
  ASSERT_TRUE(line);
  EXPECT_EQ(wire::Encode(*line), R"({"by":"Ann","c":[3,0,1,0,0],"type":"react"})");
  EXPECT_EQ(f.events.Copy(f.events.reacts), (std::vector<std::string>{"OnReact 3 0 1 0 0 Ann"}));

  f.Advance(10'000);
  EXPECT_FALSE(peer->NextOf("react", 50ms)) << "an empty box sends nothing and arms nothing";
  EXPECT_EQ(f.host->RunDueTimers(), 0);

  ASSERT_TRUE(PlayFixture::Handled(*peer, wire::Object{{"type", "cmd_react"}, {"e", 4}}));
  f.Advance(300);
  line = peer->NextOf("react");
  ASSERT_TRUE(line);
  EXPECT_EQ(wire::Encode(*line), R"({"by":"Ann","c":[0,0,0,0,1],"type":"react"})");
}

TEST(HostReact, NothingGoesOutAfterTheStop) {
  ReactFixture f;
  f.host->React("phone-1", "Ann", 0);
  f.host->stopReacts();
  f.host->React("phone-1", "Ann", 1);
  f.Advance(1000);
  EXPECT_TRUE(f.events.Copy(f.events.reacts).empty());
}

TEST(HostReact, VoiceFlagsListTheMembersWhoseHelloSetThem) {
  ReactFixture f;
  auto both = f.Join("127.0.0.161", "phone-1", wire::Object{{"vb", 1}, {"vc", 1}});
  auto burst = f.Join("127.0.0.162", "phone-2", wire::Object{{"vb", 1}, {"vc", 0}});
  auto none = f.Join("127.0.0.163", "phone-3");
  ASSERT_TRUE(both && burst && none);
  EXPECT_EQ(f.host->VoiceBurstIds(), (std::vector<std::string>{"phone-1", "phone-2"}));
  EXPECT_EQ(f.host->VoiceCappedIds(), (std::vector<std::string>{"phone-1"}));
}

}  // namespace host_react_test
}  // namespace palimbrosa::party::hosttest

// Newcomers on the host: who a listening round leaves out as just joined, the report's lines about
// them, and what a fresh join makes the brain forget.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_net_reports.h"
#include "host_play_fixture.h"

namespace palimbrosa::party::hosttest {
namespace host_newcomer_test {

using namespace std::chrono_literals;

constexpr const char* kMe = "pc-00000000000000aa";

class NewcomerFixture : public PlayFixtureOf<PlayListener> {
 public:
  NewcomerFixture() { host->DjLoad("dQw4w9WgXcQ", "Song"); }
  // A member whose network report says it is silent now: the room does not hear it.
  std::unique_ptr<Peer> quietJoin(const std::string& ip, const std::string& id,
                                  wire::Object extra = {}) {
    extra.emplace("name", id);
    extra.emplace("nr", 1);
    auto p = Join(ip, id, std::move(extra));
    if (!p || !PlayFixture::Handled(*p, NetLine(true, false, true))) return nullptr;
    return p;
  }
};

TEST(HostNewcomer, WhoCountsAsAnUnheardNewcomer) {
  NewcomerFixture f;
  auto b = f.quietJoin("127.0.0.190", "B");
  auto c = f.Join("127.0.0.191", "C", {{"nr", 1}});
  auto d = f.quietJoin("127.0.0.192", "D");
  ASSERT_TRUE(b && c && d);
  ASSERT_TRUE(PlayFixture::Handled(*c, NetLine(true)));
  EXPECT_TRUE(f.host->NewcomerLeftOut("B"));
  EXPECT_FALSE(f.host->NewcomerLeftOut("C")) << "the room hears it";
  EXPECT_FALSE(f.host->NewcomerLeftOut(kMe));
  EXPECT_FALSE(f.host->NewcomerLeftOut("nobody"));
  EXPECT_EQ(f.host->newcomersLeftOutNow("B"), (IdSet{"D"})) << "never the round's reference";

  f.host->roundHeardThese({"D"});
  EXPECT_FALSE(f.host->NewcomerLeftOut("D")) << "a round heard it";
  f.clock.Advance(180000);
  EXPECT_TRUE(f.host->NewcomerLeftOut("B"));
  f.clock.Advance(1);
  EXPECT_FALSE(f.host->NewcomerLeftOut("B")) << "its hello is 180 001 ms old";
}

TEST(HostNewcomer, TheRoundLeavesThemOutAndItsReportSaysSoInIdOrder) {
  NewcomerFixture f;
  auto z = f.quietJoin("127.0.0.193", "Z", {{"name", "Zed"}});
  auto a = f.quietJoin("127.0.0.194", "A", {{"name", "Ann"}});
  ASSERT_TRUE(z && a);
  ASSERT_TRUE(f.host->HostLiveStart(kMe, false, 0, 0, 0));
  liveRound& live = HostProbe::Live(*f.host);
  std::lock_guard lock(live.mu);
  EXPECT_EQ(live.leftOut, (IdSet{"A", "Z"}));
  EXPECT_EQ(f.host->newcomerLinesLocked(),
            "\nAnn: just joined — the room does not hear it yet (silent until it is in step, or "
            "not playing), not measured 🔇"
            "\nZed: just joined — the room does not hear it yet (silent until it is in step, or "
            "not playing), not measured 🔇");
}

TEST(HostNewcomer, AFreshJoinMakesTheBrainForgetTheId) {
  NewcomerFixture f;
  auto br = std::make_shared<Brain>();
  f.host->SetBrain(br);
  br->Use([](livesync::SyncBrain& sb) {
    sb.tracks["F"].X = 80;
    sb.tracks["R"].X = 80;
  });
  auto known = [&](const std::string& id) {
    bool k = false;
    br->Use([&](livesync::SyncBrain& sb) { k = sb.TrackOf(id) != nullptr; });
    return k;
  };
  ASSERT_TRUE(f.Join("127.0.0.195", "R"));
  EXPECT_TRUE(known("R")) << "a line back is no fresh join";
  ASSERT_TRUE(f.Join("127.0.0.196", "F", {{"fj", 1}}));
  EXPECT_FALSE(known("F"));
}

}  // namespace host_newcomer_test
}  // namespace palimbrosa::party::hosttest

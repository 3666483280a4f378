// The host's listening rounds on a hosting PC: the deck holder's round reaches every phone and
// is solved as soon as the phones' envelopes are in (this PC has no ear yet and is not waited
// for), and a move of this PC's own sound path starts the rounds' books over.
#include <gtest/gtest.h>

#include <vector>

#include "livesync/envelope.h"
#include "phone.h"
#include "play_fixture.h"
#include "soundpath_fixture.h"
#include "wire/codec.h"

namespace palimbrosa::app::playtest {
namespace liverounds_test {

using testing::Phone;

std::string envelope() {
  std::vector<float> env(2004);
  for (size_t i = 0; i < env.size(); ++i)
    env[i] = 0.2f + ((i % 100) < 6 ? 0.7f : 0.0f) + static_cast<float>((i * 7919) % 13) / 40.0f;
  return livesync::Encode(livesync::Quantise(env));
}

TEST(HostingRounds, TheDeckHoldersRoundIsSolvedWithoutWaitingForThisPC) {
  Hosting pc;
  Phone r(pc.port, "ph-r", "R");
  Phone b(pc.port, "ph-b", "B");
  Phone c(pc.port, "ph-c", "C");
  for (Phone* p : {&r, &b, &c})
    ASSERT_TRUE(p->next("welcome"));
  ASSERT_TRUE(eventually([&] { return pc.app->karSnap().memberCount == 4; }));
  pc.say(R"({"m":"setMaster","id":"ph-r"})");
  ASSERT_TRUE(r.next(
      "set_dj", [](const wire::Object& l) { return wire::OptString(&l, "djId", "") == "ph-r"; }));

  r.say({{"type", "cmd_live"}, {"quiet", false}});
  int64_t t0 = 0;
  for (Phone* p : {&r, &b, &c}) {
    std::optional<wire::Object> listen = p->next("listen");
    ASSERT_TRUE(listen);
    EXPECT_EQ(wire::OptString(&*listen, "ref", ""), "ph-r");
    EXPECT_EQ(wire::OptInt(&*listen, "ms", 0), 10000);
    t0 = wire::OptInt64(&*listen, "t0", 0);
  }
  const std::string data = envelope();
  for (Phone* p : {&r, &b, &c})
    p->say({{"type", "env"}, {"id", p->id}, {"t0", t0}, {"data", data}});
  for (Phone* p : {&r, &b, &c}) {
    std::optional<wire::Object> adj = p->next("cal_adj");
    ASSERT_TRUE(adj);
    const std::string report = wire::OptString(&*adj, "report", "");
    // The party's brain reads the first round of B and C before it moves them.
    EXPECT_NE(report.find("B: listening ("), std::string::npos) << report;
    EXPECT_NE(report.find("C: listening ("), std::string::npos) << report;
  }
}

TEST(HostingRounds, ThisPCsSoundMovingStartsTheRoundsOver) {
  soundtest::ScriptedPC p;
  ASSERT_GT(p.host(false), 0);  // this PC holds the deck
  p.readNow();
  p.reader->answer(soundtest::kHeadsetOut);
  p.readNow();
  EXPECT_TRUE(eventually([&] {
    return p.linesWith(
               "🧠 this PC's sound path moved — it is the master (the rounds' reference): "
               "the brain and the rounds start over") == 1;
  }));
}

}  // namespace liverounds_test
}  // namespace palimbrosa::app::playtest

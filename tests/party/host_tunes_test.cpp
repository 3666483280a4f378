// The tune table and a member's own moves on a started host with scripted peers: what "tunes"
// carries, the note on a member's own move, which moves keep the wire's reading, and what a desk
// setting teaches the brain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_play_fixture.h"

namespace palimbrosa::party::hosttest {
namespace host_tunes_test {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kMe = "pc-00000000000000aa";

class TunesListener : public PlayListener, public HostFineListener, public HostProposalListener {
 public:
  int64_t HostOwnFineMs() override { return 7; }
  Proposal HostOwnProposalMs() override { return {-30, true}; }
  void OnSetOwnTune(int64_t ms, bool locked) override {
    add(calls, "OnSetOwnTune " + std::to_string(ms) + " " + std::to_string(locked));
  }
};

class TunesFixture : public PlayFixtureOf<TunesListener> {
 public:
  TunesFixture() {
    b = Join("127.0.0.170", "B", wire::Object{{"name", "B"}});
    c = Join("127.0.0.171", "C", wire::Object{{"name", "C"}});
    if (!b || !c) ADD_FAILURE() << "the party did not form";
  }
  bool tune(Peer& p, const std::string& json) {
    return PlayFixture::Handled(p, wire::Decode(json).value());
  }
  std::unique_ptr<Peer> b, c;
};

TEST(HostTunes, TheTableCarriesFinesProposalsAndEarphonesWithTheHostsOwnFirst) {
  TunesFixture f;
  ASSERT_TRUE(f.tune(*f.b, R"({"type":"tune","nu":10,"fn":2,"pp":40,"ea":1})"));
  ASSERT_TRUE(f.tune(*f.c, R"({"type":"tune","nu":-5,"lk":true,"fn":18})"));
  std::optional<wire::Object> last;
  do {
    last = f.b->NextOf("tunes");
  } while (last && wire::Encode(*last).find(R"("C")") == std::string::npos);
  ASSERT_TRUE(last);
  EXPECT_EQ(wire::Encode(*last),
            R"({"t":[{"fn":5,"id":"pc-00000000000000aa","lk":false,"nu":0,"pp":-30},)"
            R"({"ea":1,"id":"B","lk":false,"nu":10,"pp":40},)"
            R"({"fn":20,"id":"C","lk":true,"nu":-5}],"type":"tunes"})");
}

TEST(HostTunes, AMembersOwnMoveIsNotedOnceIn5sAndDropsItsReadingUnlessItAnswers) {
  TunesFixture f;
  f.host->DjLoad("dQw4w9WgXcQ", "Song");
  const int64_t seq = f.host->State().Seq;
  const int64_t t0 = f.clock.NowMs() - 30000;
  auto file = [&] {
    f.host->notePos(kMe, t0, seq, 0);
    f.host->notePos("B", t0 + 50, seq, 0);
  };
  ASSERT_TRUE(f.tune(*f.b, R"({"type":"tune","nu":0})"));
  f.host->djTune("B", 20, false);
  f.clock.Advance(6000);  // the desk's move no longer settles
  file();
  ASSERT_TRUE(f.tune(*f.b, R"({"type":"tune","nu":20,"ca":1})"));
  ASSERT_TRUE(f.tune(*f.b, R"({"type":"tune","nu":30,"ca":1})"));  // answers a correction
  EXPECT_EQ(f.host->PosSpanMs(), 50) << "an answer keeps the reading";
  f.clock.Advance(3000);
  ASSERT_TRUE(f.tune(*f.b, R"({"type":"tune","nu":40,"pm":1})"));
  EXPECT_EQ(f.host->PosSpanMs(), 50) << "still settling from the answer";
  f.clock.Advance(4999);
  ASSERT_TRUE(f.tune(*f.b, R"({"type":"tune","nu":50})"));  // within 5 s of the last note
  f.clock.Advance(6001);
  file();
  ASSERT_TRUE(f.tune(*f.b, R"({"type":"tune","nu":55})"));
  EXPECT_EQ(f.host->PosSpanMs(), kNoValue) << "its own move: the reading is stale";

  std::vector<std::string> said;
  for (const std::string& n : f.events.Copy(f.events.notes))
    if (n.starts_with("🎚")) said.push_back(n);
  EXPECT_EQ(said,
            (std::vector<std::string>{
                "🎚 B says its tune is +40 ms (this host had +30; its sound path moved; the desk "
                "set it to +20 ms 9.0 s ago) — the desk shows what it says",
                "🎚 B says its tune is +55 ms (this host had +50; the desk set it to +20 ms 20.0 "
                "s ago) — the desk shows what it says"}));
}

TEST(HostTunes, ADeskSettingTeachesTheBrainButAnUnlockInPlaceOrTheDeckHoldersDoesNot) {
  TunesFixture f;
  auto br = std::make_shared<Brain>();
  f.host->SetBrain(br);
  auto track = [&](const std::string& id) {
    std::optional<livesync::Track> t;
    br->Use([&](livesync::SyncBrain& sb) {
      if (const livesync::Track* k = sb.TrackOf(id)) t = *k;
    });
    return t;
  };
  br->Use([](livesync::SyncBrain& sb) { sb.tracks["B"].X = 70; });

  f.host->djTune("B", 100, false);
  std::optional<livesync::Track> t = track("B");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->X, 0);
  EXPECT_EQ(t->P, 1600);
  EXPECT_EQ(t->Accepted, 2);
  ASSERT_TRUE(f.b->NextOf("set_tune"));

  // Locked at 100, then a tap that only unlocks: "set_tune" and nothing else.
  f.host->djTune("B", 100, true);
  br->Use([](livesync::SyncBrain& sb) { sb.Forget("B"); });
  f.clock.Advance(6000);
  f.host->djTune("B", 100, false);
  std::optional<wire::Object> set;
  for (int i = 0; i < 2; i++) set = f.b->NextOf("set_tune");
  ASSERT_TRUE(set);
  EXPECT_EQ(wire::Encode(*set), R"({"lk":false,"nu":100,"type":"set_tune"})");
  EXPECT_FALSE(track("B")) << "no brain";
  EXPECT_FALSE(f.host->TuneSettling("B")) << "no tune move";

  // The deck holder's own device: set, but the brain keeps what it measured.
  ASSERT_TRUE(f.host->HostHandDeck("C"));
  f.host->djTune("C", 60, false);
  EXPECT_TRUE(f.c->NextOf("set_tune"));
  EXPECT_FALSE(track("C"));

  // An id without a line: only the leash exit hears of a person's hand.
  f.host->djTune("nobody", 60, false);
  EXPECT_EQ(HostProbe::Leash(*f.host).stepBlock("nobody", f.clock.NowMs()),
            "a person's hand on it");
  EXPECT_FALSE(track("nobody"));
  EXPECT_FALSE(f.host->Tunes().contains("nobody"));
}

}  // namespace host_tunes_test
}  // namespace palimbrosa::party::hosttest

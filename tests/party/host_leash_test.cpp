// The leash exit on a started host with scripted peers: which runs of refusals make a step, how
// far the step goes, and what keeps it off. The refusals come as the round's reconciliation hands
// them over: a correction sent to B, and what B did of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_play_fixture.h"

namespace palimbrosa::party::hosttest {
namespace host_leash_test {

using namespace std::chrono_literals;

constexpr const char* kMe = "pc-00000000000000aa";

class LeashListener : public PlayListener, public LeashExitListener {
 public:
  void OnLeashExit(const std::string& id, int64_t was, int64_t nu) override {
    add(calls, "deskAuto " + id + " " + std::to_string(was) + " " + std::to_string(nu));
  }
  void OnSetOwnTune(int64_t, bool) override {}
};

class LeashFixture : public PlayFixtureOf<LeashListener> {
 public:
  // B's first tune line is firstTune: no person's hand, as a later move of its own would be.
  explicit LeashFixture(const std::string& firstTune = R"({"type":"tune","nu":0})") {
    host->DjLoad("dQw4w9WgXcQ", "Song");
    b = Join("127.0.0.180", "B", wire::Object{{"name", "B"}});
    if (!b || !PlayFixture::Handled(*b, wire::Decode(firstTune).value()))
      ADD_FAILURE() << "the party did not form";
  }
  // B answers a correction of sent with did, at ms after the previous answer.
  leashWish answer(int64_t after, int64_t sent, int64_t did, const std::string& ref = kMe,
                   double sure = 0.5) {
    clock.Advance(after);
    sentCorr c;
    c.sent = sent;
    c.sure = sure;
    c.ours = true;
    c.ref = ref;
    return host->leashExitNote(*host->remoteById("B"), c, did);
  }
  void setTune(const std::string& json) {
    ASSERT_TRUE(PlayFixture::Handled(*b, wire::Decode(json).value()));
  }
  std::unique_ptr<Peer> b;
};

struct Answer {
  int64_t after, sent, did;
  std::string ref = kMe;
  double sure = 0.5;
};

TEST(HostLeash, WhichRunsOfRefusalsMakeAStep) {
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    int dueAt;  // the answer (0-based) that makes the step, -1 for none
    int64_t wish = 0;
  };
  const Case cases[] = {
      {"three over 30 s", {{0, 100, 40}, {15000, 100, 40}, {15000, 100, 40}}, 2, 100},
      {"three within 20 s, a fourth at 26 s",
       {{0, 100, 40}, {10000, 100, 40}, {10000, 100, 40}, {6000, 100, 40}},
       3,
       100},
      {"+130 among +100s", {{0, 100, 40}, {15000, 100, 40}, {15000, 130, 40}}, -1},
      {"below 20 ms", {{0, 15, 0}, {15000, 15, 0}, {15000, 15, 0}}, -1},
      {"did all it was sent", {{0, 100, 40}, {15000, 100, 40}, {15000, 100, 100}}, -1},
      {"did the other way", {{0, 100, 40}, {15000, 100, 40}, {15000, 100, -10}}, -1},
      {"61 s apart", {{0, 100, 40}, {61000, 100, 40}, {15000, 100, 40}}, -1},
      {"another reference",
       {{0, 100, 40}, {15000, 100, 40, "R"}, {15000, 100, 40, "R"}},
       -1},
      {"unsure", {{0, 100, 40}, {15000, 100, 40}, {15000, 100, 40, kMe, 0.2}}, -1},
      {"-100, -100, -110", {{0, -100, 0}, {15000, -100, 0}, {15000, -110, -50},
                                {15000, -110, 0}}, 2, -100},
  };
  for (const Case& c : cases) {
    LeashFixture f;
    for (size_t i = 0; i < c.answers.size(); i++) {
      const Answer& a = c.answers[i];
      const leashWish w = f.answer(a.after, a.sent, a.did, a.ref, a.sure);
      EXPECT_EQ(w.due, static_cast<int>(i) == c.dueAt) << c.what << " #" << i;
      if (w.due) {
        EXPECT_EQ(w.wish, c.wish) << c.what;
      }
    }
  }
}

TEST(HostLeash, TheStepItsSizeAndItsOncePerSong) {
  LeashFixture f;
  leashWish w;
  for (int64_t after : {0, 15000, 15000}) w = f.answer(after, 100, 40);
  ASSERT_TRUE(w.due);
  EXPECT_EQ(w.agreeing, 3);
  f.host->leashExitStep(f.host->remoteById("B"), w.wish, w.agreeing);
  std::optional<wire::Object> set = f.b->NextOf("set_tune");
  ASSERT_TRUE(set);
  EXPECT_EQ(wire::Encode(*set), R"({"lk":false,"nu":100,"type":"set_tune"})");
  EXPECT_EQ(f.events.Count(f.events.syncLines,
                           "🎛 the rounds agreed 3 times — moved B to +100 ms (auto; one desk tap "
                           "undoes it)"),
            1);
  EXPECT_EQ(f.events.Count(f.events.calls, "deskAuto B 0 100"), 1);
  EXPECT_FALSE(f.answer(15000, 100, 40).due) << "a fourth in the same song";

  struct Size {
    std::string tune;
    int64_t wish, want;
  };
  const Size sizes[] = {
      {R"({"type":"tune","nu":700})", 300, 800},
      {R"({"type":"tune","nu":0})", -300, -150},
      {R"({"type":"tune","nu":0,"pp":60})", 120, 60},
      {R"({"type":"tune","nu":0,"pp":-60})", 120, 120},
  };
  for (const Size& s : sizes) {
    LeashFixture g(s.tune);
    g.host->leashExitStep(g.host->remoteById("B"), s.wish, 3);
    std::optional<wire::Object> got = g.b->NextOf("set_tune");
    ASSERT_TRUE(got) << s.tune;
    EXPECT_EQ(wire::OptInt64(&*got, "nu", 0), s.want) << s.tune;
  }
}

TEST(HostLeash, WhatKeepsTheStepOff) {
  {
    // A desk move: a person's hand for 60 s, into the next song.
    LeashFixture f;
    f.host->djTune("B", 0, false);
    f.clock.Advance(10000);
    f.host->DjLoad("aaaaaaaaaaa", "Next");
    leashWish w;
    for (int64_t after : {0, 15000, 15000}) w = f.answer(after, 100, 40);
    EXPECT_FALSE(w.due) << "40 s after the desk";
    EXPECT_TRUE(f.answer(21000, 100, 40).due) << "61 s after it";
  }
  {
    // A member holds the deck: the rounds are its own, the run still grows.
    LeashFixture f;
    ASSERT_TRUE(f.host->HostHandDeck("B"));
    leashWish w;
    for (int64_t after : {0, 15000, 15000, 15000}) w = f.answer(after, 100, 40);
    EXPECT_FALSE(w.due);
    EXPECT_EQ(HostProbe::Leash(*f.host).note("B", "dQw4w9WgXcQ", f.host->State().Seq,
                                             f.clock.NowMs(), 100, 40, 0.5, kMe)
                  .count,
              5);
  }
  // The line that answers the third time locks B: the step finds it locked.
  LeashFixture f;
  leashWish w;
  for (int64_t after : {0, 15000, 15000}) w = f.answer(after, 100, 40);
  ASSERT_TRUE(w.due);
  f.setTune(R"({"type":"tune","nu":0,"lk":true})");
  f.host->leashExitStep(f.host->remoteById("B"), w.wish, w.agreeing);
  EXPECT_EQ(f.events.Count(f.events.syncLines,
                           "🎛 the rounds agreed 3 times on B — no auto step: it is locked"),
            1);
  EXPECT_FALSE(f.b->NextOf("set_tune", 300ms));
}

TEST(HostLeash, TheBookKeepsAtMost64DevicesWhateverTheDeskNames) {
  LeashFixture f;
  f.host->djTune("B", 10, false);
  for (int i = 0; i < 10000; i++) f.host->djTune("gone-" + std::to_string(i), 10, false);
  EXPECT_LE(HostProbe::Leash(*f.host).Size(), kLeashMaxDevs);
  EXPECT_EQ(HostProbe::Leash(*f.host).stepBlock("B", f.clock.NowMs()), "a person's hand on it")
      << "a device on a line stays";
}

}  // namespace host_leash_test
}  // namespace palimbrosa::party::hosttest

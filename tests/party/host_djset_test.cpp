// The host's effects relay: who may publish, the spacing and budget of a member's effects, the
// kept effects a newcomer hears, and the running roll that ends when the timeline moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_dj_kit.h"

namespace palimbrosa::party {
namespace host_djset_test {

using namespace hosttest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kT0 = 1'000'000;

wire::Object cmd(const std::string& fx, double v, wire::Object extra = {}) {
  extra.emplace("type", "cmd_djfx");
  extra.emplace("fx", fx);
  extra.emplace("v", v);
  extra.emplace("on", true);
  return extra;
}

// A host playing a file, with a deck-holding phone and another phone.
struct Relay {
  Relay() {
    dj = f.Join("127.0.0.130", "ph-dj");
    other = f.Join("127.0.0.131", "ph-2");
    EXPECT_TRUE(dj && other);
    EXPECT_TRUE(f.host->setDj("ph-dj"));
    f.PlayFile("fileA");
  }
  // The deck holder's command, handled by the host before this returns. The ping goes in the
  // same write, so that no delayed acknowledgement holds it back.
  void say(const wire::Object& line) {
    dj->Say(wire::Encode(line) + "\n" + R"({"type":"ping"})");
    ASSERT_TRUE(dj->NextOf("pong"));
  }

  DjFixture f;
  std::unique_ptr<Peer> dj;
  std::unique_ptr<Peer> other;
};

TEST(HostDjSet, OnlyTheDeckHoldersEffectsArePublishedAndNobodyIsAnswered) {
  Relay r;
  DjFixture::LinesAfter(*r.dj);
  DjFixture::LinesAfter(*r.other);
  const wire::Object line = cmd("lpf", 0.4);
  EXPECT_THAT(DjFixture::LinesAfter(*r.other, &line), IsEmpty()) << "no answer, no effect";
  EXPECT_THAT(DjFixture::Of(DjFixture::LinesAfter(*r.dj), "djfx"), IsEmpty());
  EXPECT_THAT(r.f.events.Fxs(), IsEmpty());

  // Nor a transition, which only the host's mixes publish.
  r.say(cmd("xfade", 1, {{"div", 8}, {"from", "fileA"}, {"style", "cut"}}));
  EXPECT_THAT(r.f.events.Fxs(), IsEmpty());
  EXPECT_FALSE(r.f.host->DjFx(Fx("xfade", true)));

  r.say(cmd("lpf", 0.4));
  const std::vector<wire::Object> got = DjFixture::Of(DjFixture::LinesAfter(*r.other), "djfx");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(wire::Encode(got[0]),
            R"({"at":1000000,"by":"ph-dj","fx":"lpf","on":true,"ramp":0,"seq":)" +
                std::to_string(r.f.host->State().Seq) + R"(,"type":"djfx","v":0.4})");
}

TEST(HostDjSet, AKnobSweepIsHeardAtOnceThenEvery100MsWithItsNewestValue) {
  Relay r;
  // Fifty values in one second, one every 20 ms.
  for (int k = 0; k < 50; k++) {
    if (k > 0) r.f.Advance(20);
    r.say(cmd("lpf", k / 50.0));
  }
  for (int i = 0; i < 5; i++)
    r.f.Advance(20);
  std::vector<int64_t> at;
  std::vector<int64_t> v;
  std::lock_guard lock(r.f.events.mu);
  for (size_t i = 0; i < r.f.events.fxs.size(); i++) {
    at.push_back(r.f.events.fxAt[i] - kT0);
    v.push_back(std::lround(r.f.events.fxs[i].V * 50));
  }
  EXPECT_THAT(at, ElementsAre(0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000));
  // The newest value at each publication; the last, sent at 980 ms, within 100 ms of it.
  EXPECT_THAT(v, ElementsAre(0, 4, 9, 14, 19, 24, 29, 34, 39, 44, 49));
}

TEST(HostDjSet, EffectsHaveSlotsOfTheirOwnAndAMemberABudgetOfThirty) {
  Relay r;
  std::vector<wire::Object> all;
  for (std::string_view name : wire::kDjFxNames) {
    if (name == "xfade") continue;
    const double div = name == "roll" ? 1 : name == "riser" ? 4 : 0;
    all.push_back(
        cmd(std::string(name), 0.5, div > 0 ? wire::Object{{"div", div}} : wire::Object{}));
  }
  auto burst = [&] {
    for (const wire::Object& line : all)
      r.say(line);
  };
  auto published = [&] { return r.f.events.Fxs().size(); };
  burst();
  EXPECT_EQ(published(), 15u) << "different effects at one instant all go at once";
  r.f.Advance(100);
  burst();
  EXPECT_EQ(published(), 30u) << "three tokens came back in 100 ms";
  r.f.Advance(100);
  burst();
  EXPECT_EQ(published(), 36u) << "the bucket runs dry";
  r.f.Advance(33);
  EXPECT_EQ(published(), 36u);
  r.f.Advance(1);
  EXPECT_EQ(published(), 37u) << "the next waits for a whole token: 34 ms";
}

TEST(HostDjSet, ANewcomerHearsExactlyTheKeptEffectsOfTheSong) {
  Relay r;
  auto joinsWith = [&](const std::string& ip, const std::string& id) {
    std::unique_ptr<Peer> p = r.f.Join(ip, id);
    EXPECT_TRUE(p);
    return p ? DjFixture::Of(DjFixture::LinesAfter(*p), "djfx_all") : std::vector<wire::Object>{};
  };
  EXPECT_THAT(joinsWith("127.0.0.140", "ph-a"), IsEmpty()) << "nothing on: no line";

  wire::DjFx echo = Fx("echo", true, 0.7, 0.5);
  echo.Bpm = 124;
  for (const wire::DjFx& fx : {echo, Fx("eqlo", true, 0.25), Fx("lpf", true), Fx("lpf", false),
                               Fx("roll", true, 1, 1), Fx("riser", true, 1, 8), Fx("brake", true)})
    ASSERT_TRUE(r.f.host->DjFx(fx)) << fx.Fx;
  const std::vector<wire::Object> got = joinsWith("127.0.0.141", "ph-b");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(wire::Encode(got[0]),
            R"({"fx":{"echo":{"bpm":124,"div":0.5,"on":true,"v":0.7},"eqlo":{"on":true,"v":0.25}},)"
            R"("seq":)" +
                std::to_string(r.f.host->State().Seq) + R"(,"type":"djfx_all"})");

  // A new song drops them; what is turned on since is all a newcomer hears.
  r.f.PlayFile("fileB");
  EXPECT_THAT(r.f.host->DjFxNow(), IsEmpty());
  EXPECT_THAT(joinsWith("127.0.0.142", "ph-c"), IsEmpty());
  ASSERT_TRUE(r.f.host->DjFx(Fx("hpf", true, 0.1)));
  const std::vector<wire::Object> later = joinsWith("127.0.0.143", "ph-d");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(wire::Encode(*wire::OptObject(&later[0], "fx")), R"({"hpf":{"on":true,"v":0.1}})");
}

TEST(HostDjSet, ASeekEndsTheRunningRollAfterTheStateAndKeepsTheEffects) {
  Relay r;
  ASSERT_TRUE(r.f.host->DjFx(Fx("echo", true)));
  ASSERT_TRUE(r.f.host->DjFx(Fx("roll", true, 1, 0.25)));
  ASSERT_TRUE(r.f.host->DjFx(Fx("roll", true, 1, 2)));  // replaces the first
  DjFixture::LinesAfter(*r.other);
  r.f.host->DjSeek(5000);
  const int64_t seq = r.f.host->State().Seq;
  std::vector<std::string> lines;
  for (const wire::Object& o : DjFixture::LinesAfter(*r.other)) {
    const std::string type = wire::OptString(&o, "type", "");
    if (type != "state" && type != "djfx") continue;
    lines.push_back(wire::OptString(&o, "type", "") + " " + wire::OptString(&o, "fx", "") + " " +
                    std::to_string(wire::OptInt64(&o, "seq", -1)) + " " +
                    wire::OptString(&o, "div", "-") + " " + wire::OptString(&o, "on", "-"));
  }
  const std::string s = std::to_string(seq);
  EXPECT_THAT(lines, ElementsAre("state  " + s + " - -", "djfx roll " + s + " 2 false"));
  EXPECT_EQ(r.f.host->DjFxNow().count("echo"), 1u) << "the same song keeps its effects";

  // A roll turned off is no longer running: the next move ends nothing.
  ASSERT_TRUE(r.f.host->DjFx(Fx("roll", true, 1, 0.5)));
  ASSERT_TRUE(r.f.host->DjFx(Fx("roll", false)));
  const size_t before = r.f.events.Fxs().size();
  r.f.host->DjSeek(9000);
  EXPECT_EQ(r.f.events.Fxs().size(), before);
}

TEST(HostDjSet, EffectsNeedAMusicFileAndRollsAndRisersTheirLengths) {
  DjFixture f;
  EXPECT_FALSE(f.host->DjFx(Fx("lpf", true))) << "nothing plays";
  f.host->DjLoad("dQw4w9WgXcQ", "A video");
  EXPECT_FALSE(f.host->DjFx(Fx("lpf", true))) << "a video-site song";
  f.PlayFile("fileA");
  EXPECT_FALSE(f.host->DjFx(Fx("roll", true, 1, 3)));
  EXPECT_FALSE(f.host->DjFx(Fx("riser", true, 1, 2)));
  EXPECT_FALSE(f.host->DjFx(Fx("LPF", true)));
  EXPECT_TRUE(f.host->DjFx(Fx("riser", true, 1, 16)));
  EXPECT_TRUE(f.host->DjFx(Fx("roll", false, 0, 3)));
  EXPECT_EQ(f.events.Fxs().size(), 2u);
}

TEST(HostDjSet, NoFlushPublishesAfterTheStop) {
  Relay r;
  r.say(cmd("lpf", 0.1));
  r.say(cmd("lpf", 0.2));  // waits for its 100 ms
  r.f.host->djSetStop();
  r.f.Advance(500);
  ASSERT_EQ(r.f.events.Fxs().size(), 1u);
  EXPECT_EQ(r.f.events.Fxs()[0].V, 0.1);
}

}  // namespace host_djset_test
}  // namespace palimbrosa::party

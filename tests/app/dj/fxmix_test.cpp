// The DJ set's page messages ("djFx", "djMix", "djJump") and what comes back to the page: on a
// hosting App with a crate (mixing_fixture.h), and on a member App in the party of a host the
// test plays line by line, on clocks moved by hand.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/timing/timing.h"
#include "mixing_fixture.h"
#include "volume_fixture.h"
#include "wire/djfx.h"

namespace palimbrosa::app::djtest {
namespace fxmix_test {

using wire::Object;

constexpr const char* kBob = "pc-00000000000000bb";
constexpr const char* kFile = "file-one";

// A member PC in a party whose host the test plays; deck names who holds the deck.
struct MemberPc {
  explicit MemberPc(const std::string& deck) {
    alice.app->Start();
    alice.join(bob.port());
    EXPECT_TRUE(bob.welcome(deck));
    EXPECT_TRUE(eventually([&] { return alice.app->karSnap().role == 2; }));
  }
  ~MemberPc() {
    alice.app->leaveParty("the test is over");
    alice.app->Stop();
  }
  // The host's state line: a music file (else a video-site song) at posMs, anchored at anchorMs.
  void play(bool file, int64_t seq, int64_t posMs = 0, int64_t anchorMs = 5) {
    const wire::PlaybackState st =
        file ? wire::FileState("Song", kFile, 1000, "10.9.0.9", 1, true, posMs, anchorMs, seq)
             : wire::YtState("dQw4w9WgXcQ", "", true, posMs, anchorMs, seq);
    bob.write(st.ToJSON());
    EXPECT_TRUE(eventually([&] { return alice.app->karSnap().state.Seq == seq; })) << seq;
  }
  void say(const Object& m) { alice.app->HandleMessage(wire::Encode(m)); }
  int64_t hostNow() { return alice.app->timing().hostNowMs(); }
  std::vector<Object> page(const std::string& m) { return alice.page->named(m); }

  volumetest::ScriptedHost bob;
  testing::Peer alice{kAlice, "Alice"};
};

// The page's "djfxNo" after one "djFx".
std::optional<Object> refusal(testing::PageLog& page) {
  const std::vector<Object> no = page.named("djfxNo");
  if (no.empty()) return std::nullopt;
  return no.back();
}

TEST(DjFxPage, ARefusedEffectIsAnsweredWithWhy) {
  struct refusedCase {
    const char* name;
    bool host;      // this PC hosts, else a member without the deck
    bool file;      // a music file plays, else a video-site song
    Object fx;      // the page's "djFx" without "m"
    Object answer;  // the "djfxNo"
  };
  const std::vector<refusedCase> cases = {
      {"a transition is the mixes' own",
       true,
       true,
       {{"fx", "xfade"}, {"on", true}, {"v", 1}},
       {{"m", "djfxNo"}, {"fx", "xfade"}, {"why", "refused"}}},
      {"an unknown effect, its name cut to 16",
       true,
       true,
       {{"fx", "abcdefghijklmnopqrst"}, {"on", true}},
       {{"m", "djfxNo"}, {"fx", "abcdefghijklmnop"}, {"why", "refused"}}},
      {"a video-site song on the host",
       true,
       false,
       {{"fx", "lpf"}, {"on", true}, {"v", 0.5}},
       {{"m", "djfxNo"}, {"fx", "lpf"}, {"why", "file"}}},
      {"a video-site song, before the deck",
       false,
       false,
       {{"fx", "lpf"}, {"on", true}, {"v", 0.5}},
       {{"m", "djfxNo"}, {"fx", "lpf"}, {"why", "file"}}},
      {"a member without the deck",
       false,
       true,
       {{"fx", "lpf"}, {"on", true}, {"v", 0.5}},
       {{"m", "djfxNo"}, {"fx", "lpf"}, {"why", "dj"}}},
  };
  for (const refusedCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Object m = tc.fx;
    m["m"] = "djFx";
    if (tc.host) {
      MixingPc h("{}");
      if (tc.file) {
        const std::string a = h.add(300, "Song A");
        h.say({{"m", "djPlay"}, {"id", a}});
        ASSERT_TRUE(eventually([&] { return h.state().IsFile(); }));
      } else {
        h.host()->DjLoad("dQw4w9WgXcQ", "Playing");
        ASSERT_TRUE(eventually([&] { return h.state().HasMedia(); }));
      }
      h.say(m);
      EXPECT_EQ(refusal(*h.pc.page), tc.answer);
      EXPECT_EQ(h.pc.page->count("djfx"), 0u);
    } else {
      MemberPc p(kBob);
      p.play(tc.file, 7);
      p.say(m);
      EXPECT_EQ(refusal(*p.alice.page), tc.answer);
      EXPECT_FALSE(p.bob.next("cmd_djfx", 200));
    }
  }
}

TEST(DjFxPage, TheHostsOwnEffectComesBackAsMine) {
  MixingPc h("{}");
  const std::string a = h.add(300, "Song A");
  h.say({{"m", "djPlay"}, {"id", a}});
  ASSERT_TRUE(eventually([&] { return h.state().IsFile(); }));
  h.say({{"m", "djFx"}, {"fx", "lpf"}, {"on", true}, {"v", 0.5}});
  ASSERT_TRUE(eventually([&] { return h.pc.page->count("djfx") == 1; }));
  const Object fx = h.pc.page->named("djfx").back();
  EXPECT_TRUE(wire::OptBool(&fx, "mine", false));
  EXPECT_EQ(wire::OptString(&fx, "by", ""), kAlice);
  EXPECT_FALSE(wire::Has(&fx, "type"));
}

// A member holding the deck plays its effect at once, at the instant it takes hold.
TEST(DjFxPage, AMembersOwnEffectPlaysAtOnceAtItsInstant) {
  MemberPc p(kAlice);
  p.play(true, 7);
  const int64_t now = p.hostNow();
  struct instantCase {
    const char* name;
    Object fx;
    int64_t at;  // from now
  };
  const std::vector<instantCase> cases = {
      {"a roll on its beat", {{"fx", "roll"}, {"on", true}, {"div", 1}, {"at", now + 400}}, 400},
      {"a roll too soon", {{"fx", "roll"}, {"on", true}, {"div", 1}, {"at", now + 50}}, 150},
      {"an echo never keeps its own", {{"fx", "echo"}, {"on", true}, {"at", now + 400}}, 150},
  };
  for (const instantCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Object m = tc.fx;
    m["m"] = "djFx";
    p.say(m);
    const Object played = p.page("djfx").back();
    EXPECT_EQ(wire::OptInt64(&played, "at", 0), now + tc.at);
    EXPECT_TRUE(wire::OptBool(&played, "mine", false));
    EXPECT_EQ(wire::OptString(&played, "by", ""), kAlice);
    EXPECT_EQ(wire::OptInt64(&played, "seq", 0), 7);
    const std::optional<Object> sent = p.bob.next("cmd_djfx");
    ASSERT_TRUE(sent);
    EXPECT_EQ(wire::OptInt64(&*sent, "at", 0), now + tc.at);
  }

  // Its own effect back from the host is not played twice; another DJ's is.
  const size_t played = p.page("djfx").size();
  wire::DjFx echo;
  echo.Fx = "echo";
  echo.On = true;
  echo.At = now + 150;
  echo.By = kAlice;
  echo.Seq = 7;
  p.bob.write(echo.ToJSON("djfx"));
  echo.By = "ph-000000000000cc";
  p.bob.write(echo.ToJSON("djfx"));
  ASSERT_TRUE(eventually([&] { return p.page("djfx").size() == played + 1; }));
  const Object other = p.page("djfx").back();
  EXPECT_EQ(wire::OptString(&other, "by", ""), "ph-000000000000cc");
  EXPECT_FALSE(wire::OptBool(&other, "mine", true));
}

// A newcomer's snapshot of the kept effects: a length and a tempo only where one is given.
TEST(DjFxPage, ANewcomersSnapshotCarriesOnlyTheLengthsAndTemposGiven) {
  MemberPc p(kBob);
  p.play(true, 7);
  p.bob.write(wire::DjFxAllJSON(
      7, {{"lpf", wire::DjFxVal{0.5, true, 0, 0}}, {"echo", wire::DjFxVal{0.25, true, 0.5, 120}}}));
  ASSERT_TRUE(eventually([&] { return !p.page("djfxAll").empty(); }));
  EXPECT_EQ(wire::Encode(p.page("djfxAll").back()),
            R"({"fx":{"echo":{"bpm":120,"div":0.5,"on":true,"v":0.25},"lpf":{"on":true,"v":0.5}},)"
            R"("m":"djfxAll","seq":7})");
}

// A host that does not pass a member's effects on is found out once, and forgiven once.
TEST(DjFxProbe, AHostThatNeverEchoesMakesTheEffectsLocalUntilOneComesBack) {
  MemberPc p(kAlice);
  p.play(true, 7);
  const std::string local =
      "🎛 the DJ's effects did not come back from this party's host in 1500 ms — it does not "
      "pass them on (an Android host, or a PC before 6.61.3): they play on this PC only";
  // An equaliser move is no probe.
  p.say({{"m", "djFx"}, {"fx", "eqlo"}, {"on", true}, {"v", 0.3}});
  p.alice.after(3000);
  EXPECT_EQ(p.alice.page->count("djfxLocal"), 0u);

  p.say({{"m", "djFx"}, {"fx", "lpf"}, {"on", true}, {"v", 0.5}});
  p.alice.after(1499);
  EXPECT_EQ(p.alice.page->count("djfxLocal"), 0u);
  p.alice.after(1);
  EXPECT_EQ(p.page("djfxLocal"), (std::vector<Object>{{{"m", "djfxLocal"}, {"local", true}}}));
  EXPECT_EQ(p.alice.notesStarting("PARTY", local).size(), 1u);
  p.say({{"m", "djFx"}, {"fx", "hpf"}, {"on", true}, {"v", 0.5}});
  p.alice.after(3000);
  EXPECT_EQ(p.alice.page->count("djfxLocal"), 1u);

  wire::DjFx back;
  back.Fx = "hpf";
  back.On = true;
  back.V = 0.5;
  back.At = p.hostNow();
  back.By = kAlice;
  p.bob.write(back.ToJSON("djfx"));
  ASSERT_TRUE(eventually([&] { return p.alice.page->count("djfxLocal") == 2; }));
  EXPECT_EQ(p.page("djfxLocal").back(), (Object{{"m", "djfxLocal"}, {"local", false}}));
  EXPECT_TRUE(
      p.alice.notesStarting("PARTY", local).size() == 1 &&
      p.alice.notes("PARTY").back() ==
          "🎛 the DJ's effects came back from the host after all — the party hears them");
}

TEST(DjFxProbe, LeavingThePartyLiftsTheLocalMode) {
  MemberPc p(kAlice);
  p.play(true, 7);
  p.say({{"m", "djFx"}, {"fx", "lpf"}, {"on", true}, {"v", 0.5}});
  p.alice.after(1500);
  ASSERT_EQ(p.alice.page->count("djfxLocal"), 1u);
  p.alice.app->leaveParty("done");
  EXPECT_EQ(p.page("djfxLocal").back(), (Object{{"m", "djfxLocal"}, {"local", false}}));
}

// "djMix" on the host: refused with its reason, or armed with the transition it gets.
TEST(DjMixPage, IsArmedWithItsTransitionOrRefusedWithWhy) {
  struct mixCase {
    const char* name;
    std::string opts;  // the DJ options
    Object extra;      // the page's "djMix" beyond the songs' beats
    int64_t aBpm;
    bool karaoke;
    Object answer;      // the last "djMix" the page heard
    std::string human;  // the HUMAN line, "" for none
  };
  const std::vector<mixCase> cases = {
      {"armed with the options' transition",
       "{}",
       {},
       40,
       false,
       {{"m", "djMix"}, {"armed", true}, {"auto", false}, {"style", "fade"}, {"beats", 8}},
       "🎛 mix next on the beat: the cut in 4500 ms, the next song's first beat 1500 ms later "
       "— "
       "fade over 8 beats"},
      {"the options' own transition",
       R"({"xstyle":"bass","xbeats":16})",
       {},
       40,
       false,
       {{"m", "djMix"}, {"armed", true}, {"auto", false}, {"style", "bass"}, {"beats", 16}},
       "🎛 mix next on the beat: the cut in 4500 ms, the next song's first beat 1500 ms later "
       "— "
       "bass over 16 beats"},
      {"a length no transition has",
       "{}",
       {{"style", "echo"}, {"beats", 12}},
       40,
       false,
       {{"m", "djMix"}, {"armed", true}, {"auto", false}, {"style", ""}, {"beats", 0}},
       "🎛 mix next on the beat: the cut in 4500 ms, the next song's first beat 1500 ms later "
       "— "
       "a plain cut"},
      {"karaoke has the floor",
       "{}",
       {},
       40,
       true,
       {{"m", "djMix"}, {"armed", false}, {"why", "floor"}, {"floor", "karaoke"}},
       "🎛 mix next refused: karaoke has the floor"},
      {"the next song's copies are on their way",
       "{}",
       {},
       120,
       false,
       {{"m", "djMix"}, {"armed", false}, {"why", "wait"}},
       ""},
  };
  for (const mixCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    MixingPc h(tc.opts);
    const std::string a = h.add(300, "Song A"), b = h.add(400, "Song B");
    h.say({{"m", "djPlay"}, {"id", a}});
    h.say({{"m", "djQueue"}, {"id", b}});
    const wire::QueueItem qb = h.queued(b);
    const wire::PlaybackState st = h.playAt(a, 60000);
    if (tc.karaoke) {
      h.say({{"m", "karaokeCmd"}, {"cmd", Object{{"on", true}}}});
      ASSERT_TRUE(eventually([&] { return h.host()->MixFloorWhy() == "karaoke"; }));
    }
    const size_t humans = h.pc.notes("HUMAN").size();
    Object m = tc.extra;
    m["m"] = "djMix";
    m["aFirst"] = 0;
    m["aBpm"] = tc.aBpm;
    m["aDur"] = 200000;
    m["bFirst"] = 0;
    m["bBpm"] = 120;
    h.say(m);
    ASSERT_FALSE(h.pc.page->named("djMix").empty());
    Object got = h.pc.page->named("djMix").back();
    if (wire::OptBool(&got, "armed", false)) {
      // At 40 BPM the next bar after 60 s is at 66 s, its state published a beat before.
      EXPECT_EQ(wire::OptInt64(&got, "barAt", 0), st.AnchorMs + 6000);
      EXPECT_EQ(wire::OptInt64(&got, "pubAt", 0), st.AnchorMs + 4500);
      got.erase("barAt");
      got.erase("pubAt");
    }
    if (wire::OptString(&got, "why", "") == "wait") {
      EXPECT_GT(wire::OptInt64(&got, "inMs", 0), 0);
      EXPECT_EQ(wire::OptString(&got, "qid", ""), qb.Qid);
      got.erase("inMs");
      got.erase("qid");
    }
    EXPECT_EQ(got, tc.answer);
    const std::vector<std::string> said = h.pc.notes("HUMAN");
    std::vector<std::string> fresh(said.begin() + static_cast<long>(humans), said.end());
    std::erase_if(fresh, [](const std::string& l) { return l.rfind("🎛", 0) != 0; });
    EXPECT_EQ(fresh,
              tc.human.empty() ? std::vector<std::string>{} : std::vector<std::string>{tc.human});
  }
}

TEST(DjMixPage, OnlyTheHostMixes) {
  MemberPc p(kAlice);
  p.play(true, 7);
  p.say({{"m", "djMix"}, {"aFirst", 0}, {"aBpm", 120}, {"aDur", 200000}});
  EXPECT_EQ(p.page("djMix"),
            (std::vector<Object>{{{"m", "djMix"}, {"armed", false}, {"why", "host"}}}));
}

// A member holding the deck jumps by whole beats from where the party will be when its seek
// takes hold: half the last round trip to the host and the host's 900 ms lead ahead.
TEST(DjJumpPage, AMembersJumpSeeksFromWhereThePartyWillBe) {
  MemberPc p(kAlice);
  // One pong that makes the round trip 80 ms (and a little more, as the line takes it).
  const std::optional<Object> ping = p.bob.next("ping");
  ASSERT_TRUE(ping);
  const int64_t t0 = wire::OptInt64(&*ping, "t0", 0);
  p.bob.write({{"type", "pong"}, {"t0", t0 - 80}, {"th", t0}});
  std::shared_ptr<party::Client> c = p.alice.app->clientNow();
  ASSERT_TRUE(c);
  ASSERT_TRUE(eventually([&] { return c->Clock().LastRttMs() >= 80; }));
  // The line's own time adds to the 80 ms: on a busy machine that can be tens of milliseconds.
  const int64_t rtt = c->Clock().LastRttMs();
  ASSERT_LT(rtt, 1000);
  const int64_t half = rtt / 2;
  const int64_t now = p.hostNow();
  p.play(true, 7, 10000, now - 1000);
  // Where the party will be: 10 s, 1 s since the anchor, half the round trip, 900 ms of lead.
  const int64_t pos = 10000 + 1000 + half + 900;

  struct jumpCase {
    int64_t beats;
    std::optional<int64_t> target;  // none: nothing is sent
    int64_t moved;
  };
  const std::vector<jumpCase> cases = {
      {0, std::nullopt, 0},
      {65, std::nullopt, 0},
      {-64, pos - 23 * 500, -23},  // back to the first beat at most
      {4, pos + 4 * 500, 4},
  };
  for (const jumpCase& tc : cases) {
    SCOPED_TRACE(tc.beats);
    p.say({{"m", "djJump"}, {"beats", tc.beats}, {"first", 0}, {"per", 500}, {"dur", 200000}});
    if (!tc.target) continue;
    // The cases without a seek send nothing: the next seek is the next case's.
    const std::optional<Object> seek = p.bob.next("cmd_seek");
    ASSERT_TRUE(seek);
    EXPECT_EQ(wire::OptInt64(&*seek, "posMs", 0), *tc.target);
    EXPECT_EQ(p.alice.notes("HUMAN").back(),
              fmt::format("🎛 beat jump {:+d}: the party to {} ms ({:+d} beats, on this PC's "
                          "reading of the host's clock)",
                          tc.beats, *tc.target, tc.moved));
  }
}

}  // namespace fxmix_test
}  // namespace palimbrosa::app::djtest

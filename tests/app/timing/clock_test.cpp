// The party clock on this PC and the intake of playback states: which states start a new song,
// what the relock window and the ear hold keep, the timeline reading's defaults, the clock's
// readiness by role, the clock notes, and the road of a state on a host and on a member whose
// host holds back its clock answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>

#include "app/timing/timing.h"
#include "peer.h"
#include "restore.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace clock_test {

using ::testing::ElementsAre;
using testing::eventually;

constexpr const char* kSong = "dQw4w9WgXcQ";
constexpr const char* kOtherSong = "9bZkp7q19f0";

wire::PlaybackState song(const char* vid, bool playing, int64_t pos, int64_t seq,
                         int64_t anchor = 0) {
  return wire::YtState(vid, "Song", playing, pos, anchor, seq);
}

wire::PlaybackState file(const char* vid, const char* fileId, int64_t seq) {
  wire::PlaybackState s = song(vid, true, 0, seq);
  s.FileId = fileId;
  return s;
}

struct Clocked : testing::Peer {
  Clocked() : Peer("pc-00000000000000aa", "Alice") {}
  clockTiming timing() {
    clockTiming copy;
    app->timing().withTiming([&](clockRun& c) { copy = c; });
    return copy;
  }
  std::string lastSync() {
    std::vector<std::string> n = notes("SYNC");
    return n.empty() ? "" : n.back();
  }
};

TEST(StateIntake, NewSongOrOnlyANoteAndWhatTheWindowAndTheEarHoldKeep) {
  struct Case {
    const char* what;
    wire::PlaybackState before, next;
    bool fresh;
    std::string note;  // the last SYNC line
  };
  const Case cases[] = {
      {"a seek", song(kSong, true, 0, 1), song(kSong, true, 5000, 2), false,
       "state: playing=true pos=5000 seq=2"},
      {"a pause", song(kSong, true, 0, 1), song(kSong, false, 7000, 2), false,
       "state: playing=false pos=7000 seq=2"},
      {"a resume", song(kSong, false, 7000, 1), song(kSong, true, 7000, 2), false,
       "state: playing=true pos=7000 seq=2"},
      {"the same state again", song(kSong, true, 0, 1), song(kSong, true, 0, 1), false, ""},
      {"the same song from 0 with a new Seq", song(kSong, true, 3000, 1), song(kSong, true, 0, 2),
       true, "new song: Song (lead "},
      {"paused at 0 with a new Seq", song(kSong, true, 3000, 1), song(kSong, false, 0, 2), false,
       "state: playing=false pos=0 seq=2"},
      {"another song", song(kSong, true, 0, 1), song(kOtherSong, true, 0, 2), true,
       "new song: Song (lead "},
      {"same VideoId, other FileId", file(kSong, "f1", 1), file(kSong, "f2", 1), true,
       "new song: Song (lead "},
      {"no song after a song", song(kSong, true, 0, 1), wire::EmptyState(), false,
       "state: playing=false pos=0 seq=0"},
      {"a song after none", wire::EmptyState(), song(kSong, false, 9000, 0), true,
       "new song: Song (lead "},
  };
  for (const Case& c : cases) {
    Clocked f;
    ASSERT_GT(f.host(false), 0);
    f.app->timing().applyIncoming(c.before);
    const clockTiming was = f.timing();
    f.app->timing().withTiming([](clockRun& t) {
      t.earHoldUntil = 111;
      t.earTrustUntil = 222;
    });
    const int before = static_cast<int>(f.notes("SYNC").size());
    f.clock.Advance(1000);
    f.app->timing().applyIncoming(c.next);
    const clockTiming now = f.timing();
    const std::vector<std::string> sync = f.notes("SYNC");
    if (c.note.empty()) {
      EXPECT_EQ(static_cast<int>(sync.size()), before) << c.what;
    } else {
      EXPECT_EQ(f.lastSync().substr(0, c.note.size()), c.note) << c.what;
    }
    if (c.fresh) {
      EXPECT_EQ(now.relockFrom, f.clock.NowMs()) << c.what;
      EXPECT_EQ(now.earHoldUntil, 0) << c.what;
      EXPECT_TRUE(now.relockOpen && now.relockWhy == "new song") << c.what;
    } else {
      EXPECT_EQ(now.relockFrom, was.relockFrom) << c.what;
      EXPECT_EQ(now.earHoldUntil, 111) << c.what;
    }
  }
}

TEST(StateIntake, TheLeadOpensTheWindowOnlyWhenBelievable) {
  struct Case {
    int64_t lead;
    int64_t musicIn;  // relockMusicAt - now
  };
  for (Case c : {Case{1500, 1500}, Case{30000, 30000}, Case{30001, 0}, Case{-200, 0}}) {
    Clocked f;
    ASSERT_GT(f.host(false), 0);
    const int64_t t = f.clock.NowMs();
    f.app->timing().applyIncoming(song(kSong, true, 0, 1, t + c.lead));
    EXPECT_EQ(f.lastSync(), "new song: Song (lead " + std::to_string(c.lead) + " ms)");
    const clockTiming w = f.timing();
    EXPECT_EQ(w.relockMusicAt - t, c.musicIn) << c.lead;
    EXPECT_EQ(w.relockUntil - w.relockMusicAt, 12000) << c.lead;
    EXPECT_FALSE(w.relockLeadUnknown);
    EXPECT_EQ(w.relockLeadSeq, 1);
  }
}

// The names of the page's messages in the order they went out, and the hooks in the same line.
struct Order : Sender {
  void Send(const std::string& json) override {
    auto m = wire::Decode(json);
    if (m.ok()) add("page:" + wire::OptString(&*m, "m", ""));
  }
  void add(std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST(StateIntake, TheClockGoesToThePageBeforeTheStateAndTheHooksRunInTheirOrder) {
  auto order = std::make_shared<Order>();
  testing::Restore hook(seamHookSeen, [order](std::string_view h) { order->add(std::string(h)); });
  {
    Clocked f;
    f.app->Start();
    ASSERT_GT(f.host(false), 0);
    f.app->Attach(order, nullptr);
    f.app->timing().applyIncoming(song(kSong, true, 0, 1, f.clock.NowMs() + 900));
    ASSERT_TRUE(testing::drained(*f.app));
    std::vector<std::string> got = order->taken();
    // The page's other traffic (logs, the party view) is not this road's.
    std::erase_if(got, [](const std::string& s) {
      return s.rfind("page:", 0) == 0 && s != "page:clock" && s != "page:state";
    });
    // The DJ's hook runs on this task; the other three later on the work queue, in their order.
    auto dj = std::find(got.begin(), got.end(), "djOnState");
    ASSERT_NE(dj, got.end());
    EXPECT_GT(dj - got.begin(), 4);
    got.erase(dj);
    EXPECT_THAT(got, ElementsAre("liveOnNewTrack", "games", "anchorStateIn", "page:clock",
                                 "page:state", "stageOnState", "karOnPlayback", "radioOnPlayback"));
    // A seek of the same song skips the new song's hooks only.
    f.app->timing().applyIncoming(song(kSong, true, 4000, 2, f.clock.NowMs() + 900));
    ASSERT_TRUE(testing::drained(*f.app));
    got = order->taken();
    std::erase_if(got, [](const std::string& s) { return s.rfind("page:", 0) == 0; });
    EXPECT_THAT(got,
                ::testing::UnorderedElementsAre("anchorStateIn", "stageOnState", "karOnPlayback",
                                                "radioOnPlayback", "djOnState"));
    EXPECT_EQ(got.front(), "anchorStateIn");
  }
}

TEST(StateIntake, AHostsOwnSongComesWithItsStartLead) {
  Clocked f;
  // The host keeps its own time on the monotonic clock; this PC reads the same one here.
  f.app->setClock(nullptr);
  ASSERT_GT(f.host(false), 0);
  f.app->loadYt(kSong, "Title");
  ASSERT_TRUE(eventually([&] { return f.linesWith("new song: Title (lead ") == 1; }));
  const std::vector<std::string> sync = f.notes("SYNC");
  const auto line = std::find_if(sync.begin(), sync.end(), [](const std::string& l) {
    return l.rfind("new song: Title (lead ", 0) == 0;
  });
  ASSERT_NE(line, sync.end());
  const int64_t lead = std::stoll(line->substr(std::string("new song: Title (lead ").size()));
  // A host's first song starts its whole start lead ahead, less the moment the road took.
  EXPECT_LE(lead, 4500);
  EXPECT_GT(lead, 4000);
  const clockTiming w = f.timing();
  EXPECT_TRUE(w.relockOpen);
  EXPECT_FALSE(w.relockLeadUnknown);
  EXPECT_EQ(w.relockUntil - w.relockMusicAt, 12000);
  EXPECT_EQ(f.page->named("state").back().at("state").object().at("videoId").text(), kSong);
}

TEST(StateIntake, TheTimelineReadingTakesItsDefaults) {
  struct Case {
    const char* json;
    int64_t t0, spread, trim, lead;
  };
  const Case cases[] = {
      {R"({"m":"timeline","t0":5000,"spread":12,"trim":-30,"lead":800})", 5000, 12, -30, 800},
      {R"({"m":"timeline","t0":5000,"spread":12,"lead":801})", 5000, 12, 0, 0},
      {R"({"m":"timeline","t0":5000,"lead":-5})", 5000, 1073741824, 0, 0},
      {R"({"m":"timeline","t0":-1,"spread":"x","trim":null})", kNoMs, 1073741824, 0, 0},
      {R"({"m":"timeline","t0":-9007199254740991})", kNoMs, 1073741824, 0, 0},
      {R"({"m":"timeline","t0":"abc","lead":true})", kNoMs, 1073741824, 0, 0},
      // Beyond what the page's numbers hold, or beyond any song: the value's default.
      {R"({"m":"timeline","t0":9223372036854775807,"spread":4611686018427387904,)"
       R"("trim":-4611686018427387904})",
       kNoMs, 1073741824, 0, 0},
      {R"({"m":"timeline","t0":9007199254740991,"spread":1073741825,"trim":86400001})", kNoMs,
       1073741824, 0, 0},
      {R"({"m":"timeline","t0":9007199254740990,"spread":0,"trim":-86400000})",
       9007199254740990, 0, -86400000, 0},
  };
  for (const Case& c : cases) {
    Clocked f;
    f.clock.Advance(77);
    f.app->HandleMessage(c.json);
    const clockTiming t = f.timing();
    EXPECT_EQ(t.uiT0, c.t0) << c.json;
    EXPECT_EQ(t.uiSpread, c.spread) << c.json;
    EXPECT_EQ(t.uiTrim, c.trim) << c.json;
    EXPECT_EQ(t.uiLead, c.lead) << c.json;
    EXPECT_EQ(t.uiT0At, f.clock.NowMs()) << c.json;
  }
}

TEST(PartyClock, ByRoleAndTheProbesAnswer) {
  Clocked f;
  EXPECT_FALSE(f.app->clockReady());
  EXPECT_EQ(f.app->hostOffset(), 0);
  ASSERT_GT(f.host(false), 0);
  EXPECT_TRUE(f.app->clockReady());
  EXPECT_EQ(f.app->hostOffset(), 0);
  EXPECT_EQ(f.app->clockQuality(), 0);
  EXPECT_EQ(f.app->timing().hostNowMs(), f.clock.NowMs());

  f.app->HandleMessage(R"({"m":"clockProbe","p":12.25,"v":3})");
  f.app->HandleMessage(R"({"m":"clockProbe","v":0})");
  const std::vector<wire::Object> got = f.page->named("clock");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(wire::OptFloat(&got[0], "p", -1), 12.25);
  EXPECT_EQ(wire::OptInt(&got[0], "v", 0), 3);
  EXPECT_EQ(wire::OptInt64(&got[0], "g", 0), f.clock.NowMs());
  EXPECT_TRUE(wire::OptBool(&got[0], "ready", false));
  EXPECT_EQ(wire::OptFloat(&got[1], "p", -1), 0);
  EXPECT_EQ(got[1].count("v"), 0u);

  f.app->leaveParty("done");
  EXPECT_FALSE(f.app->clockReady());
}

// A clock estimate with three readings of the given offset.
std::shared_ptr<clock::Sync> readySync(int64_t offset) {
  auto s = std::make_shared<clock::Sync>();
  for (int i = 0; i < 3; i++)
    s->AddSample(1000 + i * 100, 1000 + i * 100 + offset + 2, 1000 + i * 100 + 4);
  return s;
}

TEST(PartyClock, MovesOfFifteenMsAreNotedAtMostEveryThirtySeconds) {
  Clocked f;
  std::shared_ptr<clock::Sync> s = readySync(100);
  f.app->timing().clockSay(s, 100);
  EXPECT_THAT(f.lastSync(), ::testing::StartsWith("⏱ the party clock is ready: best round trip "));
  EXPECT_THAT(f.lastSync(), ::testing::EndsWith("(3 readings)"));
  const size_t ready = f.notes("SYNC").size();
  f.after(31000);
  f.app->timing().clockSay(s, 114);
  f.app->timing().clockSay(s, 86);
  EXPECT_EQ(f.notes("SYNC").size(), ready);
  f.app->timing().clockSay(s, 115);
  EXPECT_THAT(f.lastSync(), ::testing::StartsWith("⏱ the party clock moved +15 ms (best round"));
  f.after(29999);
  f.app->timing().clockSay(s, 60);
  EXPECT_EQ(f.notes("SYNC").size(), ready + 1);
  f.after(1);
  f.app->timing().clockSay(s, 60);
  EXPECT_THAT(f.lastSync(), ::testing::StartsWith("⏱ the party clock moved -55 ms"));

  // The next connection's estimate to the same host says how far the clock read apart.
  f.app->timing().clockSay(readySync(80), 80);
  EXPECT_THAT(f.lastSync(), ::testing::EndsWith("(3 readings); it reads +20 ms from the last "
                                                "connection's"));
}

// Answers the member's pings as the host at offset from the member's clock, until n samples went
// back. Pings that waited unanswered are passed over: their round trip says nothing now.
void answerPings(volumetest::ScriptedHost& host, int64_t offset, int n) {
  for (int sent = 0; sent < n;) {
    std::optional<wire::Object> ping = host.next("ping");
    ASSERT_TRUE(ping) << "the member stopped pinging";
    const int64_t t0 = wire::OptInt64(&*ping, "t0", 0);
    if (mono::NowMs() - t0 > 50) continue;
    host.write({{"type", "pong"}, {"t0", t0}, {"th", t0 + offset}});
    sent++;
  }
}

// The ms of a note that matches the pattern's one group, or -1 when no note matches.
int64_t noted(const Clocked& f, const std::string& pattern) {
  const std::regex re(pattern);
  for (const std::string& l : f.notes("SYNC")) {
    std::smatch m;
    if (std::regex_search(l, m, re)) return std::stoll(m[1]);
  }
  return -1;
}

TEST(PartyClock, AMemberPlacesTheSongOnceItsHostsClockAnswers) {
  volumetest::ScriptedHost host;
  Clocked f;
  constexpr int64_t kOff = 5000000;
  f.join(host.port());
  ASSERT_TRUE(host.welcome("pc-00000000000000bb"));
  // The song's music is due 6 s after the join on the host's clock; the host's clock is silent.
  host.write(song(kSong, true, 0, 4, f.clock.NowMs() + kOff + 6000).ToJSON());
  ASSERT_TRUE(eventually([&] {
    return f.linesWith("new song: Song (lead unknown: the party clock is not ready)") == 1;
  }));
  ASSERT_TRUE(host.next("ping"));
  EXPECT_FALSE(f.app->clockReady());
  EXPECT_TRUE(f.timing().relockLeadUnknown);
  EXPECT_EQ(f.timing().relockMusicAt, f.clock.NowMs());

  f.clock.Advance(1000);
  answerPings(host, kOff, 3);
  ASSERT_TRUE(eventually([&] {
    return noted(f, "the song's music is due in (\\d+) ms — its relock window waits for it") >= 0;
  }));
  EXPECT_EQ(f.linesWith("⏱ the party clock is ready: best round trip"), 1);
  EXPECT_EQ(f.linesWith("(3 readings)"), 1);
  const int64_t due = noted(f, "due in (\\d+) ms");
  // 5 s left of the 6 s, give or take the half round trip the estimate takes off.
  EXPECT_NEAR(due, 5000, 10);
  EXPECT_EQ(f.timing().relockMusicAt, f.clock.NowMs() + due);
  EXPECT_FALSE(f.timing().relockLeadUnknown);

  // Again to the same host, now with the song playing for a minute and the clock read 30 ms on.
  f.app->leaveParty("again");
  f.join(host.port());
  ASSERT_TRUE(host.welcome("pc-00000000000000bb"));
  host.write(song(kSong, true, 60000, 5, f.clock.NowMs() + kOff - 60000).ToJSON());
  ASSERT_TRUE(eventually([&] { return f.linesWith("(lead unknown") == 2; }));
  answerPings(host, kOff + 30, 3);
  ASSERT_TRUE(eventually([&] { return f.linesWith("(it was playing already)") == 1; }));
  // Each estimate takes off half its best round trip over the real loopback, which a busy
  // machine stretches to 10-30 ms: the two connections' estimates differ by up to half of that.
  EXPECT_NEAR(noted(f, "; it reads \\+(\\d+) ms from the last connection's"), 30, 15);
  const int64_t lead = noted(f,
                             "the song's lead was (-\\d+) ms \\(it was playing already\\) — "
                             "its relock window stays from the join");
  EXPECT_LE(lead, -59900);
  EXPECT_EQ(f.timing().relockMusicAt, f.timing().relockFrom);
}

}  // namespace clock_test
}  // namespace palimbrosa::app

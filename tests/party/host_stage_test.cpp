// Stage calls on the host: a host on loopback on a clock moved by hand, with Bob (whose hello
// said "kl") and Cat (whose did not). Each case looks at the "kstage" lines the phones read, the
// host's SYNC lines and the state the song is left in; every figure is exact.
#include <gtest/gtest.h>

#include <functional>

#include "host_play_fixture.h"
#include "party/host.h"
#include "wire/codec.h"
#include "wire/sites.h"
#include "wire/songid.h"

namespace palimbrosa::party::hosttest {
namespace host_stage_test {

// The id under which Stage::heard reports a song as playing.
constexpr const char* kHostId = "pc-00000000000000aa";
constexpr const char* kSong = "thesong0001";
constexpr const char* kVer = "karversion1";
// Three minutes. The rows of the way back measure against it: a return inside the last 10 s, from
// 170 s on, counts as the end of the song.
constexpr int64_t kLen = 180'000;

// A "kstage" line as the phones must read it; say 0 and sw false leave their keys out.
wire::Object callLine(const char* k, int64_t sq, const std::string& id, const std::string& n,
                      int64_t end, int64_t say, bool sw) {
  wire::Object o{{"type", "kstage"}, {"k", k}, {"sq", sq}, {"id", id}, {"n", n}, {"end", end}};
  if (say > 0) o["say"] = say;
  if (sw) o["sw"] = 1;
  return o;
}

struct Stage {
  Stage() {
    bob = f.Join("127.0.0.2", "ph-bob", {{"name", "Bob"}, {"kl", 1}});
    cat = f.Join("127.0.0.3", "ph-cat", {{"name", "Cat"}});
    f.host->SetStageAware(true);
    // The length is given for kSong alone, and it is where the 180 s in the host's lines comes
    // from.
    f.events.SetDuration(kSong, kLen);
  }
  Host& h() { return *f.host; }
  int64_t t() { return f.clock.NowMs(); }
  // Takes only commands that the host accepts: an answer other than the empty string fails the
  // case.
  void cmd(const std::string& json) {
    base::Result<wire::Object> o = wire::Decode(json);
    ASSERT_TRUE(o.ok()) << json;
    EXPECT_EQ(h().KaraokeCommandWhy(&*o), "");
  }
  // The phone asks first and the helper waits until that is handled, so the approval finds an ask
  // to take. No separate "on" is needed: in the rows the approval alone brings the stage call.
  void approve(Peer& p, const std::string& id) {
    ASSERT_TRUE(PlayFixture::Handled(p, wire::Object{{"type", "sing_request"}, {"kw", 2}}));
    cmd(R"({"approve":")" + id + R"("})");
  }
  // The lines of that type the peer was sent so far: the pong to a ping closes them.
  static std::vector<wire::Object> lines(Peer& p, std::string_view type) {
    std::vector<wire::Object> got;
    // A closed phone can answer no ping, so it is given an empty list at once.
    if (!p.ok()) return got;
    p.Say(R"({"type":"ping","t0":1})");
    while (std::optional<std::string> line = p.Next()) {
      base::Result<wire::Object> o = wire::Decode(*line);
      if (!o.ok()) continue;
      const std::string is = wire::OptString(&*o, "type", "");
      // The pong comes after the lines the host sent before it, so stopping here needs no waiting
      // for silence.
      if (is == "pong") break;
      if (is == type) got.push_back(*o);
    }
    return got;
  }
  // The "kstage" lines, encoded.
  static std::vector<std::string> calls(Peer& p) {
    // Encoded again so that a failed comparison shows the whole line and so that an extra or
    // missing key counts as a difference.
    std::vector<std::string> got;
    for (const wire::Object& o : lines(p, "kstage"))
      got.push_back(wire::Encode(o));
    return got;
  }
  // The same lines must reach every phone still in the party.
  std::vector<std::string> read() {
    std::vector<std::string> got = calls(*bob);
    // One row closes Cat on purpose. Bob's lines then stand alone.
    if (cat->ok()) {
      EXPECT_EQ(calls(*cat), got);
    }
    return got;
  }
  // The song plays with no version known yet, and Bob takes the stage over it.
  void bobOverTheSong() {
    h().DjLoad(kSong, "The Song");
    approve(*bob, "ph-bob");
  }
  // Moves the clock in steps of 500 ms, so that every watch runs when it is due.
  void run(int64_t ms) {
    for (; ms > 0; ms -= 500)
      f.Advance(std::min<int64_t>(500, ms));
  }
  // The devices report the state's video playing.
  void heard() { h().notePos(kHostId, t(), h().State().Seq, 5); }
  // Takes a piece of a line, so a case can name just the part that carries its figures.
  size_t syncCount(std::string_view piece) { return f.events.Count(f.events.syncLines, piece); }

  HostFixtureOf<NotingListener> f{nullptr, 1'000'000};
  std::unique_ptr<Peer> bob;
  std::unique_ptr<Peer> cat;
};

// before may be empty. What it sends is read away, and want gets the time just before act, so its
// figures count from the act itself.
struct InRow {
  const char* what;
  std::function<void(Stage&)> before;
  std::function<void(Stage&)> act;
  std::function<wire::Object(int64_t t)> want;
  bool watch;  // the countdown is carried on later while the version is looked up
};

std::vector<InRow> inRows() {
  // Built from the first known audio host, so the row uses an id the host itself recognises as an
  // audio-site song.
  const std::string sc =
      wire::ScEncode("https://" + std::string(wire::sites::kAudioHosts[0]) + "/someone/a-song");
  return {
      {"karaoke on with nobody and nothing to switch", nullptr,
       [](Stage& s) { s.cmd(R"({"on":true})"); },
       [](int64_t t) { return callLine("in", 1, "", "", t + 5000, t + 1200, false); }, false},
      {"a singer whose hello had no kl has no spoken line", nullptr,
       [](Stage& s) { s.approve(*s.cat, "ph-cat"); },
       [](int64_t t) { return callLine("in", 1, "ph-cat", "Cat", t + 5000, 0, false); }, false},
      {"a song with no version known yet switches; a next lead of 4500 counts 5000",
       [](Stage& s) { s.h().DjLoad(kSong, "The Song"); },
       [](Stage& s) { s.approve(*s.bob, "ph-bob"); },
       [](int64_t t) { return callLine("in", 1, "ph-bob", "Bob", t + 5000, t + 1200, true); },
       true},
      {"a next lead of 8000 counts 6000",
       [](Stage& s) {
         // The countdown stretches only from 5000 to 6000 for this lead, not to the full 8000.
         HostProbe::SetNextLead(s.h(), 8000);
         s.h().DjLoad(kSong, "The Song");
       },
       [](Stage& s) { s.cmd(R"({"on":true})"); },
       [](int64_t t) { return callLine("in", 1, "", "", t + 6000, t + 1200, true); }, true},
      {"every device late-loading counts 6000",
       [](Stage& s) {
         s.cat->Close();
         // The closing reaches the host in its own time. The song must load only after Cat is
         // gone, or the countdown would still be reckoned with her among the devices.
         ASSERT_TRUE(Eventually([&] { return s.h().connCount() == 1; }));
         s.h().DjLoad(kSong, "The Song");
       },
       [](Stage& s) { s.cmd(R"({"on":true})"); },
       [](int64_t t) { return callLine("in", 1, "", "", t + 6000, t + 1200, true); }, true},
      {"a music file does not switch",
       [](Stage& s) { s.h().DjLoadFile("f-1", "A File", 1000, "192.168.1.10", 4000, true); },
       [](Stage& s) { s.cmd(R"({"on":true})"); },
       [](int64_t t) { return callLine("in", 1, "", "", t + 5000, t + 1200, false); }, false},
      {"an audio-site song does not switch", [sc](Stage& s) { s.h().DjLoad(sc, "Sc Song"); },
       [](Stage& s) { s.cmd(R"({"on":true})"); },
       [](int64_t t) { return callLine("in", 1, "", "", t + 5000, t + 1200, false); }, false},
      {"a song known to have no version does not switch",
       [](Stage& s) {
         // An empty version id records that the song has none. Set before the load, it leaves
         // nothing to look up, so there is no switch and no watch.
         s.h().SetKaraokeVersion(kSong, "", "");
         s.h().DjLoad(kSong, "The Song");
       },
       [](Stage& s) { s.cmd(R"({"on":true})"); },
       [](int64_t t) { return callLine("in", 1, "", "", t + 5000, t + 1200, false); }, false},
      {"a title that looks like karaoke does not switch",
       [](Stage& s) { s.h().DjLoad(kSong, "The Song (Karaoke Version)"); },
       [](Stage& s) { s.cmd(R"({"on":true})"); },
       [](int64_t t) { return callLine("in", 1, "", "", t + 5000, t + 1200, false); }, false},
      {"a version counting in: its anchor ends the countdown",
       [](Stage& s) {
         // The version is anchored 8000 ms after the load and 1000 pass before the approval, so
         // the countdown runs 7000, to that anchor, beyond the 6000 of the row above. It is call 2
         // because turning karaoke on made call 1.
         HostProbe::SetNextLead(s.h(), 8000);
         s.h().DjLoad(kSong, "The Song");
         s.cmd(R"({"on":true})");
         s.h().SetKaraokeVersion(kSong, kVer, "The Song (Karaoke)");  // starts at +8000
         s.f.Advance(1000);
       },
       [](Stage& s) { s.approve(*s.bob, "ph-bob"); },
       [](int64_t t) { return callLine("in", 2, "ph-bob", "Bob", t + 7000, t + 1200, true); },
       false},
      {"a new singer over a version past its anchor does not switch",
       [](Stage& s) {
         // Recorded before the load, so the load goes straight to the version. With a lead of
         // 4500, the 6000 ms put the clock 1500 past the anchor, and a version already playing
         // needs no switch.
         s.h().SetKaraokeVersion(kSong, kVer, "The Song (Karaoke)");
         s.cmd(R"({"on":true})");
         s.h().DjLoad(kSong, "The Song");
         s.f.Advance(6000);
       },
       [](Stage& s) { s.approve(*s.bob, "ph-bob"); },
       [](int64_t t) { return callLine("in", 2, "ph-bob", "Bob", t + 5000, t + 1200, false); },
       false},
  };
}

TEST(HostStage, AStageInGivesEveryPhoneItsCall) {
  for (const InRow& row : inRows()) {
    SCOPED_TRACE(row.what);
    Stage s;
    ASSERT_TRUE(s.bob && s.cat);
    if (row.before) row.before(s);
    // Clears the calls of the setup, so that the last line read below belongs to the act.
    s.read();
    const int64_t t = s.t();
    row.act(s);
    const std::vector<std::string> got = s.read();
    ASSERT_FALSE(got.empty());
    // Only the last line is compared, because an act may send more than one call.
    EXPECT_EQ(got.back(), wire::Encode(row.want(t)));
    // Twenty seconds are past every countdown in the table. More lines may come only when a lookup
    // is being waited for, which is what the row's watch says.
    s.run(20'000);
    EXPECT_EQ(!s.read().empty(), row.watch);
  }
}

TEST(HostStage, TheWatchCarriesAnUnansweredCountdownOnFor8sAtMost) {
  Stage s;
  ASSERT_TRUE(s.bob && s.cat);
  s.bobOverTheSong();
  s.read();
  const int64_t end = s.t() + 5000;
  // The watch acts 500 ms before the end of the countdown, so each round moves the clock to
  // exactly that instant.
  int64_t at = end - 500;
  // Each round adds 2000 to the end, reckoned from the first end and not from now. At end - 500
  // the new end is end + 2000, which is the 2500 ms from now in the host's line.
  for (int64_t carried : {2000, 4000, 6000, 8000}) {
    s.f.Advance(at - s.t());
    // Only the end moves. The call keeps its number and its spoken line at 1200 ms after the
    // start, so phones see the same call again.
    EXPECT_EQ(s.read(), std::vector<std::string>{wire::Encode(callLine(
                            "in", 1, "ph-bob", "Bob", end + carried, end - 5000 + 1200, true))})
        << carried;
    at = end + carried - 500;
  }
  EXPECT_EQ(s.syncCount("🎤 stage call #1: the karaoke version is still being looked up — the "
                        "countdown is carried on to 2500 ms from now (2000 ms past its first end)"),
            1);
  EXPECT_EQ(s.syncCount("(8000 ms past its first end)"), 1);
  // The clock stands at end + 5500, so this passes the last end of end + 8000 with room to spare.
  // The limit is reached and no further line may come.
  s.run(at - s.t() + 10'000);
  EXPECT_TRUE(s.read().empty());
}

TEST(HostStage, AVersionFoundLateCarriesTheCountdownToItsStart) {
  Stage s;
  ASSERT_TRUE(s.bob && s.cat);
  s.bobOverTheSong();
  s.read();
  const int64_t end = s.t() + 5000;
  // 5000 - 3800 leaves 1200 ms to go. A lead of 4500 from here ends 3300 after the countdown would
  // have.
  s.f.Advance(3800);
  s.h().SetKaraokeVersion(kSong, kVer, "The Song (Karaoke)");
  const wire::PlaybackState st = s.h().State();
  EXPECT_EQ(st.VideoId, kVer);
  EXPECT_EQ(st.KaraokeOf, kSong);
  EXPECT_EQ(st.AnchorMs, end + 3300);  // the lead of 4500 from 1200 ms before the end
  // The song under the countdown is kept playing until the version starts. A version found with no
  // switching call leaves this unset.
  EXPECT_TRUE(st.KeepPlaying);
  EXPECT_EQ(s.read(), std::vector<std::string>{wire::Encode(
                          callLine("in", 1, "ph-bob", "Bob", end + 3300, end - 3800, true))});
  EXPECT_EQ(s.syncCount("🎤 stage call #1: the karaoke version found 1200 ms before the "
                        "countdown's end starts 3300 ms after it — the first instant every device "
                        "can load it (lead 4500 ms); the countdown is carried on"),
            1);
  // The version took the countdown over: the watch has nothing more to do.
  s.run(20'000);
  EXPECT_TRUE(s.read().empty());
}

TEST(HostStage, AWatchArmedBeforeANewerCallOrTheStopDoesNothing) {
  {
    // Turning karaoke off outdates the call while its countdown is still waiting for a version.
    // The read afterwards clears what the off itself sent.
    Stage s;
    ASSERT_TRUE(s.bob && s.cat);
    s.bobOverTheSong();
    s.cmd(R"({"on":false})");
    s.read();
    s.run(20'000);
    EXPECT_TRUE(s.read().empty());
    EXPECT_EQ(s.syncCount("still being looked up"), 0);
  }
  {
    // Here the call is taken away with no command in between, so the watch must notice that no
    // call is left.
    Stage s;
    ASSERT_TRUE(s.bob && s.cat);
    s.bobOverTheSong();
    s.h().stageStop();
    EXPECT_EQ(s.h().stageNow(), nullptr);
    s.run(20'000);
    EXPECT_EQ(s.syncCount("still being looked up"), 0);
  }
}

TEST(HostStage, StageNowKeepsTheCallToItsEndAndAnEmptyOutClearsIt) {
  Stage s;
  ASSERT_TRUE(s.bob && s.cat);
  s.cmd(R"({"on":true})");
  // The end itself still belongs to the call: at exactly 5000 ms it is there, and one millisecond
  // later it is gone.
  s.f.Advance(5000);
  ASSERT_NE(s.h().stageNow(), nullptr);
  EXPECT_EQ(s.h().stageNow()->Seq, 1);
  s.f.Advance(1);
  EXPECT_EQ(s.h().stageNow(), nullptr);

  // The first call has run out. Off and on again start a fresh one for the second half of the
  // case.
  s.cmd(R"({"on":false})");
  s.cmd(R"({"on":true})");
  s.read();
  ASSERT_NE(s.h().stageNow(), nullptr);
  s.cmd(R"({"on":false})");  // nobody sang and nothing switches
  // The phones get no line for this off, yet the running call must be cleared all the same.
  EXPECT_TRUE(s.read().empty());
  EXPECT_EQ(s.h().stageNow(), nullptr);
}

// Bob sings over the song's version, which has played to posMs when the act comes; heard says
// whether the devices reported it playing.
void versionAt(Stage& s, int64_t posMs, bool heard) {
  s.h().SetKaraokeVersion(kSong, kVer, "The Song (Karaoke)");
  s.approve(*s.bob, "ph-bob");
  s.h().DjLoad(kSong, "The Song");
  const wire::PlaybackState st = s.h().State();
  ASSERT_EQ(st.VideoId, kVer);
  // Goes to the anchor first and then posMs further, so the position is exact whatever lead the
  // load took.
  s.f.Advance(st.AnchorMs - s.t() + posMs);
  if (heard) s.heard();
  s.read();
}

// calls must match every line read after the off, not just the last. after gets the same t, the
// instant of the off.
struct OutRow {
  const char* what;
  std::function<void(Stage&)> before;
  std::function<std::vector<wire::Object>(int64_t t)> calls;  // the "kstage" lines read
  const char* sync;  // the host's line of the way back, or ""
  std::function<void(Stage&, int64_t t)> after;
};

// Bob's turn ends with no switch: the plain countdown of 2500.
std::vector<wire::Object> plainOut(int64_t t) {
  return {callLine("out", 2, "ph-bob", "Bob", t + 2500, t + 1000, false)};
}

// The first two rows come to the same end by different routes. At 172 s the version already stands
// in the song's last 10 s. At 165 s it does not, but a switching return would start the song 5 s
// later, at 170 s, which is inside them.
std::vector<OutRow> outRows() {
  return {
      {"a heard version at 2:52 of a 3:00 song: the song is over and waits at 0:00",
       [](Stage& s) { versionAt(s, 172'000, true); }, [](int64_t t) { return plainOut(t); },
       "🎵 back to the song: 172 s of a 180 s song is its end — the song is over, the party moves "
       "on",
       [](Stage& s, int64_t t) {
         const wire::PlaybackState st = s.h().State();
         EXPECT_EQ(st.VideoId, kSong);
         EXPECT_EQ(st.KaraokeOf, "");
         EXPECT_FALSE(st.Playing);
         EXPECT_EQ(st.PosMs, 0);
         // Put back cold, its next play takes a song's lead, not a resume's.
         s.h().DjPlay();
         // From 0:00 the lead is 4500. A paused song put back in its middle takes 5000 in a later
         // row.
         EXPECT_EQ(s.h().State().AnchorMs, t + 4500);
         // No return to the song is announced, because the song was judged over.
         EXPECT_TRUE(s.f.events.Copy(s.f.events.backs).empty());
       }},
      {"at 2:45 the out call's anchor judges it over",
       [](Stage& s) { versionAt(s, 165'000, true); }, [](int64_t t) { return plainOut(t); },
       "🎵 back to the song: the version at 165 s of a 180 s song would bring it back inside its "
       "last 10 s — the song is over, the party moves on",
       [](Stage& s, int64_t) { EXPECT_FALSE(s.h().State().Playing); }},
      {"over with songs queued: the next one starts",
       [](Stage& s) {
         versionAt(s, 172'000, true);
         // Queued only once the version plays, so it is still waiting when the turn ends.
         s.h().QueueAdd("Ann", "ph-ann", wire::YtQueueItem("nextsong001", "Next"));
       },
       [](int64_t t) { return plainOut(t); }, "172 s of a 180 s song is its end",
       [](Stage& s, int64_t) {
         // With a song waiting, the end of the old one moves the queue on instead of leaving the
         // old song at 0:00.
         EXPECT_EQ(s.h().State().VideoId, "nextsong001");
         EXPECT_TRUE(s.h().State().Playing);
         EXPECT_TRUE(s.h().Queue().empty());
       }},
      {"a heard version at 1:15 comes back on the switching call, carried to the song's start",
       [](Stage& s) { versionAt(s, 75'000, true); },
       [](int64_t t) {
         // The countdown of 4000 is carried on to the song's start, the same call again.
         return std::vector<wire::Object>{
             callLine("out", 2, "ph-bob", "Bob", t + 4000, t + 1000, true),
             callLine("out", 2, "ph-bob", "Bob", t + 5000, t + 1000, true)};
       },
       "",
       [](Stage& s, int64_t t) {
         const wire::PlaybackState st = s.h().State();
         EXPECT_EQ(st.VideoId, kSong);
         EXPECT_TRUE(st.Playing);
         // The song comes back where the version would have been by then: 75 s at the off plus the
         // 5 s until the anchor gives 80 s.
         EXPECT_EQ(st.PosMs, 80'000);
         EXPECT_EQ(st.AnchorMs, t + 5000);
         EXPECT_TRUE(st.KeepPlaying);
         EXPECT_EQ(s.f.events.Copy(s.f.events.backs),
                   std::vector<std::string>{"thesong0001 80000 playing"});
       }},
      {"a heard version paused at 2:45 waits paused at 2:45",
       [](Stage& s) {
         versionAt(s, 165'000, true);
         // While paused the position does not run on, so 165 s stays outside the last 10 s. The
         // same place ended the song when it was playing.
         s.h().DjPause();
       },
       [](int64_t t) { return plainOut(t); }, "",
       [](Stage& s, int64_t t) {
         const wire::PlaybackState st = s.h().State();
         EXPECT_EQ(st.VideoId, kSong);
         EXPECT_FALSE(st.Playing);
         EXPECT_EQ(st.PosMs, 165'000);
         EXPECT_EQ(s.f.events.Copy(s.f.events.backs),
                   std::vector<std::string>{"thesong0001 165000 paused"});
         s.h().DjPlay();
         // Playing from 2:45 takes the mid-song lead of 5000, even though nothing was loaded in
         // between.
         EXPECT_EQ(s.h().State().AnchorMs, t + 5000);
       }},
      {"off before a fresh version's anchor: the song plays on where it is",
       [](Stage& s) {
         s.h().DjLoad(kSong, "The Song");
         // The song starts 4500 after the load, so the clock stands at 74 s into it. The version
         // is found there, and the next 1000 ms bring the song to 75 s, well before the version's
         // own anchor.
         s.f.Advance(4500 + 75'000 - 1000);
         s.approve(*s.bob, "ph-bob");
         s.h().SetKaraokeVersion(kSong, kVer, "The Song (Karaoke)");
         s.f.Advance(1000);
         s.read();
       },
       [](int64_t t) { return plainOut(t); },
       "🎤 the turn ended before its karaoke version started — the song never stopped: it plays "
       "on where it is (1:15), nothing to load",
       [](Stage& s, int64_t t) {
         const wire::PlaybackState st = s.h().State();
         EXPECT_EQ(st.VideoId, kSong);
         EXPECT_TRUE(st.Playing);
         EXPECT_EQ(st.PosMs, 75'000);
         // Anchored at the off itself, with no lead, because the devices never left the song.
         EXPECT_EQ(st.AnchorMs, t);
       }},
  };
}

TEST(HostStage, AStageOutAndTheWayBackToTheSong) {
  for (const OutRow& row : outRows()) {
    SCOPED_TRACE(row.what);
    Stage s;
    ASSERT_TRUE(s.bob && s.cat);
    row.before(s);
    // Taken after the setup and just before the off, so every figure in the row counts from the
    // off.
    const int64_t t = s.t();
    s.cmd(R"({"on":false})");
    std::vector<std::string> want;
    for (const wire::Object& o : row.calls(t))
      want.push_back(wire::Encode(o));
    EXPECT_EQ(s.read(), want);
    // An empty piece means the row expects no particular line, and counting it would say nothing.
    if (*row.sync) {
      EXPECT_EQ(s.syncCount(row.sync), 1);
    }
    EXPECT_EQ(s.h().KaraokeState().VersionId, "");
    row.after(s, t);
  }
}

TEST(HostStage, AfterATakeOverAVersionThatRanCountsAsHeard) {
  // A new host starts with karaoke off: the record is put there as the take-over leaves it.
  const auto takeOver = [](Stage& s) {
    {
      // The record is changed under the host's own lock. The inner block ends before the call
      // below, so that call does not run with the lock held.
      std::lock_guard lock(HostProbe::KaraokeMu(s.h()));
      HostProbe::Karaoke(s.h()).On = false;
    }
    return s.h().BackToSongAfterTakeOver();
  };
  // The two sides of the border: 0 stands exactly on the anchor, 1 is a single millisecond into
  // the version.
  for (int64_t ran : {0, 1}) {
    SCOPED_TRACE(ran);
    Stage s;
    ASSERT_TRUE(s.bob && s.cat);
    // No device reports the version as playing here. The 1 ms must still come back as the
    // position, so running time alone is enough after a take-over.
    versionAt(s, ran, false);
    const int64_t t = s.t();
    EXPECT_EQ(takeOver(s), std::make_pair(true, ran));
    const wire::PlaybackState st = s.h().State();
    EXPECT_EQ(st.VideoId, kSong);
    EXPECT_EQ(st.PosMs, ran);
    // From the top a new song's lead; further in a mid-song one.
    EXPECT_EQ(st.AnchorMs, t + (ran > 0 ? 5000 : 4500));
  }
}

TEST(HostVersions, AFoundVersionPlaysAtOnceOnlyForTheSongThatPlays) {
  Stage s;
  ASSERT_TRUE(s.bob && s.cat);
  s.cmd(R"({"on":true})");
  s.h().DjLoad(kSong, "The Song");
  // Clears the karaoke lines of the setup, so that exactly one can be expected for the version.
  Stage::lines(*s.bob, "karaoke");
  const int64_t t = s.t();
  s.h().SetKaraokeVersion(kSong, kVer, "The Song (Karaoke)");
  wire::PlaybackState st = s.h().State();
  EXPECT_EQ(st.VideoId, kVer);
  EXPECT_EQ(st.KaraokeOf, kSong);
  // The state keeps the song's own title. The version's title travels only in the karaoke line.
  EXPECT_EQ(st.Title, "The Song");
  EXPECT_EQ(st.AnchorMs, t + 4500);  // the ordinary lead: no switching call runs
  EXPECT_FALSE(st.KeepPlaying);
  std::vector<wire::Object> kl = Stage::lines(*s.bob, "karaoke");
  ASSERT_EQ(kl.size(), 1u);
  EXPECT_EQ(wire::OptString(&kl[0], "vof", ""), kSong);
  EXPECT_EQ(wire::OptString(&kl[0], "vid", ""), kVer);
  EXPECT_EQ(wire::OptString(&kl[0], "vt", ""), "The Song (Karaoke)");

  // Another song's version is only recorded; the deck's load and the queue then play it.
  s.h().SetKaraokeVersion("othersong01", "otherkar001", "Other (Karaoke)");
  s.h().SetKaraokeVersion("thirdsong01", "thirdkar001", "Third (Karaoke)");
  // An unchanged Seq shows that recording versions of other songs did not touch what plays.
  EXPECT_EQ(s.h().State().Seq, st.Seq);
  s.h().DjLoad("othersong01", "Other");
  s.h().QueueAdd("Ann", "ph-ann", wire::YtQueueItem("thirdsong01", "Third"));
  std::vector<wire::Object> states = Stage::lines(*s.bob, "state");
  ASSERT_FALSE(states.empty());
  // The last state line is the one that counts, since earlier changes of this case are still
  // waiting in the same queue.
  EXPECT_EQ(wire::OptString(&states.back(), "videoId", ""), "otherkar001");
  EXPECT_EQ(wire::OptString(&states.back(), "kv", ""), "othersong01");
  s.h().QueueNext();
  st = s.h().State();
  EXPECT_EQ(st.VideoId, "thirdkar001");
  EXPECT_EQ(st.KaraokeOf, "thirdsong01");
  // The karaoke record follows the queue too, and shows the title recorded with the third song's
  // version.
  EXPECT_EQ(s.h().KaraokeState().VersionTitle, "Third (Karaoke)");
}

TEST(HostVersions, TheLookAndTheVoiceDelayMarks) {
  Stage s;
  ASSERT_TRUE(s.bob && s.cat);
  // Gives the newest karaoke line sent since the last call, or nothing if none was sent, so a case
  // can also check for silence.
  const auto next = [&] {
    std::vector<wire::Object> kl = Stage::lines(*s.bob, "karaoke");
    return kl.empty() ? std::optional<wire::Object>() : kl.back();
  };
  s.h().SetKaraokeLooking(kSong);
  std::optional<wire::Object> line = next();
  ASSERT_TRUE(line);
  EXPECT_EQ(wire::OptString(&*line, "lk", ""), kSong);
  // An invalid version records none and clears the look at once.
  s.h().SetKaraokeVersion(kSong, "not an id!", "");
  line = next();
  ASSERT_TRUE(line);
  // The key must be gone, not merely empty.
  EXPECT_FALSE(wire::Has(&*line, "lk"));

  const int64_t t = s.t();
  struct Case {
    int64_t delay, from;
    bool line;
    int64_t pd, pda;  // 0: the key is absent
  };
  // The cases run in order on one host. 1500 is cut to 1000. The following 1000 is then no change,
  // so nothing is sent although its start differs. 0 takes the delay away and both keys with it.
  for (const Case& c :
       {Case{1500, t, true, 1000, t}, Case{1000, t + 5, false, 0, 0}, Case{0, t, true, 0, 0}}) {
    SCOPED_TRACE(c.delay);
    s.h().SetKaraokeDelayAt(c.delay, c.from);
    line = next();
    ASSERT_EQ(line.has_value(), c.line);
    if (!line) continue;
    EXPECT_EQ(wire::OptInt64(&*line, "pd", 0), c.pd);
    EXPECT_EQ(wire::OptInt64(&*line, "pda", 0), c.pda);
  }
}

// Negative time is shown as 0:00 and parts of a second are dropped: 75,400 ms is 75 s, or 1:15,
// and 3,599,999 stays at 59:59. Minutes run past 59, with no hours.
TEST(HostVersions, MmssOfWholeSeconds) {
  for (const auto& [ms, want] : std::vector<std::pair<int64_t, std::string>>{
           {-5, "0:00"}, {75'400, "1:15"}, {3'599'999, "59:59"}, {3'600'000, "60:00"}})
    EXPECT_EQ(Host::mmssOf(ms), want) << ms;
}

}  // namespace host_stage_test
}  // namespace palimbrosa::party::hosttest

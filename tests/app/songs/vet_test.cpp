// Vetting and the players' verdicts on a hosting PC: which ids are probed ahead, the vetting
// budget and the wait after an unanswered probe, and what this PC's and the members' players
// report.
#include <fmt/format.h>

#include "app/songs/songs.h"
#include "play_fixture.h"
#include "wire/songid.h"

namespace palimbrosa::app::playtest {
namespace vet_test {

// Drives a hosting PC's vetting with scripted probe answers, then with the verdicts that players
// report, and reads the outcome from the probe's list of questions, the log and the play state.
// Vetting runs on the App's work queue and its answers come later, so the tests wait for a probe
// or for the queue to drain before they claim that something did not happen. An id without a
// scripted answer counts as unanswered, which the budget and retry tests rely on. The last test
// turns to a member PC and reads what it sends its host.
wire::QueueItem item(const std::string& source, const std::string& id, const std::string& fileId) {
  return wire::NewQueueItem("", source, id, "t", fileId, fileId.empty() ? 0 : 1000,
                            fileId.empty() ? "" : "127.0.0.1", fileId.empty() ? 0 : 4000, "", "",
                            0, {});
}

TEST(Vetting, TheCurrentSongAndTheFirstThreeVideoSongsOfTheQueue) {
  Hosting pc;
  for (const char* id : {"current0001", "queued00001", "queued00002", "queued00003",
                         "queued00004", "queued00005"})
    pc.probe->set(id, playable::kPlays);
  pc.load("current0001", "Now");
  auto h = pc.partyHost();
  // Files and an audio-site track first: they are passed over, not counted.
  h->QueueAdd("Alice", kAlice, item("file", "", "f1"));
  // The source is yt here too, so only the encoded id marks this as an audio-site track.
  h->QueueAdd("Alice", kAlice,
              item("yt", wire::ScEncode("https://soundcloud.com/someone/a-track"), ""));
  h->QueueAdd("Alice", kAlice, item("file", "", "f2"));
  for (const char* id : {"queued00001", "queued00002", "queued00003", "queued00004",
                         "queued00005"})
    h->QueueAdd("Alice", kAlice, item("yt", id, ""));
  ASSERT_EQ(h->Queue().size(), 8u);
  // Four questions are the least expected; draining the queue afterwards gives a wrong fifth one
  // the chance to show.
  ASSERT_TRUE(eventually([&] { return pc.probe->questions().size() >= 4; }));
  ASSERT_TRUE(drained(*pc.app));
  const std::vector<std::string> asked = pc.probe->questions();
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()),
            (std::set<std::string>{"current0001", "queued00001", "queued00002", "queued00003"}));
  EXPECT_EQ(asked.size(), 4u) << "a known id is not probed again";
}

TEST(Vetting, EightTokensAndNoSecondProbeWithinAMinuteOfNoAnswer) {
  Hosting pc;
  std::vector<std::string> ids;
  for (int i = 0; i < 9; i++) ids.push_back(fmt::format("unanswered{}", i));
  auto vetAll = [&](const std::vector<std::string>& which) {
    // vetId runs on the App's work queue with one snapshot for the whole batch, and drained waits
    // for that work before the lambda returns.
    pc.app->post([&] {
      const karSnapshot snap = pc.app->karSnap();
      for (const std::string& id : which)
        pc.app->songs().vetId(id, snap);
    });
    ASSERT_TRUE(drained(*pc.app));
  };
  // An empty vetting means that no probe is still out, so the counts read after it are settled.
  auto answered = [&] {
    bool idle = false;
    pc.onPlay([&](playRun& p) { idle = p.vetting.empty(); });
    return idle;
  };
  vetAll(ids);
  ASSERT_TRUE(eventually(answered));
  EXPECT_EQ(pc.probe->questions().size(), 8u) << "the ninth waits for a token";
  EXPECT_EQ(pc.probe->timesAsked(ids[8]), 0);

  // 59 s is still inside the minute of the first eight, so of the nine ids only the ninth is
  // asked: 8 + 1 = 9.
  pc.clock.Advance(59'000);  // the bucket is full again, but the first eight had no answer
  vetAll(ids);
  ASSERT_TRUE(eventually(answered));
  EXPECT_EQ(pc.probe->questions().size(), 9u);
  EXPECT_EQ(pc.probe->timesAsked(ids[0]), 1);
  EXPECT_EQ(pc.probe->timesAsked(ids[8]), 1);

  // 59,000 + 1,001 ms is just past the minute, so the first id may be asked again.
  pc.clock.Advance(1'001);
  vetAll({ids[0]});
  ASSERT_TRUE(eventually(answered));
  EXPECT_EQ(pc.probe->timesAsked(ids[0]), 2);
}

TEST(PlayerVerdicts, NotStartedOnTheHostVetsTheSongAndLeavesTheBookAlone) {
  Hosting pc;
  pc.load("slowstart01", "Slow");
  // An entry in unknownUntil shows that the load's own probe ended without an answer; the 61 s
  // that follow outlast the wait this starts.
  ASSERT_TRUE(eventually([&] {
    bool answered = false;
    pc.onPlay([&](playRun& p) { answered = p.unknownUntil.count("slowstart01") == 1; });
    return answered;
  }));
  pc.clock.Advance(61'000);
  // Code -1 is the watchdog's, not a refusal by the player: it leads to a second probe, and the
  // book must not hold it as a player's verdict.
  pc.say(R"({"m":"playerFailed","code":-1,"videoId":"slowstart01"})");
  EXPECT_TRUE(pc.logged("PARTY", "▶ this PC's player has not started slowstart01 (IFrame "
                                 "watchdog: not started in 8 s)"));
  EXPECT_TRUE(eventually([&] { return pc.probe->timesAsked("slowstart01") == 2; }));
  int source = -1;
  pc.onPlay([&](playRun& p) { source = p.book->Source("slowstart01"); });
  EXPECT_NE(source, playable::kFromPlayer);
}

TEST(PlayerVerdicts, ALateErrorAboutAnotherSongIsOnlyLogged) {
  Hosting pc;
  pc.load("nowplaying1", "Now");
  pc.say(R"({"m":"playerFailed","code":150,"videoId":"earlier0001"})");
  EXPECT_TRUE(pc.logged("PARTY", "▶ a late player error 150 about earlier0001 (the party now "
                                 "plays nowplaying1) — ignored"));
  // Starts as true so that the check fails if the lambda never runs.
  bool failed = true;
  pc.onPlay([&](playRun& p) { failed = p.hostOwnFailed || p.book->Known("earlier0001"); });
  EXPECT_FALSE(failed);
}

TEST(PlayerVerdicts, TwoContradictionsStopProbeRefusalsFromCounting) {
  Hosting pc;
  for (const char* id : {"refused0001", "refused0002", "refused0003"})
    pc.probe->set(id, playable::kRefused);
  // Puts two oEmbed refusals straight into the book, so the playing reports below have something
  // to contradict without waiting for a probe.
  pc.onPlay([](playRun& p) {
    p.book->NoteCheck("refused0001", playable::kRefused);
    p.book->NoteCheck("refused0002", playable::kRefused);
  });
  pc.say(R"({"m":"playerPlaying","videoId":"refused0001"})");
  pc.say(R"({"m":"playerPlaying","videoId":"refused0002"})");
  EXPECT_TRUE(pc.logged("WARN", "▶ refused0001 plays here although oEmbed said embedding "
                                "refused (contradiction 1, distrust at 2)"));
  EXPECT_TRUE(pc.logged("WARN", "▶ refused0002 plays here although oEmbed said embedding "
                                "refused (contradiction 2, distrust at 2) — oEmbed refusals are "
                                "no longer believed"));
  // The third refusal arrives after the distrust began: it is probed and logged, but the song is
  // not given up.
  pc.load("refused0003", "Third");
  ASSERT_TRUE(eventually([&] { return pc.probe->timesAsked("refused0003") == 1; }));
  ASSERT_TRUE(pc.logged("PARTY", "▶ refused0003: YouTube says embedding refused (oEmbed)"));
  ASSERT_TRUE(drained(*pc.app));
  EXPECT_EQ(pc.linesWith("will not play in the app"), 0);
}

TEST(PlayerVerdicts, AMembersRefusalWaitsForTheRecheckEightSecondsPastTheAnchor) {
  for (const bool playedHere : {false, true}) {
    Hosting pc;
    const wire::PlaybackState s = pc.load("memberfail1", "Blue Morning");
    // Set from the anchor, not advanced, so time spent loading does not shift the sums: 3,000 +
    // 4,999 = 7,999 ms is before the recheck, and 1 ms more makes 8,000.
    pc.clock.Set(s.AnchorMs + 3'000);
    // Two phones behind one address are one device.
    pc.app->OnUnplayable("pc-00000000000000b1", "10.0.0.7", "memberfail1", 101, s.Seq);
    pc.app->OnUnplayable("pc-00000000000000b2", "10.0.0.7", "memberfail1", 101, s.Seq);
    ASSERT_TRUE(drained(*pc.app));
    EXPECT_TRUE(pc.logged("PARTY", "▶ pc-00000000000000b1's player refused memberfail1 (IFrame "
                                   "error 101)"));
    EXPECT_EQ(pc.linesWith("will not play in the app"), 0) << "3 s after the anchor";
    size_t devices = 0;
    pc.onPlay([&](playRun& p) { devices = p.reporters.size(); });
    EXPECT_EQ(devices, 1u);
    // Playing here before the recheck outweighs the member's refusal, so the song stays.
    if (playedHere) pc.say(R"({"m":"playerPlaying","videoId":"memberfail1"})");
    pc.after(4'999);
    ASSERT_TRUE(drained(*pc.app));
    EXPECT_EQ(pc.linesWith("will not play in the app"), 0) << "before the recheck";
    pc.after(1);
    ASSERT_TRUE(drained(*pc.app));
    EXPECT_EQ(pc.linesWith("▶ memberfail1 will not play in the app (1 device(s) cannot play it "
                           "and this one has not played it) — finding Blue Morning another way "
                           "(1/4)"),
              playedHere ? 0 : 1)
        << "played here: " << playedHere;
  }
}

TEST(PlayerVerdicts, AMemberReportsEachKindOncePerSequenceNumber) {
  Joined pc;
  auto& [bob, alice] = pc;
  pc.play("refusedhere", 7);
  // The 5 sent after the doubled 101 serves as a marker: had the second 101 gone out, the host
  // would read it before the 5.
  for (int i = 0; i < 2; i++)
    alice.app->HandleMessage(R"({"m":"playerFailed","code":101,"videoId":"refusedhere"})");
  alice.app->HandleMessage(R"({"m":"playerFailed","code":5})");
  auto first = bob.next("cmd_unplayable");
  ASSERT_TRUE(first);
  EXPECT_EQ(wire::OptInt(&*first, "code", 0), 101);
  EXPECT_EQ(wire::OptInt64(&*first, "seq", 0), 7);
  EXPECT_EQ(wire::OptString(&*first, "vid", ""), "refusedhere");
  auto second = bob.next("cmd_unplayable");
  ASSERT_TRUE(second);
  EXPECT_EQ(wire::OptInt(&*second, "code", 0), 5) << "the second 101 of seq 7 is not sent";
  pc.play("refusedhere", 8);  // a seek: the refusal may be told again
  alice.app->HandleMessage(R"({"m":"playerFailed","code":101,"videoId":"refusedhere"})");
  auto third = bob.next("cmd_unplayable");
  ASSERT_TRUE(third);
  EXPECT_EQ(wire::OptInt64(&*third, "seq", 0), 8);
}

}  // namespace vet_test
}  // namespace palimbrosa::app::playtest

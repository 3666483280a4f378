// The party queue on a started host: adds that play at once or queue, the cap of 80 even under
// racing adds, the add announcement, votes, swaps and the end of a song.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "host_play_fixture.h"

namespace palimbrosa::party::hosttest {
namespace host_queue_test {

// Fills, votes on and plays a party queue, both by direct host calls and by command lines from
// joined peers, and checks the outcome in three places: the host's State and Queue, the lines a
// peer receives, and the announcements the listener keeps. Each test builds its own fixture, so no
// queue or song carries over. The tests first start a song, because an add goes straight to play
// when nothing is playing. Where a peer's exact lines matter, Drain is called first to clear those
// of the setup, then again after the step under test.
constexpr const char* kVid = "dQw4w9WgXcQ";
constexpr const char* kVid2 = "abcdefghijk";
constexpr const char* kVid3 = "zyxwvutsrqp";

// Keeps the text of each announcement in the order it came, so tests can count them or compare one
// exactly. Other reports are left to PlayListener.
class QueueListener : public PlayListener {
 public:
  void OnAnnounce(const std::string& text) override { add(said, text); }
  std::vector<std::string> said;
};

class QueueFixture : public PlayFixtureOf<QueueListener> {
 public:
  // Puts a song on so that later adds have something to wait behind. Without it the first add
  // would become the current song and the queue sizes below would be one short.
  void PlaySong() { host->DjLoad(kVid, "Now"); }
};

// The types of the lines the peer got until it has been quiet for a moment.
std::vector<std::string> Drain(Peer& peer) {
  std::vector<std::string> types;
  // The loop ends only after 200 ms without a line, so each call costs at least that long, and an
  // empty result means silence for that time. A line that does not decode is skipped, while a
  // decoded one without a type adds an empty string.
  while (std::optional<std::string> line = peer.Next(200ms)) {
    base::Result<wire::Object> o = wire::Decode(*line);
    if (o.ok()) types.push_back(wire::OptString(&o.value(), "type", ""));
  }
  return types;
}

TEST(HostPartyQueue, AnAddPlaysAtOnceOnlyWhenNothingWouldWaitForIt) {
  QueueFixture f;
  auto peer = f.Join("127.0.0.130", "phone-1");
  ASSERT_TRUE(peer);
  f.PlaySong();
  // Pausing leaves the song loaded but not playing, which is enough for the next add to replace
  // it.
  f.host->DjPause();
  Drain(*peer);

  f.host->QueueAdd("Ann", "phone-1", wire::YtQueueItem(kVid2, "Two"));
  EXPECT_EQ(Drain(*peer), (std::vector<std::string>{"said", "state", "nets"}))
      << "a paused song gives way to the add with no queue line";
  EXPECT_EQ(f.host->State().VideoId, kVid2);
  EXPECT_TRUE(f.host->State().Playing);

  // The second song is now playing, so this add waits: the peer gets a queue line in place of the
  // state and nets lines.
  f.host->QueueAdd("Bo", "phone-2", wire::YtQueueItem(kVid3, "Three"));
  EXPECT_EQ(Drain(*peer), (std::vector<std::string>{"said", "queue"}));
  ASSERT_EQ(f.host->Queue().size(), 1u);
  EXPECT_EQ(f.host->Queue()[0].AddedBy, "Bo");
  EXPECT_EQ(f.host->Queue()[0].ById, "phone-2");
  EXPECT_EQ(f.host->State().VideoId, kVid2);

  wire::QueueItem noId = wire::YtQueueItem("", "Nothing");
  f.host->QueueAdd("Bo", "phone-2", noId);
  EXPECT_TRUE(Drain(*peer).empty()) << "an unplayable item is dropped without a word";
}

TEST(HostPartyQueue, TheEightyFirstAddIsDroppedUnannounced) {
  QueueFixture f;
  f.PlaySong();
  // The playing song is not counted in the queue, so adds 1 to 80 fill it and the 81st finds no
  // room.
  for (int i = 0; i < 81; ++i)
    f.host->QueueAdd("", "pc-x", wire::YtQueueItem(kVid2, std::string(70, 'a')));
  EXPECT_EQ(f.host->Queue().size(), 80u);
  const std::vector<std::string> said = f.events.Copy(f.events.said);
  ASSERT_EQ(said.size(), 80u);
  // An empty adder name is announced as Someone, and the 70-letter title is cut to 57 letters plus
  // the ellipsis.
  EXPECT_EQ(said[0], "🎵 Someone added " + std::string(57, 'a') + "…");
}

TEST(HostPartyQueue, AnAddToAFullQueueIsRefusedAndOnlyAMembersLineIsToldWhy) {
  QueueFixture f;
  auto peer = f.Join("127.0.0.132", "phone-1");
  ASSERT_TRUE(peer);
  f.PlaySong();
  // 79 adds leave exactly one free place, so the same command can be sent twice: first taken as
  // the 80th, then refused.
  for (int i = 0; i < 79; ++i)
    ASSERT_EQ(f.host->QueueAdd("Ann", "pc-x", wire::YtQueueItem(kVid2, "Two")),
              Host::Added::kTaken);
  const wire::Object add{{"type", "cmd_queue_add"},
                         {"item", wire::YtQueueItem(kVid3, "Three").ToJSON()}};
  // Clears the lines of the 79 adds, so that the next Drain shows only what the peer's own add
  // caused.
  Drain(*peer);
  ASSERT_TRUE(PlayFixture::Handled(*peer, add));
  const std::vector<std::string> roomLeft = Drain(*peer);
  EXPECT_EQ(std::count(roomLeft.begin(), roomLeft.end(), "deny"), 0) << "the 80th add is taken";
  ASSERT_EQ(f.host->Queue().size(), 80u);

  peer->Say(add);
  const std::optional<wire::Object> deny = peer->NextOf("deny");
  ASSERT_TRUE(deny) << "the 81st add from a member is refused with a reason";
  EXPECT_EQ(wire::OptString(&*deny, "reason", ""), kQueueFullReason);
  EXPECT_EQ(f.host->Queue().size(), 80u);
  EXPECT_EQ(f.events.Count(f.events.said, "Three"), 1) << "only the taken add is announced";

  EXPECT_EQ(f.host->QueueAdd("Bo", "pc-x", wire::YtQueueItem(kVid3, "Three")),
            Host::Added::kQueueFull);
  // The empty id would get this item dropped even with room left. The answer is still kQueueFull,
  // which shows that the size is checked before the item.
  EXPECT_EQ(f.host->QueueAdd("Bo", "pc-x", wire::YtQueueItem("", "None")), Host::Added::kQueueFull)
      << "a full queue is the first thing an add meets";
  EXPECT_TRUE(Drain(*peer).empty()) << "the host's own refused add reaches no line";
}

TEST(HostPartyQueue, RacingAddsNeverPassTheCap) {
  QueueFixture f;
  f.PlaySong();
  // Declared after the fixture, so the threads are joined before the host goes away even if the
  // test leaves early.
  std::vector<std::jthread> adders;
  for (int t = 0; t < 16; ++t)
    adders.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        f.host->QueueAdd("Ann", "phone-1", wire::YtQueueItem(kVid2, "Two"));
    });
  // Destroying a jthread joins it, so all 160 adds (16 threads of 10) are over before the counts
  // are read. 80 are taken and announced; the other 80 are refused without an announcement.
  adders.clear();
  EXPECT_EQ(f.host->Queue().size(), 80u);
  EXPECT_EQ(f.events.Count(f.events.said, "added"), 80);
}

TEST(HostPartyQueue, VotesToggleAndReorderButTheAddersVoteIsNothing) {
  QueueFixture f;
  f.PlaySong();
  f.host->QueueAdd("Ann", "phone-1", wire::YtQueueItem(kVid2, "Two"));
  f.host->QueueAdd("Bo", "phone-2", wire::YtQueueItem(kVid3, "Three"));
  // The qid is kept because it stays with the item, while a vote can change the item's index.
  const std::string second = f.host->Queue()[1].Qid;

  f.host->QueueVote("phone-2", second);
  EXPECT_EQ(f.host->Queue()[1].Qid, second) << "the adder's own vote changes nothing";
  EXPECT_TRUE(f.host->Queue()[1].Voters.empty());
  // One vote against none moves the second item ahead of the first. Taking it back leaves both at
  // none, and they return to the order they were added in.
  f.host->QueueVote("phone-1", second);
  EXPECT_EQ(f.host->Queue()[0].Qid, second) << "a vote puts it first";
  f.host->QueueVote("phone-1", second);
  EXPECT_EQ(f.host->Queue()[1].Qid, second) << "a second vote takes the first back";
}

TEST(HostPartyQueue, SwapsOnlyPlainVideoIds) {
  QueueFixture f;
  f.PlaySong();
  f.host->QueueAdd("Ann", "phone-1", wire::YtQueueItem(kVid2, "Two"));
  f.host->QueueAdd("Ann", "phone-1", wire::FileQueueItem("file-1", 100, "192.168.1.20", 8080, "F"));
  struct Case {
    std::string from, to;
    int changed;
  };
  // The first four cases must leave the queue as it was: the same id on both sides, a target and
  // then a source that is no plain video id, and a source that is not queued. The last case
  // therefore still finds kVid2 and changes one item.
  for (const Case& c : {Case{kVid2, kVid2, 0}, Case{kVid2, "sc:abc", 0}, Case{"u:1234", kVid2, 0},
                        Case{kVid3, kVid, 0}, Case{kVid2, kVid3, 1}})
    EXPECT_EQ(f.host->QueueSwap(c.from, c.to), c.changed) << c.from << " -> " << c.to;
  EXPECT_TRUE(f.host->QueueHas(kVid3));
  EXPECT_FALSE(f.host->QueueHas(kVid2));
  EXPECT_TRUE(f.host->Queue()[1].IsFileItem());
}

TEST(HostPartyQueue, ASongEndsOnceAndAnEmptyQueuePausesItWhereItEnded) {
  QueueFixture f;
  f.PlaySong();
  const wire::PlaybackState playing = f.host->State();
  // The anchor may lie ahead of the clock, so the remaining lead is added to the 200 s. With a
  // lead of 4,500 ms, for example, the clock moves 204,500 ms.
  f.Advance(playing.AnchorMs - f.clock.NowMs() + 200'000);  // 200 s into the song

  EXPECT_FALSE(f.host->NotifyEndedSeq(playing.Seq - 1)) << "an old seq ends nothing";
  EXPECT_TRUE(f.host->NotifyEndedSeq(playing.Seq));
  // The accepted end raised Seq by one, so the same number is now an old one and a repeated report
  // has no effect.
  EXPECT_FALSE(f.host->NotifyEndedSeq(playing.Seq));
  const wire::PlaybackState ended = f.host->State();
  EXPECT_FALSE(ended.Playing);
  EXPECT_EQ(ended.Seq, playing.Seq + 1);
  EXPECT_EQ(ended.PosMs, 200'000);
  EXPECT_EQ(ended.VideoId, kVid);

  // This call carries no seq to compare, so here it is the paused state that keeps the song from
  // ending twice.
  f.host->NotifyEnded();
  EXPECT_EQ(f.host->State().Seq, ended.Seq) << "the paused end is not ended again";

  f.host->QueueAdd("Ann", "phone-1", wire::YtQueueItem(kVid2, "Two"));
  EXPECT_EQ(f.host->State().VideoId, kVid2) << "after the queue ran out an add plays at once";
  EXPECT_TRUE(f.host->Queue().empty());
}

TEST(HostPartyQueue, AnEndPlaysTheHeadAndMemberLinesReachTheQueue) {
  QueueFixture f;
  auto dj = f.Join("127.0.0.131", "phone-dj");
  ASSERT_TRUE(dj);
  f.host->setDj("phone-dj");
  f.PlaySong();
  for (const char* vid : {kVid2, kVid3}) {
    // The empty title makes the announcement fall back to "added a song", which is counted below.
    wire::Object add{{"type", "cmd_queue_add"}, {"item", wire::YtQueueItem(vid, "").ToJSON()}};
    ASSERT_TRUE(PlayFixture::Handled(*dj, add));
  }
  ASSERT_EQ(f.host->Queue().size(), 2u);
  EXPECT_EQ(f.host->Queue()[0].ById, "phone-dj");
  EXPECT_EQ(f.events.Count(f.events.said, "added a song"), 2);

  f.host->NotifyEnded();
  EXPECT_EQ(f.host->State().VideoId, kVid2);
  EXPECT_TRUE(f.host->State().Playing);

  ASSERT_TRUE(PlayFixture::Handled(*dj, wire::Object{{"type", "cmd_queue_next"}}));
  EXPECT_EQ(f.host->State().VideoId, kVid3);
  EXPECT_TRUE(f.host->Queue().empty());
}

TEST(HostPartyQueue, AJumpPlaysItsItemAndARemoveTakesOnlyTheOneFound) {
  QueueFixture f;
  auto peer = f.Join("127.0.0.132", "phone-1");
  ASSERT_TRUE(peer);
  f.PlaySong();
  // The same video stands at both ends, so only the qid can tell the first item from the third.
  for (const char* vid : {kVid2, kVid3, kVid2})
    f.host->QueueAdd("Ann", "phone-1", wire::YtQueueItem(vid, ""));
  // A copy taken before the changes: its qids and indexes stay as they are while the host's queue
  // shrinks.
  const std::vector<wire::QueueItem> q = f.host->Queue();
  ASSERT_EQ(q.size(), 3u);
  Drain(*peer);

  f.host->QueueJump("no-such-qid");
  f.host->QueueJump("");
  f.host->QueueRemove("no-such-qid");
  EXPECT_TRUE(Drain(*peer).empty()) << "an unknown qid changes nothing and tells nobody";

  const int64_t seq = f.host->State().Seq;
  // Jumping to the middle item takes out that one alone. The item before it is not skipped away
  // but stays at the head.
  f.host->QueueJump(q[1].Qid);
  EXPECT_EQ(Drain(*peer), (std::vector<std::string>{"state", "nets", "queue"}));
  const wire::PlaybackState s = f.host->State();
  EXPECT_EQ(s.VideoId, kVid3);
  EXPECT_TRUE(s.Playing);
  EXPECT_EQ(s.PosMs, 0);
  EXPECT_EQ(s.Seq, seq + 1);
  // The clock moves only through Advance, so the 4,500 ms lead can be compared exactly.
  EXPECT_EQ(s.AnchorMs, f.clock.NowMs() + 4500);
  ASSERT_EQ(f.host->Queue().size(), 2u);
  EXPECT_EQ(f.host->Queue()[0].Qid, q[0].Qid);
  EXPECT_EQ(f.host->Queue()[1].Qid, q[2].Qid);

  f.host->QueueRemove(q[2].Qid);
  EXPECT_EQ(Drain(*peer), (std::vector<std::string>{"queue"}));
  ASSERT_EQ(f.host->Queue().size(), 1u);
  EXPECT_EQ(f.host->Queue()[0].Qid, q[0].Qid);
  EXPECT_EQ(f.host->State().Seq, seq + 1) << "a remove never touches what plays";
}

TEST(HostPartyQueue, ALateTitleFillsOnlyTheEmptyTitlesOfItsSong) {
  QueueFixture f;
  auto peer = f.Join("127.0.0.133", "phone-1");
  ASSERT_TRUE(peer);
  f.PlaySong();
  f.host->QueueAdd("Ann", "phone-1", wire::YtQueueItem(kVid2, ""));
  f.host->QueueAdd("Ann", "phone-1", wire::YtQueueItem(kVid2, "Named"));
  f.host->QueueAdd("Ann", "phone-1", wire::YtQueueItem(kVid3, ""));
  Drain(*peer);

  // A title of spaces alone counts as no title, and a malformed id matches no song, so neither
  // call sends a line.
  f.host->QueueTitle(kVid2, "   ");
  f.host->QueueTitle("not an id!", "Title");
  EXPECT_TRUE(Drain(*peer).empty());

  // The title is trimmed before it is stored. It reaches only the first item: the second has a
  // name already, and the third is another video.
  f.host->QueueTitle(kVid2, "\tLate title ");
  EXPECT_EQ(Drain(*peer), (std::vector<std::string>{"queue"}));
  const std::vector<wire::QueueItem> q = f.host->Queue();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].Title, "Late title");
  EXPECT_EQ(q[1].Title, "Named");
  EXPECT_EQ(q[2].Title, "");
  f.host->QueueTitle(kVid2, "Again");
  EXPECT_TRUE(Drain(*peer).empty()) << "no empty title left: no line";
}

TEST(HostPartyQueue, AFileItemPlaysFromItsStartPointWithTheFilesLead) {
  QueueFixture f;
  auto peer = f.Join("127.0.0.134", "phone-1");
  ASSERT_TRUE(peer);
  // Gives file-1 a start point of 12,000 ms, which must come back as PosMs once the file plays.
  f.host->SetFileStart([](const std::string& id) { return id == "file-1" ? 12000 : 0; });
  f.PlaySong();
  f.host->QueueAdd("Ann", "phone-1",
                   wire::FileQueueItem("file-1", 3'000'000, "192.168.1.20", 8080, "Tune"));
  Drain(*peer);

  f.host->QueueNext();
  EXPECT_EQ(Drain(*peer), (std::vector<std::string>{"state", "nets", "queue"}));
  const wire::PlaybackState s = f.host->State();
  EXPECT_TRUE(s.IsFile());
  EXPECT_EQ(s.FileId, "file-1");
  EXPECT_EQ(s.Title, "Tune");
  EXPECT_EQ(s.FileSize, 3'000'000);
  EXPECT_EQ(s.SrvIp, "192.168.1.20");
  EXPECT_EQ(s.SrvPort, 8080);
  EXPECT_EQ(s.VideoId, "");
  EXPECT_TRUE(s.Playing);
  EXPECT_EQ(s.PosMs, 12000);
  EXPECT_EQ(s.AnchorMs, f.clock.NowMs() + 6000);  // 4000 + 3,000,000 / 1500
  EXPECT_TRUE(f.host->Queue().empty());
}

TEST(HostPartyQueue, AMembersVoteFindsItsItemByTheGuardedQid) {
  QueueFixture f;
  auto voter = f.Join("127.0.0.135", "phone-2");
  ASSERT_TRUE(voter);
  f.PlaySong();
  f.host->QueueAdd("Ann", "phone-1", wire::YtQueueItem(kVid2, "Two"));
  f.host->QueueAdd("Ann", "phone-1", wire::YtQueueItem(kVid3, "Three"));
  const std::string second = f.host->Queue()[1].Qid;

  // The space and the tab around the qid are stripped before the lookup. The vote counts because
  // phone-2 did not add the item, and the voter's id comes from the line it was sent on, not from
  // the command.
  ASSERT_TRUE(
      PlayFixture::Handled(*voter, {{"type", "cmd_queue_vote"}, {"qid", " " + second + "\t"}}));
  ASSERT_EQ(f.host->Queue()[0].Qid, second) << "the vote counted and put it first";
  EXPECT_EQ(f.host->Queue()[0].Voters, std::vector<std::string>{"phone-2"});
}

}  // namespace host_queue_test
}  // namespace palimbrosa::party::hosttest

// The playback state: its one commit, the transport that builds new states, the start lead that
// adapts to the members' song-start reports, and the reports about the song that plays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "../race_wait.h"
#include "host_play_fixture.h"

namespace palimbrosa::party {
namespace host_playback_test {

using namespace hosttest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kVid = "dQw4w9WgXcQ";
constexpr const char* kVid2 = "abcdefghijk";

int64_t Int(const wire::Object& o, const char* key) {
  return wire::OptInt64(&o, key, -999);
}

TEST(HostPlayback, TheDeckHoldersLoadReachesEveryPeerAndOthersCannotSteer) {
  PlayFixture f;
  auto dj = f.Join("127.0.0.120", "phone-dj");
  auto other = f.Join("127.0.0.121", "phone-2");
  ASSERT_TRUE(dj && other);
  f.host->setDj("phone-dj");
  const int64_t seq0 = f.host->State().Seq;

  dj->Say(wire::Object{{"type", "cmd_load"}, {"videoId", kVid}, {"title", "Song"}});
  for (Peer* p : {dj.get(), other.get()}) {
    std::optional<wire::Object> s = p->NextOf("state");
    ASSERT_TRUE(s);
    EXPECT_EQ(Int(*s, "seq"), seq0 + 1);
    EXPECT_EQ(Int(*s, "anchorMs"), f.clock.NowMs() + 4500);
    EXPECT_EQ(wire::OptString(&*s, "videoId", ""), kVid);
    EXPECT_TRUE(wire::OptBool(&*s, "playing", false));
  }

  ASSERT_TRUE(PlayFixture::Handled(*dj, wire::Object{{"type", "cmd_pause"}}));
  ASSERT_FALSE(f.host->State().Playing);
  ASSERT_TRUE(PlayFixture::Handled(*other, wire::Object{{"type", "cmd_play"}}));
  EXPECT_FALSE(f.host->State().Playing) << "only the deck holder steers";

  f.host->setDj(f.host->HostId());
  ASSERT_TRUE(PlayFixture::Handled(*dj, wire::Object{{"type", "cmd_play"}}));
  EXPECT_FALSE(f.host->State().Playing) << "while the host holds the deck nobody else does";
  EXPECT_EQ(f.host->State().Seq, seq0 + 2);
}

TEST(HostPlayback, TransportKeepsPositionsAndLeads) {
  PlayFixture f;
  f.host->DjLoad(kVid, "Song");
  const int64_t seq = f.host->State().Seq;

  // Paused within its start lead, the song has not moved yet.
  f.Advance(1000);
  f.host->DjPause();
  EXPECT_EQ(f.host->State().PosMs, 0);
  EXPECT_EQ(f.host->State().Seq, seq + 1);
  f.host->DjPause();  // paused already: nothing
  EXPECT_EQ(f.host->State().Seq, seq + 1);

  f.host->DjPlay();
  EXPECT_EQ(f.host->State().AnchorMs, f.clock.NowMs() + 900);
  f.Advance(900 + 2500);
  f.host->DjPause();
  EXPECT_EQ(f.host->State().PosMs, 2500);
  EXPECT_EQ(f.host->State().AnchorMs, f.clock.NowMs());

  f.host->DjSeek(-40);
  EXPECT_EQ(f.host->State().PosMs, 0);
  EXPECT_FALSE(f.host->State().Playing);
  EXPECT_EQ(f.host->State().AnchorMs, f.clock.NowMs());
  f.host->DjPlay();
  f.host->DjSeek(60000);
  EXPECT_TRUE(f.host->State().Playing);
  EXPECT_EQ(f.host->State().AnchorMs, f.clock.NowMs() + 900);

  // A song the stage left cold in mid-song needs a full start again.
  f.host->DjPause();
  f.host->SetColdCued();
  f.host->DjPlay();
  EXPECT_EQ(f.host->State().AnchorMs, f.clock.NowMs() + 5000);
  f.host->DjPause();
  f.host->DjSeek(0);
  f.host->SetColdCued();
  f.host->DjPlay();
  EXPECT_EQ(f.host->State().AnchorMs, f.clock.NowMs() + 4500);
}

TEST(HostPlayback, NothingToSteerChangesNothing) {
  PlayFixture f;
  f.host->DjPlay();
  f.host->DjPause();
  f.host->DjSeek(1000);
  f.host->DjLoad("", "x");
  f.host->DjLoad("not a video id!", "x");
  f.host->DjLoadFile("", "x", 10, "192.168.1.20", 8080, false);
  f.host->DjLoadFile("f1", "x", 10, "", 8080, false);
  f.host->DjLoadFile("f1", "x", 10, "192.168.1.20", 0, false);
  EXPECT_EQ(f.host->State(), wire::EmptyState());
  EXPECT_THAT(f.events.Copy(f.events.calls), IsEmpty());
}

TEST(HostPlayback, FileLeadGrowsWithTheFileAndStartsAtTheHooksPoint) {
  struct Case {
    int64_t size;
    bool pre;
    int64_t hookMs;
    int64_t lead;
    int64_t pos;
  };
  const Case cases[] = {
      {1'500'000, false, 0, 5000, 0},     {0, false, 0, 4000, 0},
      {24'000'000, false, 0, 20000, 0},   {90'000'000, false, 0, 20000, 0},
      {1'500'000, true, 20000, 1200, 0},  {1'500'000, false, 20000, 5000, 20000},
      {1'500'000, false, 30001, 5000, 0}, {1'500'000, false, -5, 5000, 0},
  };
  for (const Case& c : cases) {
    PlayFixture f;
    auto phone = f.Join("127.0.0.125", "phone-1");
    ASSERT_TRUE(phone);
    f.host->SetFileStart([&](const std::string& id) { return id == "f1" ? c.hookMs : 0; });
    f.host->DjLoadFile("f1", "Tune", c.size, "192.168.1.20", 8080, c.pre);
    const wire::PlaybackState s = f.host->State();
    EXPECT_EQ(s.AnchorMs - f.clock.NowMs(), c.lead) << c.size << " pre " << c.pre;
    EXPECT_EQ(s.PosMs, c.pos) << c.hookMs;
    EXPECT_TRUE(s.IsFile());
    EXPECT_EQ(s.FileSize, c.size);
  }
}

// The lead that lets phones copy a big file is that much silence in a room of PCs, which copy it
// in a moment: there a file starts as soon as a PC loads it, whatever its size, and the console
// and the mixes wait no longer for it either.
TEST(HostPlayback, AFileStartsSoonWhenNoPhoneIsInTheParty) {
  constexpr int64_t kBig = 21'168'000;  // a minute of 88.2 kHz stereo WAV
  struct Case {
    const char* party;
    std::vector<std::string> ids;
    int64_t lead;
  };
  const Case cases[] = {
      {"the host alone", {}, 2000},
      {"two PCs", {"pc-00000000000000b1", "pc-00000000000000b2"}, 2000},
      {"a PC and a phone", {"pc-00000000000000b1", "phone-1"}, 18112},
  };
  for (const Case& c : cases) {
    PlayFixture f;
    std::vector<std::unique_ptr<Peer>> peers;
    for (size_t i = 0; i < c.ids.size(); i++) {
      peers.push_back(f.Join("127.0.0." + std::to_string(130 + i), c.ids[i]));
      ASSERT_TRUE(peers.back()) << c.party;
    }
    f.host->DjLoadFile("f1", "Tune", kBig, "192.168.1.20", 8080, false);
    EXPECT_EQ(f.host->State().AnchorMs - f.clock.NowMs(), c.lead) << c.party;
    EXPECT_EQ(f.host->fileLeadMs(kBig), c.lead) << c.party;
  }
  // Once the phone has left, the PCs no longer wait for it.
  PlayFixture f;
  auto phone = f.Join("127.0.0.140", "phone-1");
  ASSERT_TRUE(phone);
  EXPECT_EQ(f.host->fileLeadMs(kBig), 18112);
  phone->Close();
  EXPECT_TRUE(Eventually([&] { return f.host->fileLeadMs(kBig) == 2000; }, 5s));
}

TEST(HostPlayback, ARefusedCommitLeavesEverythingAsItWas) {
  PlayFixture f;
  auto peer = f.Join("127.0.0.122", "phone-1");
  ASSERT_TRUE(peer);
  const wire::PlaybackState before = f.host->State();
  const wire::PlaybackState next =
      wire::YtState(kVid, "Song", true, 0, f.clock.NowMs(), before.Seq + 1);

  EXPECT_FALSE(f.host->setStateIf([](const wire::PlaybackState& s) { return s.Playing; }, next));
  // A number that is not ahead of the committed one would take the party back.
  EXPECT_FALSE(f.host->setStateIf(nullptr, before.Derive(true, 0, 0, before.Seq)));
  EXPECT_EQ(f.host->State(), before);
  EXPECT_TRUE(peer->Quiet(150ms));
  EXPECT_THAT(f.events.Copy(f.events.calls), IsEmpty());

  EXPECT_TRUE(f.host->setStateIf([](const wire::PlaybackState& s) { return !s.Playing; }, next));
  EXPECT_EQ(f.host->State(), next);
  EXPECT_TRUE(peer->NextOf("state"));
  EXPECT_THAT(f.events.Copy(f.events.calls), ElementsAre("OnState " + std::to_string(next.Seq)));
  // The next number handed out follows a state numbered by its builder.
  f.host->DjPause();
  EXPECT_EQ(f.host->State().Seq, next.Seq + 1);
}

constexpr int kRaceThreads = 8;

// Commits from kRaceThreads threads at once, `each` a thread: seeks, pauses, plays, and states
// that their builder numbered by hand.
void RaceCommits(Host& host, int each) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kRaceThreads; ++t) {
    threads.emplace_back([&host, t, each] {
      for (int i = 0; i < each; ++i) {
        switch ((t + i) % 4) {
          case 0:
            host.DjSeek(i * 1000);
            break;
          case 1:
            host.DjPause();
            break;
          case 2:
            host.DjPlay();
            break;
          default:
            host.setStateIf(nullptr, host.State().Derive(true, i, 0, host.State().Seq + 1));
        }
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
}

TEST(HostPlayback, RacingCommitsReachPeersInSequenceOrder) {
  PlayFixture f;
  auto peer = f.Join("127.0.0.123", "phone-1", {}, racing::kDeadlockAfter);
  ASSERT_TRUE(peer) << racing::Deadlock("the phone's welcome");
  f.host->DjLoad(kVid, "Song");
  RaceCommits(*f.host, 40);

  const int64_t last = f.host->State().Seq;
  int64_t seen = 0;
  int64_t count = 0;
  while (seen < last) {
    std::optional<wire::Object> s = peer->NextOf("state", racing::kDeadlockAfter);
    ASSERT_TRUE(s) << racing::Deadlock("the last state");
    const int64_t n = Int(*s, "seq");
    ASSERT_GT(n, seen) << "a peer saw the party go back";
    seen = n;
    ++count;
  }
  EXPECT_GT(count, kRaceThreads);
}

// Keeps the last state it was told, as the application does, with some work between the call and
// the store; notes calls that overlap.
class LastStateListener : public PlayListener {
 public:
  void OnState(const wire::PlaybackState& s) override {
    if (inside.fetch_add(1) != 0) overlapped.store(true);
    for (int i = 0; i < 50; ++i)
      std::this_thread::yield();
    {
      std::lock_guard lock(mu);
      told.push_back(s.Seq);
    }
    inside.fetch_sub(1);
  }

  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int64_t> told;
};

TEST(HostPlayback, RacingCommitsAreToldToTheListenerInSequenceOrder) {
  PlayFixtureOf<LastStateListener> f;
  f.host->DjLoad(kVid, "Song");
  RaceCommits(*f.host, 60);

  std::lock_guard lock(f.events.mu);
  const std::vector<int64_t>& told = f.events.told;
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(std::adjacent_find(told.begin(), told.end(), std::greater_equal<>()), told.end())
      << "the listener was handed a state no newer than one before it";
  EXPECT_EQ(told.back(), f.host->State().Seq) << "the last state told is the one that holds";
  EXPECT_FALSE(f.events.overlapped.load()) << "two states were told at once";
}

class LeadTest : public ::testing::Test {
 protected:
  LeadTest() { member = f.Join("127.0.0.124", "phone-x", {{"name", "Kim"}}); }
  // Loads a song and has the member report its start with the given fields.
  int64_t LoadAndReport(wire::Object report) {
    f.host->DjLoad(kVid, "Song");
    const int64_t seq = f.host->State().Seq;
    Report(seq, std::move(report));
    return seq;
  }
  void Report(int64_t seq, wire::Object report) {
    report["type"] = "songstart";
    report["seq"] = seq;
    report.emplace("st", 1);
    ASSERT_TRUE(PlayFixture::Handled(*member, report));
  }
  std::vector<std::string> Lines() { return f.events.Copy(f.events.syncLines); }

  PlayFixture f;
  std::unique_ptr<Peer> member;
};

TEST_F(LeadTest, AdaptsToTheSlowestDeviceOfEachSong) {
  ASSERT_TRUE(member);
  LoadAndReport({{"ld", 4500}, {"pr", 3000}, {"sl", 200}});
  EXPECT_EQ(f.host->NextLeadMs(), 5300);
  EXPECT_THAT(Lines(), ::testing::Contains(
                           "🎵 lead for the next song: 5300 ms (was 4500) — slowest Kim had 200 "
                           "ms to spare"));
  EXPECT_THAT(Lines().front(), ::testing::StartsWith("🎵 Kim: "));

  // Reports of one song never compound: the same figure again changes nothing.
  Report(f.host->State().Seq, {{"ld", 4500}, {"pr", 3000}, {"sl", 200}});
  EXPECT_EQ(f.host->NextLeadMs(), 5300) << "a repeat for the same seq is not even counted";

  LoadAndReport({{"ld", 5300}, {"pr", 3000}, {"sl", 600}});
  EXPECT_EQ(f.host->NextLeadMs(), 5700);
  LoadAndReport({{"ld", 5700}, {"pr", 2000}, {"sl", 3000}});
  EXPECT_EQ(f.host->NextLeadMs(), 5200);
  LoadAndReport({{"ld", 5200}, {"pr", 2000}, {"sl", 2600}});
  EXPECT_EQ(f.host->NextLeadMs(), 4700);
  LoadAndReport({{"ld", 4700}, {"pr", 2000}, {"sl", 2600}});
  EXPECT_EQ(f.host->NextLeadMs(), 4500) << "never below 4500";
  const size_t before = Lines().size();
  LoadAndReport({{"ld", 4500}, {"pr", 2000}, {"sl", 2600}});
  EXPECT_EQ(Lines().size(), before + 1) << "no note when the lead stays";
}

TEST_F(LeadTest, LateDevicesRaiseTheLeadToAtMost8000) {
  ASSERT_TRUE(member);
  // Too late by 500 ms: 4500 + 1500.
  LoadAndReport({{"ld", 4500}, {"la", 500}});
  EXPECT_EQ(f.host->NextLeadMs(), 6000);
  EXPECT_THAT(Lines().back(), HasSubstr("(was 4500) — slowest Kim was 500 ms late"));
  // A song given 6000 ms with 3000 ms to spare gives 5500.
  LoadAndReport({{"ld", 6000}, {"pr", 1000}, {"sl", 3000}});
  EXPECT_EQ(f.host->NextLeadMs(), 5500);

  // Late without a figure: the lead used + 1500.
  f.host->DjLoad(kVid, "Song");
  Report(f.host->State().Seq, {{"ld", 5500}, {"st", 0}});
  EXPECT_EQ(f.host->NextLeadMs(), 7000);
  EXPECT_THAT(Lines().back(), HasSubstr("a phone was late with no figure"));

  LoadAndReport({{"ld", 7000}, {"sl", -4000}});
  EXPECT_EQ(f.host->NextLeadMs(), 8000);
}

TEST_F(LeadTest, ReportsThatSayNothingAboutTheLeadAreOnlyLoggedOrDropped) {
  ASSERT_TRUE(member);
  const int64_t old = LoadAndReport({{"ld", 4500}, {"sl", 1500}});
  f.host->DjLoad(kVid2, "Two");
  f.host->DjLoad(kVid, "Three");
  const size_t before = Lines().size();
  Report(old, {{"ld", 4500}, {"sl", -3000}});
  EXPECT_EQ(Lines().size(), before) << "three loads old: dropped without a line";

  const int64_t seq = f.host->State().Seq;
  Report(seq, {{"ld", 4500}, {"sl", -3000}, {"re", 1}});  // joined mid-song
  f.host->DjLoad(kVid2, "Four");
  Report(f.host->State().Seq, {{"ld", 3400}, {"sl", -3000}});  // far less lead than given
  EXPECT_EQ(Lines().size(), before + 2);
  EXPECT_EQ(f.host->NextLeadMs(), 4500);

  // The resume after a pause was given no lead of its own: weighed against 4500, and its 900 ms
  // lead is too short to count.
  f.host->DjPause();
  f.host->DjPlay();
  Report(f.host->State().Seq, {{"ld", 900}, {"sl", -300}});
  EXPECT_EQ(f.host->NextLeadMs(), 4500);

  // A lead with a floor (a mid-song start) is not adapted from.
  const int64_t floored = f.host->State().Seq + 1;
  EXPECT_EQ(f.host->leadAtLeast(floored, 5000), 5000);
  Report(floored, {{"ld", 5000}, {"sl", -3000}});
  EXPECT_EQ(f.host->NextLeadMs(), 4500);
  EXPECT_EQ(Lines().size(), before + 4);
}

TEST(HostPlayback, SongReportsReachTheApplicationOncePerMemberAndSong) {
  PlayFixture f;
  auto peer = f.Join("127.0.0.125", "phone-1", {{"name", "Ann"}});
  ASSERT_TRUE(peer);
  f.host->DjLoad(kVid, "Song");
  const int64_t seq = f.host->State().Seq;
  auto end = [&](int64_t len, int64_t s = -2, const char* vid = kVid) {
    return wire::Object{
        {"type", "song_end"}, {"vid", vid}, {"seq", s == -2 ? seq : s}, {"len", len}};
  };
  auto unplayable = [&](int32_t code, int64_t s = -2) {
    return wire::Object{
        {"type", "cmd_unplayable"}, {"vid", kVid}, {"code", code}, {"seq", s == -2 ? seq : s}};
  };
  for (const wire::Object& line :
       {end(0), end(21'600'001), end(180000, seq - 1), end(180000, -2, kVid2), end(180000),
        end(180000), unplayable(150), unplayable(2), unplayable(101), unplayable(7, seq + 1)}) {
    ASSERT_TRUE(PlayFixture::Handled(*peer, line));
  }
  const std::string s = std::to_string(seq);
  EXPECT_THAT(f.events.Copy(f.events.calls),
              ElementsAre("OnState " + s, "OnMemberEnded phone-1 Ann " + s + " " + kVid + " 180000",
                          "OnUnplayable phone-1 127.0.0.125 " + std::string(kVid) + " 150 " + s,
                          "OnUnplayable phone-1 127.0.0.125 " + std::string(kVid) + " 2 " + s));
}

}  // namespace host_playback_test
}  // namespace palimbrosa::party

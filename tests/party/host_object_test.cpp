// The host object: what a new host holds, seeding, opening the party port, its note path, its stop
// and the old deck holder's protected return after a take-over.
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_peers.h"

namespace palimbrosa::party {
namespace host_object_test {

using namespace hosttest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(HostObject, NewHostHoldsTheDeckWithTheLockOnAndNothingPlaying) {
  RecordingListener events;
  auto host = NewHost("pc-1", "  ", "192.168.1.10", "Linux PC", &events);
  EXPECT_EQ(host->DjId(), "pc-1");
  EXPECT_TRUE(host->MasterLocked());
  EXPECT_FALSE(host->HandLocked());
  EXPECT_TRUE(host->Queue().empty());
  EXPECT_EQ(host->State(), wire::EmptyState());
  EXPECT_EQ(host->HostName(), "Phone");  // nothing visible in the name given

  // Without the note companion the host's notes go to the sync log line.
  host->hostNote("a note");
  EXPECT_THAT(events.Copy(events.syncLines), ElementsAre("a note"));

  const std::vector<wire::Member> alone = host->buildMembers();
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].Id, "pc-1");
  EXPECT_TRUE(alone[0].IsHost);
  EXPECT_TRUE(alone[0].IsDj);
  EXPECT_EQ(alone[0].Wall, wire::WallCap::Can);
  EXPECT_TRUE(alone[0].CanRest);
  EXPECT_EQ(alone[0].Ip, "192.168.1.10");
}

TEST(HostObject, SeedCarriesThePartyAndMarksALockHeldForAMember) {
  struct Case {
    std::string djId;
    bool locked;
    std::string wantDj;
    bool wantHandLocked;
  };
  const Case cases[] = {
      {"phone-7", true, "phone-7", true},
      {"phone-7", false, "phone-7", false},
      {"pc-1", true, "pc-1", false},  // the host's own id
      {"", true, "pc-1", false},      // keeps the deck holder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.djId + (c.locked ? " locked" : " open"));
    RecordingListener events;
    auto host = NewHost("pc-1", "Host", "", "", &events);
    const wire::PlaybackState playing = wire::YtState("dQw4w9WgXcQ", "Song", true, 1000, 5000, 9);
    host->Seed(playing, std::vector<wire::QueueItem>{wire::YtQueueItem("abcdefghijk", "Next")},
               c.djId, c.locked);
    EXPECT_EQ(host->DjId(), c.wantDj);
    EXPECT_EQ(host->MasterLocked(), c.locked);
    EXPECT_EQ(host->HandLocked(), c.wantHandLocked);
    EXPECT_EQ(host->State(), playing);
    EXPECT_EQ(host->Queue().size(), 1u);
  }
}

TEST(HostObject, BusyPortIsReportedAndAnyFreePortServes) {
  // Hold a port on the address the host will ask for.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int busy = ntohs(addr.sin_port);

  RecordingListener events;
  HostOptions o;
  o.listenIp = "127.0.0.1";
  auto host = NewHost("pc-1", "Host", "", "", &events, o);
  EXPECT_EQ(host->Start(busy), -1);
  const std::vector<std::string> errors = events.Copy(events.errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Could not open port " + std::to_string(busy) + ": "));
  EXPECT_THAT(errors[0], HasSubstr("in use"));

  const int port = host->Start(0);
  EXPECT_GT(port, 0);
  EXPECT_NE(port, busy);
  Peer peer("127.0.0.2", port);
  peer.Hello("phone-1");
  EXPECT_TRUE(peer.NextOf("welcome"));
  host->Stop();  // after it the host calls nobody: events may go
  EXPECT_TRUE(peer.ClosedByHost());
  ::close(holder);
}

// A clock whose readings off the test's own thread can be made to take a while, and that counts
// the readings taken after the test said it was gone.
class LingeringClock final : public mono::Clock {
 public:
  int64_t NowMs() const override {
    if (std::this_thread::get_id() != owner_ && lingerMs.load() > 0) {
      lingering.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs.load()));
      if (gone.load()) readAfterGone.fetch_add(1);
    }
    return mono::kOffsetMs;
  }
  std::atomic<int> lingerMs{0};
  mutable std::atomic<int> lingering{0};
  std::atomic<bool> gone{false};
  mutable std::atomic<int> readAfterGone{0};

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
};

TEST(HostObject, NoLineReadsTheHostsClockOnceStopHasReturned) {
  LingeringClock clock;
  NotingListener events;
  HostOptions o;
  o.clock = &clock;
  o.timersByHand = true;
  o.listenIp = "127.0.0.1";
  auto host = NewHost("pc-1", "Host", "", "", &events, o);
  const int port = host->Start(0);
  ASSERT_GT(port, 0);
  Peer peer("127.0.0.2", port);
  ASSERT_TRUE(Eventually([&] { return host->snapshotConns().size() == 1; }));
  // The line's reader stamps the line it reads with the clock, and stays there a while.
  clock.lingerMs.store(200);
  peer.Say(R"({"type":"heard"})");
  ASSERT_TRUE(Eventually([&] { return clock.lingering.load() > 0; }));
  host->Stop();
  clock.gone.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(clock.readAfterGone.load(), 0) << "a line read the clock after Stop had returned";
  host.reset();
}

// After a take-over the old deck holder "phone-dj" had address 127.0.0.80.
class DeckWaitTest : public ::testing::Test {
 protected:
  DeckWaitTest() { f.host->SeedDjLine("phone-dj", "127.0.0.80", 60000); }
  void SetUp() override { f.host->Seed(std::nullopt, std::nullopt, "phone-dj", true); }

  HostFixture f;
};

TEST_F(DeckWaitTest, BackFromTheSameAddressInTimeKeepsTheDeck) {
  f.Advance(59999);
  auto dj = f.Join("127.0.0.80", "phone-dj", {{"name", "Deejay"}});
  ASSERT_TRUE(dj);
  EXPECT_TRUE(f.events.WaitFor(
      f.events.syncLines, "🎛 Deejay is back after the take-over — the deck is still theirs"));
  EXPECT_EQ(f.host->DjId(), "phone-dj");
  const auto list = f.host->buildMembers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[1].IsDj);

  // The wait is over: its time passing changes nothing.
  f.Advance(1);
  EXPECT_EQ(f.host->DjId(), "phone-dj");

  // When the deck holder's line closes the deck comes home, and everyone is told.
  auto other = f.Join("127.0.0.81", "phone-2");
  ASSERT_TRUE(other);
  dj->Close();
  auto setDj = other->NextOf("set_dj");
  ASSERT_TRUE(setDj);
  EXPECT_EQ(wire::OptString(&*setDj, "djId", ""), "pc-00000000000000aa");
  auto after = other->NextOf("members");
  ASSERT_TRUE(after);
  const auto left = wire::MembersFromJSON(wire::OptArray(&*after, "list"));
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].IsDj);
  EXPECT_EQ(left[1].Id, "phone-2");
  EXPECT_TRUE(f.events.WaitFor(f.events.notes, "👋 Deejay left — its line closed: "));
}

TEST_F(DeckWaitTest, BackFromAnotherAddressLeavesTheDeckWithTheHost) {
  Peer dj("127.0.0.90", f.port);
  dj.Hello("phone-dj", {{"name", "Deejay"}});
  // Announced to every line, this one included, before its welcome.
  auto setDj = dj.NextOf("set_dj");
  ASSERT_TRUE(setDj);
  EXPECT_EQ(wire::OptString(&*setDj, "djId", ""), "pc-00000000000000aa");
  EXPECT_TRUE(dj.NextOf("welcome"));
  EXPECT_TRUE(f.events.WaitFor(f.events.syncLines,
                               "🎛 Deejay came back from another address — the deck stays with "
                               "this host; they can ask for it"));
  EXPECT_EQ(f.host->DjId(), "pc-00000000000000aa");
}

TEST_F(DeckWaitTest, NoReturnWithinAMinuteGivesTheDeckToTheHost) {
  f.Advance(59999);
  EXPECT_EQ(f.host->DjId(), "phone-dj");
  f.Advance(1);
  EXPECT_EQ(f.host->DjId(), "pc-00000000000000aa");
  EXPECT_EQ(f.events.Count(f.events.syncLines,
                           "🎛 the master did not come back within a minute of the take-over — "
                           "the deck is this host's; they can ask for it"),
            1);
  EXPECT_THAT(f.events.Copy(f.events.djChanges), ElementsAre("pc-00000000000000aa"));
}

TEST_F(DeckWaitTest, HandingTheDeckElsewhereCancelsTheWait) {
  auto member = f.Join("127.0.0.85", "phone-2");
  ASSERT_TRUE(member);
  f.host->setDj("phone-2");
  f.Advance(60000);
  EXPECT_EQ(f.host->DjId(), "phone-2");
  EXPECT_EQ(f.events.Count(f.events.syncLines, "did not come back"), 0);
}

}  // namespace host_object_test
}  // namespace palimbrosa::party

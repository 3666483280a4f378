// Sharing crate tracks with the party and copying party files: a hosting App with phones on its
// party line, a member App in the party of a host the test plays line by line, and another
// device's file server played by the test, on a clock moved by hand.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/songs/songs.h"
#include "dj_fixture.h"
#include "fileserver_fake.h"
#include "phone.h"
#include "volume_fixture.h"
#include "wire/playback_state.h"
#include "wire/queue_item.h"

namespace palimbrosa::app::djtest {
namespace sharing_test {

using ::testing::ElementsAre;
using toast = CratePc::toast;

// A hosting PC that shares from 10.9.0.1, with its crate's files made by sox.
struct HostingPc : CratePc {
  HostingPc() {
    pc.app->Start();
    port = pc.host(false);
    EXPECT_GT(port, 0);
  }
  ~HostingPc() {
    pc.app->leaveParty("the test is over");
    pc.app->Stop();
  }
  // Adds a file of that tone to the crate; its id.
  std::string add(int hz, const std::string& name = "") {
    const std::string path = wav(home / ((name.empty() ? std::to_string(hz) : name) + ".wav"), hz);
    const size_t before = crateRows().size();
    dj().djAddPaths({path});
    const wire::List rows = crateRows();
    EXPECT_EQ(rows.size(), before + 1);
    return wire::OptString(rows.back().ifObject(), "id", "");
  }
  wire::PlaybackState state() { return pc.app->karSnap().state; }
  std::vector<wire::QueueItem> queue() { return pc.app->karSnap().queue; }
  std::shared_ptr<party::Host> host() { return pc.app->karSnap().host; }
  bool playing(const std::string& id) {
    return eventually([&] { return state().IsFile() && state().FileId == id; });
  }

  AnyAddress anyAddress;
  testing::Restore<std::function<std::string()>> shareFrom{djShareAddr,
                                                           [] { return std::string("10.9.0.1"); }};
  int port = 0;
};

TEST(DjShare, APlayedTrackReachesThePhonesAndTheirCopiesGetItsBytes) {
  HostingPc h;
  const std::string id = h.add(440, "Artist - Tune");
  testing::Phone phone(h.port, "ph-000000000000cc", "Cleo");
  ASSERT_TRUE(phone.next("welcome"));

  h.say({{"m", "djPlay"}, {"id", id}});

  std::optional<wire::Object> st = phone.next(
      "state", [&](const wire::Object& m) { return wire::OptString(&m, "fileId", "") == id; });
  ASSERT_TRUE(st);
  EXPECT_EQ(wire::OptString(&*st, "source", ""), "file");
  EXPECT_EQ(wire::OptString(&*st, "title", ""), "Artist – Tune");
  EXPECT_EQ(wire::OptString(&*st, "srvIp", ""), "10.9.0.1");
  const int srvPort = wire::OptInt(&*st, "srvPort", 0);
  const std::string media = testing::readFile(h.dir() + "/media/" + id + ".wav");
  EXPECT_EQ(getFrom(srvPort, id), std::to_string(media.size()) + "\n" + media);
  EXPECT_EQ(h.notesStarting("PARTY", "🎧 ▶ play now: Artist – Tune from this PC (10.9.0.1:" +
                                         std::to_string(srvPort) + ")"),
            1);
}

TEST(DjShare, NothingIsPlayedForAnUnknownTrackOrOutsideAParty) {
  CratePc away;
  away.dj().djAddPaths({wav(away.home / "a.wav", 440)});
  const std::string id = wire::OptString(away.crateRows()[0].ifObject(), "id", "");
  const size_t urls = away.pc.page->count("fileUrl");
  away.say({{"m", "djPlay"}, {"id", id}});
  EXPECT_EQ(away.pc.page->count("fileUrl"), urls);
  EXPECT_EQ(away.pc.page->count("toast"), 1u);  // the add's

  HostingPc h;
  h.say({{"m", "djPlay"}, {"id", "no-such-track"}});
  EXPECT_FALSE(h.state().HasMedia());
  EXPECT_EQ(h.pc.page->count("fileUrl"), 0u);
}

TEST(DjShare, ATrackWhoseFileWasDeletedIsNamedAndNotPlayed) {
  HostingPc h;
  const std::string id = h.add(440, "Gone Song");
  std::filesystem::remove(h.dir() + "/media/" + id + ".wav");
  h.say({{"m", "djPlay"}, {"id", id}});
  EXPECT_EQ(h.toasts().back(), (toast{"DJ_GONE", 0, "Gone Song"}));
  EXPECT_FALSE(h.state().HasMedia());
}

// The mend: an address the copies refuse would play here and fail for good everywhere else.
TEST(DjShare, AnAddressTheCopiesRefuseIsNotSharedFrom) {
  for (const char* addr : {"169.254.3.4", "127.0.0.1", ""}) {
    SCOPED_TRACE(addr);
    HostingPc h;
    testing::Restore<std::function<std::string()>> from(djShareAddr,
                                                        [addr] { return std::string(addr); });
    const std::string id = h.add(440);
    h.say({{"m", "djPlay"}, {"id", id}});
    EXPECT_EQ(h.toasts().back(), (toast{"DJ_NO_ADDR", 0, ""}));
    EXPECT_FALSE(h.state().HasMedia());
    EXPECT_EQ(h.pc.page->count("fileUrl"), 1u);  // the add's only
  }
}

TEST(DjShare, AnAddressTheCopiesRefuseGivesWayToTheNext) {
  const struct {
    std::vector<std::string> candidates;  // the party line's, the party's, this PC's
    std::string from;
  } cases[] = {
      {{"127.0.0.1", "192.168.1.20"}, "192.168.1.20"},
      {{"169.254.3.4", "", "10.9.0.7"}, "10.9.0.7"},
      {{"10.9.0.1", "192.168.1.20"}, "10.9.0.1"},
      {{"", "127.0.0.1"}, "127.0.0.1"},  // none the copies take: named in the refusal
      {{"", ""}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(djShareAddrOf(c.candidates), c.from) << ::testing::PrintToString(c.candidates);
}

TEST(DjQueueAll, QueuesOnlyWhatThePartyLacksWithinTheQueuesRoom) {
  struct queueCase {
    const char* name;
    int queued;   // id songs queued before
    size_t want;  // file items queued after
  };
  for (const queueCase tc : {queueCase{"room for one", 79, 1}, queueCase{"no room", 80, 0}}) {
    SCOPED_TRACE(tc.name);
    HostingPc h;
    h.add(300);
    h.add(400);
    // Something plays, so that the id songs wait in the queue.
    h.host()->DjLoad("dQw4w9WgXcQ", "Playing");
    for (int i = 0; i < tc.queued; i++) {
      const std::string vid = fmt::format("song{:07d}", i);
      (void)h.host()->QueueAdd("Bob", "pc-00000000000000bb", wire::YtQueueItem(vid, "Q"));
    }
    ASSERT_TRUE(eventually([&] { return h.queue().size() == static_cast<size_t>(tc.queued); }));
    h.say({{"m", "djQueueAll"}});
    size_t files = 0;
    for (const wire::QueueItem& it : h.queue())
      files += it.IsFileItem();
    EXPECT_EQ(files, tc.want);
    EXPECT_EQ(h.pc.page->count("fileUrl"), 2 + tc.want);  // the adds', then the queued
  }
}

TEST(DjQueueAll, SkipsWhatPlaysOrIsQueuedAlready) {
  HostingPc h;
  const std::string a = h.add(300), b = h.add(400), c = h.add(500);
  h.say({{"m", "djPlay"}, {"id", a}});
  ASSERT_TRUE(h.playing(a));
  h.say({{"m", "djQueue"}, {"id", b}});
  ASSERT_TRUE(eventually([&] { return h.queue().size() == 1; }));
  h.say({{"m", "djQueueAll"}});
  ASSERT_TRUE(eventually([&] { return h.queue().size() == 2; }));
  EXPECT_EQ(h.queue()[1].FileId, c);
  EXPECT_EQ(h.queue()[1].AddedBy, "Alice");
}

TEST(DjQueueAll, StopsAtTheFirstTrackThatCannotBeShared) {
  HostingPc h;
  h.host()->DjLoad("dQw4w9WgXcQ", "Playing");
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++)
    ids.push_back(h.add(300 + 100 * i, "s" + std::to_string(i)));
  std::filesystem::remove(h.dir() + "/media/" + ids[1] + ".wav");
  h.say({{"m", "djQueueAll"}});
  ASSERT_TRUE(eventually([&] { return h.queue().size() == 1; }));
  EXPECT_EQ(h.queue()[0].FileId, ids[0]);
  EXPECT_EQ(h.toasts().back(), (toast{"DJ_GONE", 0, "s1"}));
  EXPECT_EQ(h.notesStarting("PARTY", "🎧 "), h.notesStarting("PARTY", "🎧 added to the crate: ") +
                                                h.notesStarting("PARTY", "🎧 the media"));
}

// The mend: a track taken out of the crate while the party has it queued stays servable.
TEST(DjEvict, SparesWhatThisPcStillServes) {
  // The media folder is over its cap from the start: only what is kept stays. The cap is set
  // before the crate makes its cache, which the App's copy tasks go on reading.
  struct capOfOneByte {
    capOfOneByte() { djCacheCapBytes = 1; }
    ~capOfOneByte() { djCacheCapBytes = 1610612736; }
  } cap;
  HostingPc h;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; i++)
    ids.push_back(h.add(300 + 100 * i));
  for (const std::string& id : ids)
    h.say({{"m", "djQueue"}, {"id", id}});
  ASSERT_TRUE(h.playing(ids[0]));
  ASSERT_TRUE(eventually([&] { return h.queue().size() == 3; }));
  const int srvPort = h.state().SrvPort;
  h.say({{"m", "djRemove"}, {"id", ids[3]}});
  h.dj().djEvict();
  const std::string media = testing::readFile(h.dir() + "/media/" + ids[3] + ".wav");
  ASSERT_FALSE(media.empty());
  EXPECT_EQ(getFrom(srvPort, ids[3]), std::to_string(media.size()) + "\n" + media);
}

TEST(DjShare, LeavingThePartyClosesThisPcsServer) {
  HostingPc h;
  const std::string id = h.add(440);
  h.say({{"m", "djPlay"}, {"id", id}});
  ASSERT_TRUE(h.playing(id));
  const int srvPort = h.state().SrvPort;
  ASSERT_TRUE(getFrom(srvPort, id));
  h.pc.app->leaveParty("done");
  EXPECT_TRUE(eventually([&] { return !getFrom(srvPort, id); }));
  // A share in the next party listens again.
  h.port = h.pc.host(false);
  h.say({{"m", "djPlay"}, {"id", id}});
  ASSERT_TRUE(h.playing(id));
  EXPECT_TRUE(getFrom(h.state().SrvPort, id));
}

// ---- skip the silence and loop the crate ----

// A hosting PC whose crate's tracks carry measures, skip the silence and loop the crate as given.
struct DeckPc : HostingPc {
  // Puts a sox file under id into the media folder and the track into the crate.
  void track(const std::string& id, int64_t durMs, int64_t firstMs, int64_t lastMs, int hz) {
    std::filesystem::create_directories(dir() + "/media");
    wav(dir() + "/media/" + id + ".wav", hz);
    tracks.push_back(R"({"id":")" + id + R"(","title":")" + id +
                     R"(","ext":"wav","size":100,"durMs":)" + std::to_string(durMs) +
                     R"(,"firstMs":)" + std::to_string(firstMs) + R"(,"lastMs":)" +
                     std::to_string(lastMs) + "}");
  }
  // Only before the crate is first used.
  void write(const std::string& opts) { testing::writeFile(crateFile(), crateJson(tracks, opts)); }
  // Ends the song playing now as its natural end would.
  void endSong() {
    const int64_t seq = state().Seq;
    pc.app->post([this, seq] { pc.app->songs().radioNotifyEndedSeq(host(), seq); });
  }
  std::vector<std::string> tracks;
};

TEST(DjSkip, EndsASongAtItsLastSoundOnce) {
  for (const int64_t last : {198000, 199000}) {
    SCOPED_TRACE(last);
    DeckPc d;
    d.track("quiet-end", 200000, 0, last, 440);
    d.write(R"({"skip":true})");
    d.say({{"m", "djPlay"}, {"id", "quiet-end"}});
    ASSERT_TRUE(d.playing("quiet-end"));
    const wire::PlaybackState s = d.state();
    // The party's place reaches 198,149 ms, then 198,150 ms.
    d.pc.clock.Set(s.AnchorMs + 198149 - s.PosMs);
    d.dj().djTick();
    ASSERT_TRUE(testing::drained(*d.pc.app));
    EXPECT_EQ(d.state().Seq, s.Seq);
    d.pc.clock.Advance(1);
    d.dj().djTick();
    d.dj().djTick();
    ASSERT_TRUE(testing::drained(*d.pc.app));
    const int ended = last == 198000 ? 1 : 0;
    EXPECT_EQ(d.notesStarting("PARTY",
                              "🎧 skip the silence: quiet-end ends at its last sound "
                              "(198 s, of 200 s)"),
              ended);
    EXPECT_EQ(d.state().Seq != s.Seq, ended == 1);
  }
}

TEST(DjSkip, StartsACrateSongAtItsFirstSoundWhenTheHostTakesIt) {
  for (const auto& [first, want] :
       std::vector<std::pair<int64_t, int64_t>>{{4200, 4200}, {200, 0}, {40000, 0}}) {
    SCOPED_TRACE(first);
    DeckPc d;
    d.track("late-start", 200000, first, 199000, 440);
    d.write(R"({"skip":true})");
    d.say({{"m", "djPlay"}, {"id", "late-start"}});
    ASSERT_TRUE(d.playing("late-start"));
    EXPECT_EQ(d.state().PosMs, want);
  }
}

TEST(DjLoop, PlaysTheNextCrateTrackAfterTheLast) {
  DeckPc d;
  d.track("song-a", 200000, 0, 0, 300);
  d.track("song-b", 200000, 0, 0, 400);
  d.track("song-c", 200000, 0, 0, 500);
  d.write(R"({"loop":true})");
  d.say({{"m", "djPlay"}, {"id", "song-c"}});
  ASSERT_TRUE(d.playing("song-c"));
  d.endSong();
  EXPECT_TRUE(d.playing("song-a"));
  EXPECT_TRUE(d.logged("PARTY", "🎧 🔁 loop the crate: song-a from this PC (10.9.0.1:" +
                                    std::to_string(d.state().SrvPort) + ")"));
}

// The mend for the duplicate ids is the second case: a crate whose tracks all carry the ended
// song's id plays it again instead of drawing for ever.
TEST(DjLoop, WithShuffleAndNoOtherTrackPlaysTheSameAgain) {
  for (int copies : {1, 2}) {
    SCOPED_TRACE(copies);
    DeckPc d;
    for (int i = 0; i < copies; i++)
      d.track("only-one", 200000, 0, 0, 300);
    d.write(R"({"loop":true,"shuffle":true})");
    d.say({{"m", "djPlay"}, {"id", "only-one"}});
    ASSERT_TRUE(d.playing("only-one"));
    const int64_t seq = d.state().Seq;
    d.endSong();
    EXPECT_TRUE(eventually([&] { return d.state().Seq > seq + 1 && d.state().Playing; }));
    EXPECT_EQ(d.state().FileId, "only-one");
  }
}

TEST(DjLoop, LeavesAnotherPcsFileToTheRadio) {
  DeckPc d;
  d.track("song-a", 200000, 0, 0, 300);
  d.write(R"({"loop":true})");
  d.say({{"m", "djOpen"}});
  d.host()->DjLoadFile("theirs", "Their Song", 5000, "10.9.0.2", 4000, false);
  ASSERT_TRUE(d.playing("theirs"));
  d.endSong();
  EXPECT_TRUE(d.logged("PARTY",
                       "📻 the auto-DJ follows YouTube songs only: nothing is queued "
                       "after a music file (Their Song), so the party waits for a song"));
  EXPECT_EQ(d.notesStarting("PARTY", "🎧 🔁 loop the crate"), 0);
}

// ---- copies on a member ----

// A member PC in the party of a host the test plays, with another device's file server.
struct MemberPc : CratePc {
  MemberPc() {
    pc.app->Start();
    pc.join(bob.port());
    EXPECT_TRUE(bob.welcome("pc-00000000000000bb"));
    EXPECT_TRUE(eventually([&] { return pc.app->karSnap().role == 2; }));
  }
  ~MemberPc() {
    pc.app->leaveParty("the test is over");
    pc.app->Stop();
  }
  // The host plays the file of that id from the other device's server.
  void plays(const std::string& id) {
    seq++;
    bob.write(wire::FileState(id, id, 1000, "127.0.0.1", files.port(), true, 0,
                              pc.clock.NowMs() + 1000, seq)
                  .ToJSON());
    EXPECT_TRUE(eventually([&] { return pc.app->karSnap().state.Seq == seq; }));
  }
  void queues(const std::vector<std::string>& ids) {
    wire::List list;
    for (const std::string& id : ids) {
      wire::QueueItem it = id.rfind("yt:", 0) == 0
                               ? wire::YtQueueItem(id.substr(3), id)
                               : wire::NewQueueItem("", "file", "", id, id, 1000, "127.0.0.1",
                                                    files.port(), "", "", 0, {});
      list.push_back(it.ToJSON());
    }
    bob.write({{"type", "queue"}, {"list", std::move(list)}});
  }
  // The page's messages of that name about the file id, as their "st" or "url".
  std::vector<std::string> said(const std::string& m, const std::string& id) {
    std::vector<std::string> out;
    for (const wire::Object& o : pc.page->named(m))
      if (wire::OptString(&o, "fileId", "") == id)
        out.push_back(m == "fileUrl" ? wire::OptString(&o, "url", "")
                                     : wire::OptString(&o, "st", ""));
    return out;
  }
  std::string music(int hz) {
    const std::string p = wav(home / ("m" + std::to_string(hz) + ".wav"), hz);
    return testing::readFile(p);
  }

  AnyAddress anyAddress;
  FakeFileServer files;
  volumetest::ScriptedHost bob;
  int64_t seq = 10;
};

TEST(DjCopies, AFileInTheMediaFolderIsAnnouncedWithoutACopy) {
  MemberPc m;
  std::filesystem::create_directories(m.dir() + "/media");
  wav(m.dir() + "/media/cached.wav", 440);
  m.plays("cached");
  ASSERT_TRUE(eventually([&] { return m.said("djFile", "cached").size() == 1; }));
  EXPECT_THAT(m.said("fileUrl", "cached"),
              ElementsAre("https://media.palimbrosa.invalid/cached.wav"));
  EXPECT_THAT(m.said("djFile", "cached"), ElementsAre("ready"));
  EXPECT_EQ(m.files.gets("cached"), 0);
}

TEST(DjCopies, ASongThatPlaysIsCopiedAndAnnounced) {
  MemberPc m;
  m.files.file("fresh", m.music(440));
  m.plays("fresh");
  // The address and the ready word leave on the App's loop one after the other.
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> st = m.said("djFile", "fresh");
    return m.said("fileUrl", "fresh").size() == 1 && !st.empty() && st.back() == "ready";
  }));
  EXPECT_THAT(m.said("fileUrl", "fresh"),
              ElementsAre("https://media.palimbrosa.invalid/fresh.wav"));
  EXPECT_EQ(m.said("djFile", "fresh").front(), "fetching");
  EXPECT_EQ(m.said("djFile", "fresh").back(), "ready");
  EXPECT_EQ(m.pc.notesStarting("NET", "🎧 the party's song fresh copied from 127.0.0.1:").size(),
            1u);
}

TEST(DjCopies, ACopyWorthARetryIsTriedOnceMoreAfterTheGap) {
  MemberPc m;
  m.files.answer("nosize", FakeFileServer::Answer::kNoSize);
  m.plays("nosize");
  ASSERT_TRUE(eventually([&] { return m.said("fileUrl", "nosize").size() == 1; }));
  EXPECT_THAT(m.said("djFile", "nosize"), ElementsAre("fetching", "failed"));
  EXPECT_THAT(m.said("fileUrl", "nosize"), ElementsAre(""));
  for (const wire::Object& f : m.pc.page->named("djFile"))
    if (wire::OptString(&f, "st", "") == "failed") {
      EXPECT_EQ(wire::OptString(&f, "why", ""), "the sharing device sent no size");
    }

  // A state for the same song 5 s later answers at once and arms no second retry.
  m.pc.after(5000);
  m.plays("nosize");
  ASSERT_TRUE(eventually([&] { return m.said("fileUrl", "nosize").size() == 2; }));
  EXPECT_EQ(m.files.gets("nosize"), 1);
  m.pc.after(15049);
  EXPECT_EQ(m.files.gets("nosize"), 1);
  m.pc.after(1);
  EXPECT_TRUE(eventually([&] { return m.files.gets("nosize") == 2; }));
  ASSERT_TRUE(eventually([&] { return m.said("fileUrl", "nosize").size() == 3; }));
  m.pc.after(30000);
  EXPECT_EQ(m.files.gets("nosize"), 2);
}

TEST(DjCopies, ASongTheSharerNoLongerHasIsNotAskedForAgainInThisParty) {
  MemberPc m;
  m.files.answer("gone", FakeFileServer::Answer::kGone);
  m.plays("gone");
  ASSERT_TRUE(eventually([&] { return m.said("fileUrl", "gone").size() == 1; }));
  m.pc.after(30000);
  m.plays("gone");
  ASSERT_TRUE(eventually([&] { return m.said("fileUrl", "gone").size() == 2; }));
  EXPECT_EQ(m.files.gets("gone"), 1);

  // In the next party it is asked for again.
  m.pc.app->leaveParty("again");
  m.pc.join(m.bob.port());
  ASSERT_TRUE(m.bob.welcome("pc-00000000000000bb"));
  m.plays("gone");
  EXPECT_TRUE(eventually([&] { return m.files.gets("gone") == 2; }));
}

TEST(DjCopies, TheQueuesThirdFileIsCopiedOnlyOnceItIsSecond) {
  MemberPc m;
  for (const char* id : {"q1", "q2", "q3"})
    m.files.file(id, m.music(300 + 100 * (id[1] - '0')));
  m.queues({"q1", "yt:dQw4w9WgXcQ", "q2", "q3"});
  ASSERT_TRUE(eventually([&] { return m.said("djFile", "q2").size() >= 2; }));
  ASSERT_TRUE(eventually([&] { return m.said("djFile", "q1").back() == "ready"; }));
  EXPECT_EQ(m.files.gets("q3"), 0);
  // Only copies announce themselves: the prefetch tells the page where each copy went.
  ASSERT_TRUE(eventually([&] { return !m.dj().djInit().prefetch; }));
  m.queues({"q2", "q3"});
  EXPECT_TRUE(eventually([&] { return m.files.gets("q3") == 1; }));
  EXPECT_EQ(m.files.gets("q2"), 1);
}

TEST(DjCopies, TwoQuickQueueChangesStartOnePrefetch) {
  MemberPc m;
  m.files.answer("slow", FakeFileServer::Answer::kStall, m.music(300));
  m.files.file("later", m.music(400));
  m.queues({"slow"});
  ASSERT_TRUE(eventually([&] { return m.files.stalling("slow"); }));
  m.queues({"later"});
  ASSERT_TRUE(eventually([&] { return m.pc.app->karSnap().queue.front().FileId == "later"; }));
  m.files.release();
  ASSERT_TRUE(eventually([&] { return !m.dj().djInit().prefetch; }));
  EXPECT_EQ(m.files.gets("later"), 0);
}

TEST(DjCopies, LeavingMidCopyIsSilentAndARejoinWaitsForTheRestOfTheGap) {
  MemberPc m;
  m.files.answer("cut", FakeFileServer::Answer::kStall, m.music(300));
  m.plays("cut");
  ASSERT_TRUE(eventually([&] { return m.files.stalling("cut"); }));
  m.pc.app->leaveParty("off");
  ASSERT_TRUE(eventually([&] { return m.dj().djInit().fetching.empty(); }));
  EXPECT_THAT(m.said("djFile", "cut"), ElementsAre("fetching"));
  EXPECT_TRUE(m.pc.notesStarting("NET", "🎧 the party's song cut could not be copied").empty());

  m.pc.after(5000);
  m.pc.join(m.bob.port());
  ASSERT_TRUE(m.bob.welcome("pc-00000000000000bb"));
  m.files.answer("cut", FakeFileServer::Answer::kFile, m.music(300));
  m.plays("cut");
  ASSERT_TRUE(eventually([&] { return m.said("fileUrl", "cut").size() == 1; }));
  EXPECT_THAT(m.said("fileUrl", "cut"), ElementsAre(""));
  m.pc.after(15049);
  EXPECT_EQ(m.files.gets("cut"), 1);
  m.pc.after(1);
  EXPECT_TRUE(eventually([&] { return m.said("djFile", "cut").back() == "ready"; }));
}

// A host that names song after song whose sharer stalls makes this PC dial only so often.
TEST(DjCopies, AtMostThreeCopiesRunAtOnceAndTheSongThatPlaysAsksAgain) {
  MemberPc m;
  const std::vector<std::string> ids = {"s1", "s2", "s3", "s4", "s5"};
  for (const std::string& id : ids)
    m.files.answer(id, FakeFileServer::Answer::kStall, m.music(440));
  for (size_t i = 0; i < 3; i++) {
    m.plays(ids[i]);
    ASSERT_TRUE(eventually([&] { return m.files.stalling(ids[i]); })) << ids[i];
  }
  m.plays("s4");
  m.plays("s5");
  // Each song's answer comes from a step of its own, in no fixed order.
  ASSERT_TRUE(eventually([&] {
    return m.said("fileUrl", "s4").size() == 1 && m.said("fileUrl", "s5").size() == 1;
  }));
  EXPECT_THAT(m.said("fileUrl", "s4"), ElementsAre(""));
  EXPECT_THAT(m.said("fileUrl", "s5"), ElementsAre(""));
  EXPECT_EQ(m.files.gets("s4") + m.files.gets("s5"), 0);

  auto ready = [&](const std::string& id) {
    const std::vector<std::string> st = m.said("djFile", id);
    return !st.empty() && st.back() == "ready";
  };
  m.files.release();
  ASSERT_TRUE(eventually([&] { return ready("s1") && ready("s2") && ready("s3"); }));
  m.pc.after(kDjCopyWaitMs + 50);
  EXPECT_TRUE(eventually([&] { return ready("s5"); }));
  EXPECT_EQ(m.files.gets("s4"), 0) << "a song no longer playing was asked for";
}

TEST(DjCopies, AQueuedTrackWhileTheLineIsDownIsHeldAndAnnounced) {
  MemberPc m;
  AnyAddress any;
  testing::Restore<std::function<std::string()>> from(djShareAddr,
                                                      [] { return std::string("10.9.0.1"); });
  m.dj().djAddPaths({wav(m.home / "a.wav", 300), wav(m.home / "b.wav", 400)});
  m.bob.drop();
  ASSERT_TRUE(m.pc.viewBecomes(
      [](const wire::Object& v) { return !wire::OptBool(&v, "connected", true); }));
  const size_t urls = m.pc.page->count("fileUrl");
  m.say({{"m", "djQueueAll"}});
  EXPECT_EQ(m.pc.page->count("fileUrl"), urls + 2);
  EXPECT_EQ(m.notesStarting("PARTY", "🎧 2 crate tracks queued from this PC"), 1);
  EXPECT_EQ(m.notesStarting("PARTY", "🎵 queued locally while the wire is down"), 2);
  const wire::Object view = m.pc.lastParty();
  EXPECT_EQ(wire::OptInt(&view, "held", 0), 2);
}

}  // namespace sharing_test
}  // namespace palimbrosa::app::djtest

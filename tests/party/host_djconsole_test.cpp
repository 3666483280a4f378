// The DJ console on the host: its load to the head of the queue, the pin that keeps it there
// while members vote, and its handover of the off-air deck's song to the party.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_dj_kit.h"

namespace palimbrosa::party {
namespace host_djconsole_test {

using namespace hosttest;

// Runs the console's loads and handovers against a host on a hand-moved clock and boils each
// outcome down to a short string that a table can compare. The helpers in Console queue, vote,
// load and hand over, then read back the queue or the playback state. The clock stands still
// unless a case advances it, so waits and anchors come out exact to the millisecond. The table
// gives each case a host of its own; the second test piles refusals onto one host and then checks
// that neither the queue nor the state's Seq has moved.
constexpr const char* kMemberSrv = "192.168.1.30";

// A host playing file A, with a phone that queues files from its own server.
struct Console {
  Console() {
    phone = f.Join("127.0.0.160", "ph-1");
    EXPECT_TRUE(phone);
    f.PlayFile("fileA");
  }
  void add(const std::string& fileId, int64_t size = 1000) {
    f.host->QueueAdd("Bo", "ph-1", wire::FileQueueItem(fileId, size, kMemberSrv, 9000, fileId));
  }
  // An empty string means the file is not queued, which the full-queue case reads as "c1 gone".
  std::string qidOf(const std::string& fileId) {
    for (const wire::QueueItem& q : f.host->Queue())
      if (q.FileId == fileId) return q.Qid;
    return "";
  }
  // The voter is just an id: "v1" and "v2" never join the party here, yet their votes sort the
  // queue.
  void vote(const std::string& voter, const std::string& fileId) {
    f.host->QueueVote(voter, qidOf(fileId));
  }
  // The file ids of the queue in order.
  std::string order() {
    std::string out;
    for (const wire::QueueItem& q : f.host->Queue())
      out += (out.empty() ? "" : ",") + q.FileId;
    return out;
  }
  // A file of this PC's crate, served from here.
  static wire::QueueItem crate(const std::string& fileId, int64_t size = 1000) {
    return wire::FileQueueItem(fileId, size, kDjSrv, kDjPort, "Crate " + fileId);
  }
  std::string load(const std::string& fileId, int64_t size = 1000) {
    const ConsoleLoaded got = f.host->DjConsoleLoad("DJ Kim", crate(fileId, size));
    return got.why.empty() ? "in " + std::to_string(got.inMs) : got.why;
  }
  // The handover's word (or its wait) and the state after it: "file pos anchor-now".
  std::string live(const wire::QueueItem& item, int64_t posMs, int64_t ahead, bool force = false,
                   const std::string& style = "", double beats = 0, double aBpm = 0,
                   double bBpm = 0) {
    // Taken once, before the call: the anchor asked for and the one read back are both measured
    // from it, so "fileA 0 1050" shows that the host kept the anchor to the millisecond.
    const int64_t now = f.clock.NowMs();
    const ConsoleLive got =
        f.host->DjConsoleLive(item, posMs, now + ahead, force, style, beats, aBpm, bBpm);
    // The wait is added only when there is one, so "late" stands bare while a copy still under way
    // reads "wait 5000".
    if (!got.why.empty()) return got.why + (got.waitMs > 0 ? " " + std::to_string(got.waitMs) : "");
    const wire::PlaybackState st = f.host->State();
    EXPECT_EQ(st.Seq, got.seq);
    return st.FileId + " " + std::to_string(st.PosMs) + " " + std::to_string(st.AnchorMs - now);
  }
  // The transitions published, "style div bpm obpm from".
  std::string xfades() {
    std::string out;
    // Other effects may be on record too, so only transitions count. The length is cast to int
    // because to_string would print a double 8 as "8.000000".
    for (const wire::DjFx& fx : f.events.Fxs())
      if (fx.Fx == "xfade")
        out += fx.Style + " " + std::to_string(static_cast<int>(fx.Div)) + " " +
               wire::Encode({{"b", fx.Bpm}, {"o", fx.Obpm}}) + " " + fx.From + ";";
    return out;
  }
  // x with two votes, p with none, y with one.
  void votedThree() {
    // By votes alone the order is x, y, p. With p last, a case can tell the pin's work from the
    // sort's.
    add("x");
    add("p");
    add("y");
    vote("v1", "x");
    vote("v2", "x");
    vote("v1", "y");
  }

  // Declared before the phone, so the phone's connection is destroyed first and the host it talks
  // to goes after it.
  DjFixture f;
  std::unique_ptr<Peer> phone;
};

TEST(HostDjConsole, LoadsPinsAndHandsOver) {
  struct Case {
    const char* what;
    std::function<std::string(Console&)> run;
    std::string want;
  };
  const Case cases[] = {
      {"a vote never moves a song ahead of the pinned one",
       [](Console& c) {
         c.votedThree();
         c.load("p");
         // This brings y level with x at two votes, and x keeps its place ahead. With no votes at
         // all, p is first only because it is pinned.
         c.vote("v3", "y");
         return c.order();
       },
       "p,x,y"},
      {"another member at the deck: the next change sorts the pinned song by its votes",
       [](Console& c) {
         c.votedThree();
         c.load("p");
         EXPECT_TRUE(c.f.host->setDj("ph-1"));
         // The vote is the change that sorts the queue again: with the deck in other hands, p
         // falls behind both songs that have votes.
         c.vote("v3", "y");
         return c.order();
       },
       "x,y,p"},
      {"loading the song that plays",
       [](Console& c) {
         c.add("x");
         return c.load("fileA") + " " + c.order();
       },
       "live x"},
      {"a crate file into a full queue whose own song makes way",
       [](Console& c) {
         // 79 songs leave one place, which c1 takes as the 80th. c2 then finds the queue full, but
         // c1 is the console's own and leaves for it, so the size stays at 80. In the next case
         // all 80 belong to members and none makes way.
         for (int i = 0; i < 79; i++)
           c.add("m" + std::to_string(i));
         const std::string first = c.load("c1");
         const size_t full = c.f.host->Queue().size();
         const std::string second = c.load("c2");
         const std::vector<wire::QueueItem> q = c.f.host->Queue();
         return first + " " + std::to_string(full) + " " + second + " " + q[0].FileId + " " +
                std::to_string(q.size()) + " " + (c.qidOf("c1").empty() ? "c1 gone" : "c1 kept");
       },
       "in 4000 80 in 4000 c2 80 c1 gone"},
      {"a full queue of the members' songs",
       [](Console& c) {
         for (int i = 0; i < 80; i++)
           c.add("m" + std::to_string(i));
         return c.load("c1");
       },
       "full"},
      {"a member's queued file moves to the head as it is, served from here",
       [](Console& c) {
         c.add("y");
         c.add("x");
         c.vote("v1", "x");
         const std::string qid = c.qidOf("x");
         const std::string got = c.load("x");
         // The queued entry itself is moved: its qid, adder and voter survive, while its server
         // changes from the member's address to this PC's.
         const wire::QueueItem head = c.f.host->Queue()[0];
         EXPECT_EQ(head.Qid, qid);
         EXPECT_EQ(head.AddedBy, "Bo");
         EXPECT_EQ(head.Voters, std::vector<std::string>{"v1"});
         // Not the console's own: the next load leaves it queued.
         c.load("z");
         return got + " " + head.SrvIp + " " + c.order();
       },
       "in 4000 192.168.1.20 z,x,y"},
      {"B after A, neither queued before: A leaves",
       [](Console& c) {
         c.load("a");
         c.load("b");
         return c.order();
       },
       "b"},
      {"a handover must be 1050 to 10000 ms ahead",
       [](Console& c) {
         // fileA is already on air, so no copy wait gets in the way and only the window decides.
         // Both of its ends are allowed.
         std::string out;
         for (int64_t ahead : {1049, 1050, 10000, 10001})
           out += (out.empty() ? "" : "; ") + c.live(Console::crate("fileA"), 0, ahead);
         return out;
       },
       "late; fileA 0 1050; fileA 0 10000; far"},
      {"the head of 3 s ago waits for the rest of its copy, unless forced",
       [](Console& c) {
         // 6,000,000 bytes take 8000 ms from the moment the file reaches the head. 3000 have
         // passed, so 5000 remain and 2000 ahead is too soon. The forced handover skips that wait
         // and takes h out of the queue, hence the empty order after the last space.
         c.load("h", 6'000'000);
         c.f.Advance(3000);
         const wire::QueueItem h = Console::crate("h", 6'000'000);
         const std::string unforced = c.live(h, 0, 2000);
         const std::string forced = c.live(h, 0, 2000, true);
         return unforced + "; " + forced + " " + c.order();
       },
       "wait 5000; h 0 2000 "},
      {"a file not queued waits for its whole copy from now",
       [](Console& c) {
         const std::string early = c.live(Console::crate("n"), 0, 3999);
         return early + "; " + c.live(Console::crate("n"), 0, 4000);
       },
       "wait 4000; n 0 4000"},
      {"with the phone gone, the PCs have a big file in a moment",
       [](Console& c) {
         // The host notices the closed connection in real time, not on the hand-moved clock, so
         // the case has to wait for it before it loads.
         c.phone->Close();
         EXPECT_TRUE(Eventually([&] { return !c.f.host->phoneInParty(); }, 5s));
         const std::string loaded = c.load("big", 21'168'000);
         // Without a phone the wait is 2000 ms. After 1000 of them, 1200 ahead covers what is left
         // for "big"; "n" was never queued, has no head start and still needs the full 2000.
         c.f.Advance(1000);
         return loaded + "; " + c.live(Console::crate("big", 21'168'000), 0, 1200) + "; " +
                c.live(Console::crate("n", 21'168'000), 0, 1200);
       },
       "in 2000; big 0 1200; wait 2000"},
      {"the song on air goes on from a new place and keeps what the rounds learnt",
       [](Console& c) {
         const int64_t plays = c.f.host->DjPlays();
         const std::string got = c.live(Console::crate("fileA"), 60000, 1500);
         return got + " plays +" + std::to_string(c.f.host->DjPlays() - plays);
       },
       "fileA 60000 1500 plays +0"},
      {"a new song starts afresh for the rounds, a negative place at 0",
       [](Console& c) {
         // 5000 ahead clears the 4000 ms copy wait of a file that is not queued, so the handover
         // goes through and the count of plays rises by one.
         const int64_t plays = c.f.host->DjPlays();
         const std::string got = c.live(Console::crate("n"), -5, 5000);
         return got + " plays +" + std::to_string(c.f.host->DjPlays() - plays);
       },
       "n 0 5000 plays +1"},
      {"blends: a length or style it cannot have announces none; tempos out of range go as 0",
       [](Console& c) {
         // n1 and n2 still go on air, as the "from" of the n3 transition shows; they just publish
         // no transition. In the output "b" is the tempo of the song coming in and "o" that of the
         // one going out. 250 and 40 are the last tempos kept, while 250.5 and 39.9 both become 0.
         c.live(Console::crate("n1"), 0, 5000, false, "fade", 32, 120, 120);
         c.live(Console::crate("n2"), 0, 5000, false, "blend", 8, 120, 120);
         c.live(Console::crate("n3"), 0, 5000, false, "fade", 8, 250, 40);
         c.live(Console::crate("n4"), 0, 5000, false, "bass", 16, 250.5, 39.9);
         return c.f.host->State().FileId + " " + c.xfades();
       },
       R"(n4 fade 8 {"b":40,"o":250} n2;bass 16 {"b":0,"o":0} n3;)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Console console;
    EXPECT_EQ(c.run(console), c.want);
  }
}

// The reasons pile up, as none is undone before the next, so the test also fixes which one wins:
// "deck" is told ahead of "floor", and "over" ahead of "deck".
TEST(HostDjConsole, RefusalsChangeNothing) {
  Console c;
  c.add("x");
  const int64_t seq = c.f.host->State().Seq;
  // x is at the head but has only just got there, so its 1000 bytes still need the full 4000 ms.
  EXPECT_EQ(c.live(Console::crate("x"), 0, 2000), "wait 4000");
  wire::QueueItem noFile = Console::crate("bad id!");
  EXPECT_EQ(c.load("bad id!"), "file");
  EXPECT_EQ(c.live(noFile, 0, 5000), "file");
  const wire::Object on{{"on", true}};
  ASSERT_EQ(c.f.host->KaraokeCommandWhy(&on), "");
  // 5000 ahead is past the copy wait, which leaves karaoke as the one reason to refuse.
  EXPECT_EQ(c.live(Console::crate("x"), 0, 5000), "floor");
  ASSERT_TRUE(c.f.host->setDj("ph-1"));
  EXPECT_EQ(c.load("y"), "deck");
  EXPECT_EQ(c.live(Console::crate("x"), 0, 5000), "deck");
  HostProbe::SetPartyOver(*c.f.host);
  EXPECT_EQ(c.load("y"), "over");
  EXPECT_EQ(c.order(), "x");
  // Seq is compared with its value from before the karaoke and deck changes, so those must not
  // move it either.
  EXPECT_EQ(c.f.host->State().Seq, seq);
}

}  // namespace host_djconsole_test
}  // namespace palimbrosa::party

// The switch reset between music files: when it is due, who needs it, how a member knows it, and
// that the phones that need it get it right before the new state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_peers.h"
#include "party/switch_reset.h"

namespace palimbrosa::party {
namespace host_switch_reset_test {

using namespace hosttest;
using ::testing::ElementsAre;

// Checks the reset first through the free functions that decide on, build and recognise the line,
// on hand-made states, then on a started host with peers, along both ways in kFileSwitches. File
// keeps size, server and anchor fixed, so the table cases differ only in id, title, number and
// playing flag. The host tests need their order: peers join first, then one file must be current
// before the next is played, because a reset is due only from file to file and carries the old
// file's number.
wire::PlaybackState File(const std::string& id, int64_t seq, bool playing = true) {
  return wire::FileState("Song " + id, id, 3000000, "192.168.1.10", 8080, playing, 0, 0, seq);
}

TEST(SwitchReset, IsDueOnlyBetweenTwoDifferentMusicFiles) {
  struct Case {
    const char* name;
    wire::PlaybackState old, next;
    bool due;
  };
  const Case cases[] = {
      {"file A to file B", File("fileA", 7), File("fileB", 8), true},
      {"a seek or pause in the same file", File("fileA", 7), File("fileA", 8, false), false},
      {"file to a site song", File("fileA", 7), wire::YtState("dQw4w9WgXcQ", "", true, 0, 0, 8),
       false},
      {"site song to a file", wire::YtState("dQw4w9WgXcQ", "", true, 0, 0, 7), File("fileB", 8),
       false},
      {"nothing to a file", wire::EmptyState(), File("fileB", 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<wire::Object> reset = switchResetFor(c.old, c.next);
    ASSERT_EQ(reset.has_value(), c.due);
    if (c.due) {
      // The reset carries the old state's number: 7 here, not the 8 of the state that follows it.
      EXPECT_EQ(*reset, SwitchResetLine(7));
    }
  }
}

// Compares the whole encoded text, so an added, missing or renamed key fails here. The keys stand
// in alphabetical order.
TEST(SwitchReset, LineIsTheEmptyStateOfTheOldSeqMarkedRs) {
  EXPECT_EQ(wire::Encode(SwitchResetLine(7)),
            R"({"anchorMs":0,"fileId":null,"fileSize":0,"playing":false,"posMs":0,"rs":1,)"
            R"("seq":7,"source":"yt","srvIp":null,"srvPort":0,"title":"","type":"state",)"
            R"("videoId":null})");
}

// A version counts only for ids of phones: the "pc-" and "ip-" rows have an empty one and still
// need nothing. For a phone, an empty or malformed version such as "6..1" is treated as old, while
// the two-part "6.62" ranks above 6.61.5.
TEST(SwitchReset, PhonesBefore6615AndUnknownVersionsNeedIt) {
  struct Case {
    std::string id, av;
    bool needs;
  };
  const Case cases[] = {
      {"phone-1", "6.61.4", true}, {"phone-1", "6.61.5", false}, {"phone-1", "6.62", false},
      {"phone-1", "", true},       {"phone-1", "6..1", true},    {"pc-0123456789abcdef", "", false},
      {"ip-10.0.0.7", "", false},
  };
  for (const Case& c : cases) {
    remote r;
    r.id = c.id;
    r.appVer = c.av;
    EXPECT_EQ(needsSwitchReset(&r), c.needs) << c.id << " " << c.av;
  }
  EXPECT_FALSE(needsSwitchReset(nullptr));  // a line that has not said hello
}

// Both conditions must hold: "rs" reads as 1, as a number or as text, and neither id names any
// media. Null, empty and absent ids all count as no media, so a state that carries a real id is
// never taken for a reset, even with "rs" set.
TEST(SwitchReset, MemberKnowsTheResetLineFromAState) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"state","rs":1,"videoId":null,"fileId":null,"seq":7})", true},
      {R"({"type":"state","rs":"1","seq":7})", true},
      {R"({"type":"state","rs":1,"videoId":"","fileId":""})", true},
      {R"({"type":"state","rs":0,"videoId":null})", false},
      {R"({"type":"state","rs":1,"videoId":"dQw4w9WgXcQ"})", false},
      {R"({"type":"state","rs":1,"fileId":"fileB"})", false},
      {R"({"type":"state","seq":7})", false},
  };
  for (const auto& [text, reset] : cases)
    EXPECT_EQ(IsSwitchReset(wire::Decode(text).value()), reset) << text;
}

// The two roads from one music file straight to another: the deck's file load and the queue.
struct FileSwitch {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*play)(Host& host, const wire::QueueItem& item);
};
const FileSwitch kFileSwitches[] = {
    {"DjLoadFile",
     [](Host& host, const wire::QueueItem& item) {
       host.DjLoadFile(item.FileId, item.Title, item.FileSize, item.SrvIp, item.SrvPort, false);
     }},
    {"the queue",
     [](Host& host, const wire::QueueItem& item) {
       // The first add plays at once; the next one waits for the queue to move on.
       const bool first = !host.State().HasMedia();
       // `first` has to be read before this add: on an idle host the add itself starts the item,
       // and HasMedia would then be true. Calling QueueNext after that first add would move on
       // from file A instead of switching to file B.
       host.QueueAdd("Ann", "phone-new", item);
       if (!first) host.QueueNext();
     }},
};

wire::QueueItem FileItem(const std::string& id) {
  return wire::FileQueueItem(id, 3000000, "192.168.1.10", 8080, "Song " + id);
}

TEST(SwitchReset, OldPhonesGetTheResetRightBeforeTheNextFile) {
  for (const FileSwitch& road : kFileSwitches) {
    SCOPED_TRACE(road.name);
    HostFixture f;
    auto old = f.Join("127.0.0.100", "phone-old", {{"av", "6.61.4"}});
    auto fresh = f.Join("127.0.0.101", "phone-new", {{"av", "6.61.5"}});
    auto unknown = f.Join("127.0.0.102", "phone-?");
    auto pc = f.Join("127.0.0.103", "pc-0123456789abcdef");
    // Must stay without a hello: it covers the null member case of needsSwitchReset on a running
    // host.
    Peer stranger("127.0.0.104", f.port);  // no hello yet: gets the state all the same
    ASSERT_TRUE(old && fresh && unknown && pc);
    ASSERT_TRUE(f.LineFrom("127.0.0.104"));

    road.play(*f.host, FileItem("fileA"));
    // Taken between the two plays, since the expected reset is built from file A's number, which
    // the second play replaces.
    const wire::PlaybackState a = f.host->State();
    road.play(*f.host, FileItem("fileB"));
    const wire::PlaybackState b = f.host->State();
    ASSERT_EQ(a.FileId, "fileA");
    ASSERT_EQ(b.FileId, "fileB");
    // One step only: the reset reuses the old number and does not use up one of its own.
    ASSERT_EQ(b.Seq, a.Seq + 1);

    const std::string reset = wire::Encode(SwitchResetLine(a.Seq));
    const std::string state = wire::Encode(b.ToJSON());
    // Each peer's lines up to file B's state (the joins' member lists and file A come before).
    auto upToState = [&](Peer& p) {
      std::vector<std::string> lines;
      // Also ends when no further line comes, so a state that never arrives shows up below as a
      // wrong last line.
      while (std::optional<std::string> line = p.Next()) {
        lines.push_back(*line);
        if (*line == state) break;
      }
      return lines;
    };
    for (Peer* p : {old.get(), unknown.get()}) {
      const std::vector<std::string> lines = upToState(*p);
      // Guards the `size() - 2` below, which would wrap around with fewer than two lines.
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines.back(), state);
      EXPECT_EQ(lines[lines.size() - 2], reset);  // right before the state, nothing between
      EXPECT_EQ(std::count(lines.begin(), lines.end(), reset), 1) << "none before file A";
    }
    for (Peer* p : {fresh.get(), pc.get(), &stranger}) {
      const std::vector<std::string> lines = upToState(*p);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), state);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), reset), 0);
    }
    {
      std::lock_guard lock(f.events.mu);
      // Old number, new number and how many members were sent the reset: 2, the old phone and the
      // one of unknown version. A single entry also shows that starting file A from nothing
      // reported none.
      EXPECT_THAT(f.events.resets, ElementsAre(std::make_tuple(a.Seq, b.Seq, 2)));
    }
    EXPECT_EQ(f.events.Count(f.events.notes, "no reset before the next file"), 0);
  }
}

TEST(SwitchReset, NoteWhenNoPhoneNeedsItIsWrittenOnce) {
  const std::string note =
      "🔁 no reset before the next file: every phone says Android 6.61.5 or later (it stops the "
      "last file itself)";
  for (const FileSwitch& road : kFileSwitches) {
    SCOPED_TRACE(road.name);
    {
      // A new host for each road and each block, so a note already written in one cannot silence
      // the next.
      HostFixture f;
      auto phone = f.Join("127.0.0.105", "phone-new", {{"av", "6.62"}});
      auto pc = f.Join("127.0.0.106", "pc-0123456789abcdef");
      ASSERT_TRUE(phone && pc);
      for (const char* file : {"fileA", "fileB", "fileC"})
        road.play(*f.host, FileItem(file));
      EXPECT_EQ(f.host->State().FileId, "fileC");
      EXPECT_EQ(f.events.Copy(f.events.notes).back(), note);
      // Three files make two due switches, A to B and B to C, yet the note stands once.
      EXPECT_EQ(f.events.Count(f.events.notes, "no reset before"), 1);
      std::lock_guard lock(f.events.mu);
      EXPECT_TRUE(f.events.resets.empty());
    }
    {
      HostFixture f;  // PCs only: no phone to speak of
      auto pc = f.Join("127.0.0.107", "pc-0123456789abcdef");
      ASSERT_TRUE(pc);
      road.play(*f.host, FileItem("fileA"));
      road.play(*f.host, FileItem("fileB"));
      EXPECT_EQ(f.host->State().FileId, "fileB");
      // The same due switch with no reset sent, but the note speaks of phones, so a party without
      // any gets none.
      EXPECT_EQ(f.events.Count(f.events.notes, "no reset before"), 0);
    }
  }
}

}  // namespace host_switch_reset_test
}  // namespace palimbrosa::party

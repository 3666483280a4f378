// The successor every member picks from the same list, and the song carried onto a new clock.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/migration.h"

namespace palimbrosa::engine {
namespace migration_test {

wire::Member m(const std::string& id, bool host, bool dj, const std::string& ip) {
  wire::Member x;
  x.Id = id;
  x.Name = id;
  x.IsHost = host;
  x.IsDj = dj;
  x.Ip = ip;
  return x;
}

// A candidate must have an address and must not be the host. Among those left the deck holder
// wins, and otherwise the smallest id does, so that the order of the list plays no part: pc-b is
// picked although pc-c stands before it. Ids compare by code unit, which puts B (0x42) before a
// (0x61).
TEST(PickSuccessor, Table) {
  struct Case {
    const char* what;
    std::vector<wire::Member> list;
    const char* want;  // "" none
  };
  const Case cases[] = {
      {"the deck holder before a smaller id",
       {m("pc-a", true, false, "10.0.0.1"), m("pc-c", false, true, "10.0.0.3"),
        m("pc-b", false, false, "10.0.0.2")},
       "pc-c"},
      {"no deck holder: the smallest id",
       {m("pc-a", true, false, "10.0.0.1"), m("pc-c", false, false, "10.0.0.3"),
        m("pc-b", false, false, "10.0.0.2")},
       "pc-b"},
      {"UTF-16 order: upper case first",
       {m("a", false, false, "10.0.0.1"), m("B", false, false, "10.0.0.2")}, "B"},
      {"a prefix before its longer id", {m("pc-ab", false, false, "10.0.0.1"),
                                         m("pc-a", false, false, "10.0.0.2")}, "pc-a"},
      {"no address: never, even holding the deck",
       {m("pc-a", true, false, "10.0.0.1"), m("pc-b", false, true, ""),
        m("pc-z", false, false, "10.0.0.9")},
       "pc-z"},
      {"the host is never its own successor", {m("pc-a", true, true, "10.0.0.1")}, ""},
      {"nobody", {}, ""},
  };
  for (const Case& c : cases) {
    std::optional<wire::Member> got = PickSuccessor(c.list);
    // No successor is compared as an empty id, which none of the members in the table has.
    EXPECT_EQ(got ? got->Id : "", c.want) << c.what;
  }
}

// Source starts empty and KeepPlaying starts true so that the tests can see Reanchor change both:
// the first becomes "yt", the second false.
wire::PlaybackState song(bool playing, int64_t pos, int64_t anchor) {
  wire::PlaybackState s;
  s.Source = "";
  s.VideoId = "abcdefghijk";
  s.Title = "Song";
  s.KaraokeOf = "zyxwvutsrqp";
  s.KeepPlaying = true;
  s.Playing = playing;
  s.PosMs = pos;
  s.AnchorMs = anchor;
  s.Seq = 7;
  return s;
}

// The time between the anchor and the old clock is what gets carried over. An anchor still ahead
// keeps its distance: 102000 - 100000 = 2000, so the new anchor is 5000 + 2000 = 7000. An anchor
// in the past is turned into position, 30000 + 4000 = 34000, and the song is anchored at the new
// clock's present. A paused song gains nothing, even with its anchor 50 s back.
TEST(Reanchor, Table) {
  // The old clock reads 100000 now, the new one 5000.
  const int64_t oldNow = 100000, newNow = 5000;
  struct Case {
    const char* what;
    wire::PlaybackState in;
    bool playing;
    int64_t pos, anchor;
  };
  const Case cases[] = {
      {"a start 2 s ahead keeps its lead", song(true, 0, 102000), true, 0, 7000},
      {"30 s in, anchored 4 s ago: 34 s now", song(true, 30000, 96000), true, 34000, 5000},
      {"anchored right now", song(true, 30000, 100000), true, 30000, 5000},
      {"paused keeps its place", song(false, 30000, 50000), false, 30000, 5000},
  };
  for (const Case& c : cases) {
    base::Result<wire::PlaybackState> r = Reanchor(c.in, oldNow, newNow);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    const wire::PlaybackState& got = *r;
    EXPECT_EQ(got.Playing, c.playing) << c.what;
    EXPECT_EQ(got.PosMs, c.pos) << c.what;
    EXPECT_EQ(got.AnchorMs, c.anchor) << c.what;
    // The carried state's Seq is 1000 above the old one, here 7 + 1000.
    EXPECT_EQ(got.Seq, 1007) << c.what;
    EXPECT_EQ(got.Source, "yt") << c.what;
    EXPECT_EQ(got.KaraokeOf, "zyxwvutsrqp") << c.what;
    EXPECT_EQ(got.Title, "Song") << c.what;
    EXPECT_FALSE(got.KeepPlaying) << c.what;
  }
  // A state with no media comes back equal in every field, so Seq stays 42 rather than 1042 and
  // the anchor stays 99 rather than moving to the new clock.
  wire::PlaybackState none;
  none.Seq = 42;
  none.AnchorMs = 99;
  EXPECT_EQ(*Reanchor(none, oldNow, newNow), none) << "no media: unchanged, Seq kept";
  // A file has no VideoId and still counts as media; its Source is kept, since "yt" only fills in
  // an empty one for a video.
  wire::PlaybackState file = song(true, 0, 90000);
  file.VideoId.clear();
  file.Source = "file";
  file.FileId = "f1";
  EXPECT_EQ(Reanchor(file, oldNow, newNow)->Source, "file");
}

// The old host's last state and clock may hold any 64-bit number: a sum that would run past the
// range is refused with the numbers that made it, and one that fits is carried, however far.
TEST(Reanchor, NumbersThatWouldRunPastThe64BitRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // 2^62 fits on its own, but taking it from an anchor at the bottom of the range, or adding it to
  // one at the top, runs past 64 bits.
  constexpr int64_t kFar = int64_t{1} << 62;
  wire::PlaybackState lastSeq = song(false, 0, 0);
  // 2^53 - 1 is the largest number up to which a double holds every integer exactly. lastSeq plus
  // 1000 gives 2^53, one too many, while fitsSeq plus 1000 lands on the limit itself.
  constexpr int64_t kLastExact = (int64_t{1} << 53) - 1;
  lastSeq.Seq = kLastExact - 999;
  wire::PlaybackState fitsSeq = song(false, 0, 0);
  fitsSeq.Seq = kLastExact - 1000;
  wire::PlaybackState topSeq = song(true, 0, 0);
  topSeq.Seq = kMax;
  struct Case {
    const char* what;
    wire::PlaybackState in;
    int64_t oldNow, newNow;
    // A refused row leaves pos and anchor at 0, and they are not compared.
    const char* refused;  // "" carried
    int64_t pos = 0, anchor = 0;
  };
  // Each step of the sum has its own message. With the anchor at kFar and the old clock at 1 -
  // kFar, the lead is 2^63 - 1 and still fits; only adding it to the new clock's 5000 fails. With
  // the anchor at the bottom and the old clock at 0, the anchor less the clock fits, but the time
  // played would be 2^63, one past the top. The paused row has an anchor and clock whose
  // difference would not fit either, yet it is carried because a paused song never needs that
  // difference.
  const Case cases[] = {
      {"an anchor at the bottom of the range, the old clock far ahead", song(true, 0, kMin), kFar,
       0,
       "the anchor -9223372036854775808 less the old clock's time 4611686018427387904 runs "
       "past the 64-bit range"},
      {"an anchor at the top, the old clock far behind", song(true, 0, kMax), -kFar, 0,
       "the anchor 9223372036854775807 less the old clock's time -4611686018427387904 runs past "
       "the 64-bit range"},
      {"a lead that fits, on a new clock it cannot be added to", song(true, 0, kFar), 1 - kFar,
       5000,
       "the start 9223372036854775807 ms ahead of the new clock's time 5000 runs past the 64-bit "
       "range"},
      {"exactly the whole range since the anchor", song(true, 0, kMin), 0, 0,
       "the old clock's time 0 less the anchor -9223372036854775808 runs past the 64-bit range"},
      {"a position at the top, played on", song(true, kMax, 0), 4000, 0,
       "the position 9223372036854775807 plus the 4000 ms played since its anchor runs past the "
       "64-bit range"},
      {"a sequence number with no room for 1000 more", lastSeq, 0, 0,
       "the sequence number 9007199254739992 plus 1000 runs past the numbers the phones count "
       "exactly (9007199254740991)"},
      {"a sequence number at the top of the range", topSeq, 0, 0,
       "the sequence number 9223372036854775807 plus 1000 runs past the numbers the phones count "
       "exactly (9007199254740991)"},
      {"paused at the top: nothing is added to it", song(false, kMax, kMin), kFar, 0, "", kMax, 0},
      {"a lead of 2^62 on the new clock still fits", song(true, 0, kFar), 0, 5000, "", 0,
       kFar + 5000},
      {"the last sequence number that fits", fitsSeq, 0, 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    base::Result<wire::PlaybackState> got = Reanchor(c.in, c.oldNow, c.newNow);
    // The first character tells the rows apart: an empty text starts with the terminating zero and
    // means the state is carried.
    if (*c.refused) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.refused) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(got->PosMs, c.pos) << c.what;
    EXPECT_EQ(got->AnchorMs, c.anchor) << c.what;
    EXPECT_EQ(got->Seq, c.in.Seq + 1000) << c.what;
  }
}

}  // namespace migration_test
}  // namespace palimbrosa::engine

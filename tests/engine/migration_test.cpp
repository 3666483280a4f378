// The successor every member picks from the same list, and the song carried onto a new clock.
#include <gtest/gtest.h>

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
    EXPECT_EQ(got ? got->Id : "", c.want) << c.what;
  }
}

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
    wire::PlaybackState got = Reanchor(c.in, oldNow, newNow);
    EXPECT_EQ(got.Playing, c.playing) << c.what;
    EXPECT_EQ(got.PosMs, c.pos) << c.what;
    EXPECT_EQ(got.AnchorMs, c.anchor) << c.what;
    EXPECT_EQ(got.Seq, 1007) << c.what;
    EXPECT_EQ(got.Source, "yt") << c.what;
    EXPECT_EQ(got.KaraokeOf, "zyxwvutsrqp") << c.what;
    EXPECT_EQ(got.Title, "Song") << c.what;
    EXPECT_FALSE(got.KeepPlaying) << c.what;
  }
  wire::PlaybackState none;
  none.Seq = 42;
  none.AnchorMs = 99;
  EXPECT_EQ(Reanchor(none, oldNow, newNow), none) << "no media: unchanged, Seq kept";
  wire::PlaybackState file = song(true, 0, 90000);
  file.VideoId.clear();
  file.Source = "file";
  file.FileId = "f1";
  EXPECT_EQ(Reanchor(file, oldNow, newNow).Source, "file");
}

}  // namespace migration_test
}  // namespace palimbrosa::engine

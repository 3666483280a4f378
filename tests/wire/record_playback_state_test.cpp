/*
 * Checks the playback state record: the exact line it writes, how each field is read, the position
 * it gives for a moment in time, and what a derived state carries over. Read decodes an object
 * text and passes it to StateFromJSON; the writing cases go through ToJSON and Encode. The round
 * trip joins the two directions, so a change to a key or a guard has to suit reader and writer
 * alike.
 */
#include "wire/playback_state.h"

#include <gtest/gtest.h>

#include <limits>

#include "jrt/text.h"
#include "wire/codec.h"

namespace palimbrosa::wire {
namespace record_playback_state_test {

// Both ids have the eleven characters that the reader accepts; the first one with an extra
// character is refused below.
constexpr const char* kSong = "abcDEF123-_";
constexpr const char* kOther = "zyxWVU987_-";

// A null object reads as the empty state, so without the check on ok a text that fails to decode
// would pass in the cases that expect EmptyState().
PlaybackState Read(std::string_view json) {
  base::Result<Object> o = Decode(json);
  EXPECT_TRUE(o.ok()) << json;
  return StateFromJSON(o.ok() ? &*o : nullptr);
}

TEST(PlaybackStateRecord, WritesTheStateLine) {
  struct Case {
    const char* what;
    PlaybackState state;
    const char* json;
  };
  // The keys kv and kp are sent only when they apply, unlike the empty ids and address, which are
  // sent as null. That is why the first and last lines have neither key.
  const Case cases[] = {
      {"nothing loaded: empty ids and address are null", EmptyState(),
       R"({"anchorMs":0,"fileId":null,"fileSize":0,"playing":false,"posMs":0,"seq":0,)"
       R"("source":"yt","srvIp":null,"srvPort":0,"title":"","type":"state","videoId":null})"},
      {"a karaoke version playing, keep-playing mark on",
       YtState(kSong, "T <&>", true, 1500, 9000, 7).WithKaraokeOf(kOther).WithKeepPlaying(true),
       R"({"anchorMs":9000,"fileId":null,"fileSize":0,"kp":1,"kv":"zyxWVU987_-",)"
       R"("playing":true,"posMs":1500,"seq":7,"source":"yt","srvIp":null,"srvPort":0,)"
       R"("title":"T <&>","type":"state","videoId":"abcDEF123-_"})"},
      {"paused: the keep-playing mark is not sent",
       FileState("F", "file_1", 1234, "192.168.1.20", 8080, false, 0, 0, 2).WithKeepPlaying(true),
       R"({"anchorMs":0,"fileId":"file_1","fileSize":1234,"playing":false,"posMs":0,"seq":2,)"
       R"("source":"file","srvIp":"192.168.1.20","srvPort":8080,"title":"F","type":"state",)"
       R"("videoId":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Encode(c.state.ToJSON()), c.json);
  }
}

TEST(PlaybackStateRecord, ReadsEachFieldOnItsOwn) {
  // Applies one change to an empty state, so a case also checks that the fields it does not
  // mention stayed at their empty values.
  auto with = [](auto change) {
    PlaybackState s = EmptyState();
    change(s);
    return s;
  };
  struct Case {
    const char* json;
    PlaybackState want;
  };
  const Case cases[] = {
      {R"({"type":"state","videoId":null,"fileId":null,"srvIp":null})", EmptyState()},
      {"{}", EmptyState()},
      {R"({"source":""})", EmptyState()},
      {R"({"source":"other"})", with([](auto& s) { s.Source = "other"; })},
      // A refused id or address reads as empty; the other fields keep their values.
      {R"({"videoId":"abcDEF123-_x","srvIp":"8.8.8.8","fileId":"a.b","posMs":5,"title":"T"})",
       with([](auto& s) {
         s.PosMs = 5;
         s.Title = "T";
       })},
      {R"({"videoId":"abcDEF123-_","kv":"zyxWVU987_-","srvIp":"10.0.0.2","srvPort":"81"})",
       with([](auto& s) {
         s.VideoId = kSong;
         s.KaraokeOf = kOther;
         s.SrvIp = "10.0.0.2";
         s.SrvPort = 81;
       })},
      // Only a JSON boolean or its text is a switch; only the number 1 is a flag.
      {R"({"playing":"true"})", with([](auto& s) { s.Playing = true; })},
      {R"({"playing":1})", EmptyState()},
      {R"({"playing":true,"kp":1})", with([](auto& s) { s.Playing = s.KeepPlaying = true; })},
      {R"({"playing":true,"kp":true})", with([](auto& s) { s.Playing = true; })},
      {R"({"playing":false,"kp":1})", EmptyState()},
      {R"({"title":"\ta\tb\r\n"})", with([](auto& s) { s.Title = "a b"; })},
      {R"({"fileSize":-3,"anchorMs":"12","seq":1e3})", with([](auto& s) {
         s.FileSize = -3;
         s.AnchorMs = 12;
         s.Seq = 1000;
       })},
      // Extra keys, such as the switch-reset mark, change nothing.
      {R"({"posMs":1,"reset":1,"whatever":[1,2]})", with([](auto& s) { s.PosMs = 1; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Read(c.json), c.want);
  }
  EXPECT_EQ(StateFromJSON(nullptr), EmptyState());
  EXPECT_EQ(jrt::Len(Read(R"({"title":")" + std::string(200, 'x') + R"("})").Title), 160);
}

TEST(PlaybackStateRecord, WrittenStateReadsBackTheSame) {
  // The state that carries the keep-playing mark is also playing, because a paused state is
  // written without the mark and would lose it on the way.
  const PlaybackState states[] = {
      EmptyState(),
      YtState(kSong, "Song \xf0\x9f\x8e\xb5", true, 120000, 1 << 30, 42)
          .WithKaraokeOf(kOther)
          .WithKeepPlaying(true),
      FileState("File", "f-1", 83886080, "172.16.0.9", 42950, false, 777, 0, 3),
  };
  for (const PlaybackState& s : states) {
    base::Result<Object> back = Decode(Encode(s.ToJSON()));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(StateFromJSON(&*back), s);
  }
}

TEST(PlaybackStateRecord, PositionAtAnInstant) {
  constexpr int64_t kAnchor = 1'000'000;
  const PlaybackState playing = YtState(kSong, "", true, 10000, kAnchor, 1);
  // Position and anchor are the same as in playing, so a different answer at the same instant
  // comes from the pause alone.
  const PlaybackState paused = playing.Derive(false, 10000, kAnchor, 2);
  // Subtracting this anchor from the current time would give 1000000 + 2^63, which is past the
  // int64_t range, so it cannot go through the usual sum.
  constexpr int64_t kNoValue = std::numeric_limits<int64_t>::min();
  struct Case {
    const PlaybackState& state;
    int64_t now;
    int64_t want;
  };
  // At 2500 ms after the anchor a playing state stands at 10000 + 2500 = 12500. At 500 ms before
  // it, the plain sum would give 9500, but the answer is held at 10000.
  const Case cases[] = {
      {playing, kAnchor - 500, 10000},  // before the anchor the position stands
      {playing, kAnchor, 10000},       {playing, kAnchor + 2500, 12500},
      {paused, kAnchor + 2500, 10000}, {paused, kAnchor - 99999, 10000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.state.PosAt(c.now), c.want) << c.now;
  // An anchor that holds no value leaves the position standing.
  EXPECT_EQ(PosAt(10000, kNoValue, kAnchor), 10000);
}

TEST(PlaybackStateRecord, DeriveKeepsTheSongAndKaraokeNotTheMark) {
  const PlaybackState s =
      YtState(kOther, "V", true, 5, 6, 7).WithKaraokeOf(kSong).WithKeepPlaying(true);
  // SongVideoId gives KaraokeOf when that is set and VideoId otherwise, so both forms of a song
  // lead to the same id.
  EXPECT_EQ(s.SongVideoId(), kSong) << "the song itself, not its karaoke version";
  EXPECT_EQ(YtState(kSong, "", false, 0, 0, 0).SongVideoId(), kSong);
  // Playing, position, anchor and Seq come from the call, while ids and title come from s. The
  // mark is dropped, so a caller that wants it must set it again.
  const PlaybackState d = s.Derive(false, 100, 200, 8);
  EXPECT_EQ(d.VideoId, kOther);
  EXPECT_EQ(d.Title, "V");
  EXPECT_EQ(d.KaraokeOf, kSong);
  EXPECT_FALSE(d.KeepPlaying);
  EXPECT_EQ(d.PosMs, 100);
  EXPECT_EQ(d.AnchorMs, 200);
  EXPECT_EQ(d.Seq, 8);
  EXPECT_EQ(NewPlaybackState("", "", "", "", 0, "", 0, false, 0, 0, 0).Source, "yt");
  EXPECT_FALSE(EmptyState().HasMedia());
  EXPECT_TRUE(FileState("", "f", 0, "", 0, false, 0, 0, 0).IsFile());
  // Being built by FileState is not enough: without a file id the state does not count as a file.
  EXPECT_FALSE(FileState("", "", 0, "", 0, false, 0, 0, 0).IsFile());
}

}  // namespace record_playback_state_test
}  // namespace palimbrosa::wire

/*
 * Checks the list of recently played songs, from the playback states that feed it to the JSON file
 * that keeps it. recentsFixture wires a recentSongs to plain fields: the tests set titles, karaoke
 * state and the book, push states through onPlayback, and read back the list, the warnings and the
 * messages for the page. States carry a sequence number that has to move on for them to count. The
 * file tests use recentsStore directly, for the size cap, damaged entries and saves from several
 * threads.
 */
#include "app/songs/recents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "next_answers.h"
#include "tempdir.h"
#include "wire/codec.h"
#include "wire/guard.h"
#include "wire/songid.h"

namespace palimbrosa::app {
namespace recents_test {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string id(int n) {
  return testing::padId("song" + std::to_string(n));
}

wire::PlaybackState playing(const std::string& videoId, int64_t seq, int64_t posMs,
                            std::string title = "") {
  wire::PlaybackState s;
  s.VideoId = videoId;
  s.Title = std::move(title);
  s.Playing = true;
  s.PosMs = posMs;
  s.Seq = seq;
  return s;
}

struct recentsFixture {
  TempDir dir;
  std::vector<std::string> warns;
  std::vector<wire::Object> sent;
  wire::KaraokeState karaoke;
  std::map<std::string, std::string> titles;
  std::shared_ptr<playable::Book> book = std::make_shared<playable::Book>();
  // Declared last, so it is destroyed first, while the fields its callbacks reach through "this"
  // still exist. The callbacks read those fields when called, so a test can change them at any
  // time. Only the settings path is handed in; the list is kept as recents.json in the same
  // directory.
  recentSongs songs{{[this] { return dir / "settings.json"; },
                     [this](const std::string& v) { return titles.count(v) ? titles[v] : ""; },
                     [this] { return book; }, [this] { return karaoke; },
                     [this](const std::string& w) { warns.push_back(w); },
                     [this](const wire::Object& m) { sent.push_back(m); }}};

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& item : songs.recents()) out.push_back(item.VideoId);
    return out;
  }
};

TEST(Recents, NewSongsGoOnTopAndOnlyAFreshStartMovesAListedOne) {
  recentsFixture f;
  f.titles[id(1)] = "One";
  f.songs.onPlayback(playing(id(1), 1, 0));
  f.songs.onPlayback(playing(id(2), 2, 0, "Two"));
  // The position of 5000 ms marks a seek, so neither the order nor the page changes. The same song
  // at position 0 with a new number counts as a fresh start and is sent again.
  f.songs.onPlayback(playing(id(2), 3, 5000));  // a seek: not news
  EXPECT_EQ(f.sent.size(), 2u);
  f.songs.onPlayback(playing(id(2), 4, 0));  // the same song started again from 0
  EXPECT_EQ(f.sent.size(), 3u);
  f.songs.onPlayback(playing(id(1), 5, 0));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{id(1), id(2)}));  // to the top, once
  f.songs.onPlayback(playing(id(1), 5, 0));  // the same sequence number: ignored
  EXPECT_EQ(f.sent.size(), 4u);

  // Numbers from 13 up stay above the 5 already seen; lower ones could be ignored. Song 1 was
  // moved to the top before this loop, so song 2 is at the bottom and is the one pushed out when
  // the list overflows.
  for (int n = 3; n <= 25; n++) f.songs.onPlayback(playing(id(n), 10 + n, 0));
  const auto ids = f.ids();
  ASSERT_EQ(ids.size(), kRecentsMax);
  EXPECT_EQ(ids.front(), id(25));
  EXPECT_EQ(ids.back(), id(1));  // song 2 was the oldest and went

  const wire::Object& last = f.sent.back();
  EXPECT_EQ(last.at("m").text(), "recents");
  EXPECT_EQ(last.at("shown").asInt(), 5);
  EXPECT_EQ(last.at("list").list().size(), kRecentsMax);

  // The list lives on disk: a new process reads it back in order, titles and all.
  recentsStore again(f.dir / "recents.json");
  const auto read = again.load();
  ASSERT_EQ(read.size(), kRecentsMax);
  EXPECT_EQ(read.back().Title, "One");
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "recents.json").c_str(), &st), 0);
  // Readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Recents, TitlesAndKaraokeVersionsAreRememberedAsTheirSongs) {
  recentsFixture f;
  // The karaoke state ties version 9 to song 1, while the playback state names only the version.
  // The entry therefore takes the id and the title of song 1, and "Karaoke take" is not used.
  f.karaoke.VersionId = id(9);
  f.karaoke.VersionOf = id(1);
  f.titles[id(1)] = "The Song";
  f.songs.onPlayback(playing(id(9), 1, 0, "Karaoke take"));
  ASSERT_EQ(f.warns.size(), 1u);
  EXPECT_EQ(f.warns[0], "🎤 the state named the karaoke version " + id(9) +
                            " with no song beside it; remembered as its song " + id(1));
  ASSERT_EQ(f.songs.recents().size(), 1u);
  EXPECT_EQ(f.songs.recents()[0].VideoId, id(1));
  EXPECT_EQ(f.songs.recents()[0].Title, "The Song");
  // The version itself is also marked as heard, although the list shows its song.
  EXPECT_TRUE(f.songs.heardSet().contains(id(9)));

  // A title that is only the video id, even with spaces around it, counts as no title, so onTitle
  // can fill it in later.
  f.songs.onPlayback(playing(id(2), 2, 0, " " + id(2) + " "));
  EXPECT_EQ(f.songs.recents()[0].Title, "");
  f.songs.onTitle(id(2), "Found later");
  EXPECT_EQ(f.songs.recents()[0].Title, "Found later");

  wire::PlaybackState file;
  file.Source = "file";
  file.FileId = "f1";
  file.Seq = 3;
  file.Playing = true;
  f.songs.onPlayback(file);
  // A shared file is no entry for this list, so it still holds songs 1 and 2.
  EXPECT_EQ(f.songs.recents().size(), 2u);

  f.songs.resetParty();
  // Version 9 was known only from this party and is forgotten; songs 1 and 2 stay because the list
  // still holds them.
  EXPECT_EQ(f.songs.heardSet().size(), 2u);  // the recent list's songs only
}

TEST(Recents, TheBookDropsOnlyBadVideoSiteSongs) {
  recentsFixture f;
  const std::string track = wire::ScEncode("https://soundcloud.com/band/track");
  ASSERT_TRUE(wire::OkVideoId(track));
  f.songs.onPlayback(playing(track, 1, 0));
  f.songs.onPlayback(playing(id(1), 2, 0));
  f.book->NoteCheck(track, playable::kGone);
  f.book->NoteCheck(id(1), playable::kRefused);
  // The book's verdicts show in the list after the next playback. The refused song 1 goes, while
  // the SoundCloud track stays although it is marked as gone.
  f.songs.onPlayback(playing(id(2), 3, 0));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{id(2), track}));
}

TEST(RecentsFile, ReadsUpToTheCapAndDropsWhatFailsTheGuards) {
  // Two entries survive: song 1 and song 3. The malformed id, the file entry, the repeated song 1
  // and the bare number are dropped one by one without losing the rest.
  TempDir dir;
  const std::string path = dir / "recents.json";
  const std::string items =
      R"([{"videoId":")" + id(1) + R"(","title":"One","qid":"x"},)"
      R"({"videoId":"bad id"},{"source":"file","fileId":"f","videoId":")" + id(2) + R"("},)"
      R"({"videoId":")" + id(1) + R"("},7,{"videoId":")" + id(3) + R"(","title":")" + id(3) + R"("}])";
  for (size_t size : {kRecentsFileMax, kRecentsFileMax + 1}) {
    // Trailing spaces do not change what the JSON says, so the two rounds differ only in size:
    // exactly at the cap the file is read, one byte more and the whole list is empty.
    writeFile(path, items + std::string(size - items.size(), ' '));
    const auto list = recentsStore(path).load();
    if (size > kRecentsFileMax) {
      EXPECT_TRUE(list.empty());
      continue;
    }
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Title, "One");
    // The queue id in the file is not taken over.
    EXPECT_NE(list[0].Qid, "x");
    EXPECT_EQ(list[1].VideoId, id(3));
    EXPECT_EQ(list[1].Title, "");
  }
  EXPECT_TRUE(recentsStore(dir / "missing.json").load().empty());
  // Valid JSON that is not an array gives an empty list.
  EXPECT_TRUE(recentsFromJSON(R"({"videoId":"x"})").empty());
}

TEST(RecentsFile, IsIndentedAndOverlappingSavesLeaveAWholeList) {
  TempDir dir;
  const std::string path = dir / "recents.json";
  recentsStore store(path);
  store.save({*recentItem(id(1), "One")});
  const std::string text = readFile(path);
  EXPECT_EQ(text.substr(0, 5), "[\n {\n");
  EXPECT_NE(text.find("\n  \"videoId\": \"" + id(1) + "\",\n"), std::string::npos);
  EXPECT_NE(text.find("\"voters\": []"), std::string::npos);

  std::vector<std::thread> savers;
  // n is copied into each thread because the loop goes on changing it, while the one store is
  // shared on purpose so that the saves overlap.
  for (int n = 0; n < 8; n++)
    savers.emplace_back([&, n] { store.save({*recentItem(id(n), ""), *recentItem(id(100 + n), "")}); });
  // Joined before the last save, since a saver still running could write its own list over song
  // 42.
  for (auto& t : savers) t.join();
  store.save({*recentItem(id(42), "Last")});
  const auto list = recentsStore(path).load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].VideoId, id(42));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace recents_test
}  // namespace palimbrosa::app

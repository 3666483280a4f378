/*
 * Runs the song cache against real temporary folders and scripted peers on the loopback address.
 * Songs enter by AddFile from a local path or by Fetch from a peer, are written to a partial file,
 * and get their final name once size and content hold up. The tests look at what is left in the
 * folder as well as at the returned result, since a refused song must leave neither a cached nor a
 * partial file. Further tests cover the order of flushing and naming, two callers sharing one
 * copy, and eviction by file time. Tests that fetch hold an AnyAddress while they do, as loopback
 * is otherwise refused.
 */
#include "filesrv/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "filesrv/io.h"
#include "fixture.h"

namespace palimbrosa::filesrv {
namespace cache_test {

using testing::AnyAddress;
using testing::Mp3;
using testing::ReadFile;
using testing::ScriptedPeer;
using testing::SendAll;
using testing::TempDir;
using testing::WriteFile;

// Many times the largest song here (83886080 bytes), so the cap plays no part in the tests that
// use it.
constexpr int64_t kCap = 1610612736;

// Works out the id a song should get without going through a cache, by giving ContentId an
// anonymous file in memory. An empty result means ContentId gave no id.
std::string idOf(const std::string& bytes) {
  const int fd = memfd_create("song", MFD_CLOEXEC);
  // write may take fewer bytes than asked, so the loop goes on from where the last call ended.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The writes left the offset at the end of the file. Without the rewind, a read from the current
  // position would find no bytes.
  lseek(fd, 0, SEEK_SET);
  auto d = ContentId(fd);
  close(fd);
  return d ? d->id : "";
}

// The cached files of the folder, partial ones left out.
int cachedFiles(const TempDir& media) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(media.path())) {
    const std::string name = e.path().filename();
    if (!name.ends_with(".part") && !name.ends_with(".dl")) n++;
  }
  return n;
}

TEST(MediaCache, AddFileRefusals) {
  // The limit is 80 * 1048576 = 83886080 bytes, so the first case is one byte over. The FIFO has
  // no writer, and a plain blocking open of it would hang the test. The last two cases alter the
  // file between digest and copy: one appends 1000 bytes to 5000, which the count shows, and the
  // other keeps the length at 5000, so only the content gives it away.
  const struct {
    const char* what;
    std::function<void(const std::string& path)> make;
    std::string error;
    std::function<void(const std::string& path)> meanwhile = nullptr;  // after the digest
  } cases[] = {
      {"one byte over 80 MB", [](const std::string& p) { WriteFile(p, Mp3(83886081)); },
       "that song is too big to share (over 80 MB)"},
      {"empty", [](const std::string& p) { WriteFile(p, ""); }, "empty file"},
      {"a folder", [](const std::string& p) { mkdir(p.c_str(), 0700); }, "not a file"},
      {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, "not a file"},
      {"text", [](const std::string& p) { WriteFile(p, "these are my notes\n"); },
       "not a music file every phone can play (MP3, M4A/AAC, FLAC, OGG/Opus or WAV)"},
      {"grows while copied", [](const std::string& p) { WriteFile(p, Mp3(5000)); },
       "the file changed while it was copied (6000 of 5000 bytes)",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary | std::ios::app) << std::string(1000, 'x');
       }},
      {"changed in place while copied", [](const std::string& p) { WriteFile(p, Mp3(5000)); },
       "the file changed while it was copied (5000 of 5000 bytes)",
       [](const std::string& p) { WriteFile(p, Mp3(5000, 7)); }},
  };
  for (const auto& c : cases) {
    TempDir media, picked;
    const std::string path = picked.at("song.mp3");
    c.make(path);
    Cache cache(media.path(), kCap);
    // Left empty by the cases that have no meanwhile step.
    cache.afterDigest = c.meanwhile;
    const auto added = cache.AddFile(path);
    ASSERT_FALSE(added.ok()) << c.what;
    EXPECT_EQ(added.error(), c.error) << c.what;
    EXPECT_EQ(cachedFiles(media), 0) << c.what;
    // Checked apart from the count above, because cachedFiles skips partial files.
    EXPECT_TRUE(media.partials().empty()) << c.what;
  }
}

// The largest size accepted, 80 * 1048576 bytes. One more is refused in AddFileRefusals.
TEST(MediaCache, AddFileTakesEightyMegabytes) {
  TempDir media, picked;
  const std::string song = Mp3(83886080);
  WriteFile(picked.at("big.mp3"), song);
  Cache cache(media.path(), kCap);
  const auto added = cache.AddFile(picked.at("big.mp3"));
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(added->size, 83886080);
  EXPECT_EQ(added->id, idOf(song));
  EXPECT_EQ(added->path, media.at(added->id + ".mp3"));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 80 MB of song.
  EXPECT_TRUE(ReadFile(added->path) == song);
  struct stat st {};
  ASSERT_EQ(stat(added->path.c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MediaCache, TheSameSongTwiceIsStoredOnceAndMarkedUsed) {
  TempDir media, picked;
  WriteFile(picked.at("a.mp3"), Mp3(9000));
  // Mp3 gives the same bytes for the same size and seed, so the two files differ in name only.
  WriteFile(picked.at("copy of a.mp3"), Mp3(9000));
  Cache cache(media.path(), kCap);
  const auto first = cache.AddFile(picked.at("a.mp3"));
  ASSERT_TRUE(first.ok()) << first.error();
  // Sets the stored file's times back to the start of the year 2000. Two adds within the same
  // second would otherwise show no difference in st_mtim.tv_sec, and the check at the end couldn't
  // tell whether the second add marked the song as used.
  const timespec old[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, first->path.c_str(), old, 0), 0);
  const auto second = cache.AddFile(picked.at("copy of a.mp3"));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(cachedFiles(media), 1);
  struct stat st {};
  ASSERT_EQ(stat(first->path.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, old[1].tv_sec);
}

// A device that answers every request with the size and bytes of its one song.
ScriptedPeer::Script serving(std::string bytes) {
  return [bytes = std::move(bytes)](int fd, const std::string&) {
    SendAll(fd, std::to_string(bytes.size()) + "\n" + bytes);
  };
}

// The id is worked out from mine while the peer sends theirs, so the fetched bytes can't match it.
TEST(MediaCache, OtherBytesUnderAContentIdAreNeitherCopiedNorKept) {
  AnyAddress loopback;
  TempDir media, picked;
  const std::string mine = Mp3(20000, 1), theirs = Mp3(30000, 2);
  WriteFile(picked.at("mine.mp3"), mine);
  const std::string id = idOf(mine);
  ScriptedPeer peer(serving(theirs));
  Cache cache(media.path(), kCap);
  const auto copied = cache.Fetch({}, "127.0.0.1", peer.port(), id, nullptr);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error(), "the copy's bytes are not the song's (its content id differs)");
  EXPECT_EQ(cachedFiles(media), 0);
  EXPECT_TRUE(media.partials().empty());
  // An id of another form names no bytes: the copy is taken as it came.
  const auto named = cache.Fetch({}, "127.0.0.1", peer.port(), "phone-song-1", nullptr);
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_TRUE(ReadFile(named->path) == theirs);

  // Bytes left under the id by an older copy are replaced when the song is added here.
  WriteFile(media.at(id + ".mp3"), theirs);

  // The name for this id is already taken, but by the wrong bytes. Finding the file there must not
  // be enough for AddFile to count the song as stored.
  const auto added = cache.AddFile(picked.at("mine.mp3"));
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(added->id, id);
  EXPECT_TRUE(ReadFile(added->path) == mine);
  EXPECT_EQ(idOf(ReadFile(cache.Path(id)->path)), id);
  // The repaired song and phone-song-1. The refused copy added none.
  EXPECT_EQ(cachedFiles(media), 2);
  EXPECT_TRUE(media.partials().empty());
}

// What a power cut keeps is what was flushed: a song's bytes must be on the disk before its
// cached name appears, and the name before the caller (the crate, the page) is told of it.
TEST(MediaCache, ASongIsOnTheDiskBeforeItsNameIs) {
  AnyAddress loopback;
  const std::string song = Mp3(50000, 3);
  const std::string id = idOf(song);
  ScriptedPeer peer(serving(song));
  const struct {
    const char* what;
    std::function<Outcome<Stored>(Cache&, const TempDir& picked)> store;
  } cases[] = {
      {"added from this PC",
       [&](Cache& c, const TempDir& picked) {
         WriteFile(picked.at("song.mp3"), song);
         return c.AddFile(picked.at("song.mp3"));
       }},
      {"copied from another device",
       [&](Cache& c, const TempDir&) { return c.Fetch({}, "127.0.0.1", peer.port(), id, nullptr); }},
  };
  // Both ways of storing lead to the same id and so to the same dest, which lets one recorder
  // serve for both.
  for (const auto& c : cases) {
    TempDir media, picked;
    const std::string dest = media.at(id + ".mp3");
    struct Flushed {
      std::string path;
      bool named;  // whether the cached name existed at the flush
    };
    std::vector<Flushed> flushed;
    const detail::FlushFn real = detail::flush;
    // Stands in for the flush and notes, at each call, which file it was for and whether dest
    // existed by then. The real flush still runs, so the store goes on as usual.
    detail::flush = [&](int fd) {
      char at[4096] = {};
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      // readlink adds no closing zero, so its return value gives the length. The link holds the
      // resolved path, which media.path() must equal for the folder's flush to be found below.
      const ssize_t n = readlink(link.c_str(), at, sizeof at - 1);
      flushed.push_back({std::string(at, n > 0 ? static_cast<size_t>(n) : 0),
                         std::filesystem::exists(dest)});
      return real(fd);
    };
    Cache cache(media.path(), kCap);
    const auto stored = c.store(cache, picked);
    // Put back before the first ASSERT, which may leave the test: the recorder refers to locals of
    // this loop pass.
    detail::flush = real;
    ASSERT_TRUE(stored.ok()) << c.what << ": " << stored.error();
    ASSERT_EQ(stored->path, dest) << c.what;
    // Gives the index of the first matching flush, or flushed.size() when there is none, hence the
    // comparisons with the size below.
    auto at = [&](auto pred) {
      return std::find_if(flushed.begin(), flushed.end(), pred) - flushed.begin();
    };
    const auto bytes = at([](const Flushed& f) { return f.path.ends_with(".part"); });
    // Flushing the folder makes the new name last, so it counts only once the name exists.
    const auto folder = at([&](const Flushed& f) { return f.path == media.path() && f.named; });
    // Must be an ASSERT, as the next line uses the index.
    ASSERT_LT(bytes, static_cast<long>(flushed.size())) << c.what << ": the bytes were not flushed";
    EXPECT_FALSE(flushed[bytes].named) << c.what << ": flushed only after it was named";
    EXPECT_LT(folder, static_cast<long>(flushed.size())) << c.what << ": the name was not flushed";
    EXPECT_LT(bytes, folder) << c.what;
  }
}

// A device that sends the size and half the song, then waits for the test's word before it
// sends the rest (or, when told to fail, closes).
struct HeldPeer {
  // The order of the members matters: peer comes last, so song and go exist before its script can
  // run and are destroyed after it.
  std::string song = Mp3(100000);
  std::promise<bool> finish;  // true: send the rest; false: close
  // Shared, because get() on a plain future works once, while the script calls it for each
  // connection.
  std::shared_future<bool> go = finish.get_future().share();
  ScriptedPeer peer{[this](int fd, const std::string&) {
    SendAll(fd, std::to_string(song.size()) + "\n" + song.substr(0, song.size() / 2));
    if (go.get()) SendAll(fd, song.substr(song.size() / 2));
  }};
};

// A copy in flight (its peer holding back half the song) and a second caller for the same id
// that has been waiting a while.
struct TwoCallers {
  TempDir media;
  Cache cache{media.path(), kCap};
  HeldPeer held;
  std::stop_source secondStop;
  std::future<Outcome<Stored>> first, second;
  // A promise takes one value and a second set_value throws, so this tells the destructor whether
  // the peer has had its word.
  bool finished = false;

  // Waits for the first caller's connection before starting the second, so that the first is the
  // one that copies. A constructor can't use ASSERT, so a missing connection is noted with
  // ADD_FAILURE.
  TwoCallers() {
    first = fetchLater({});
    if (!testing::Eventually([&] { return held.peer.connections() > 0; })) {
      ADD_FAILURE() << racing::Deadlock("the first caller's connection");
    }
    second = fetchLater(secondStop.get_token());
    // The second caller finds the copy in flight well before this.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // A future from std::async waits in its destructor for its task. If a test leaves early, the
  // peer must be released here, or the first copy would wait for the other half. The futures are
  // declared after cache and held, so they finish while both still exist.
  ~TwoCallers() {
    if (!finished) finish(false);
  }
  void finish(bool whole) {
    finished = true;
    held.finish.set_value(whole);
  }
  std::future<Outcome<Stored>> fetchLater(std::stop_token stop) {
    // Without launch::async the call could be put off until get(), and no connection would come.
    return std::async(std::launch::async, [this, stop] {
      return cache.Fetch(stop, "127.0.0.1", held.peer.port(), "song1", nullptr);
    });
  }
};

TEST(MediaCache, TwoCallersForOneIdShareOneCopy) {
  AnyAddress loopback;
  for (bool succeeds : {true, false}) {
    TwoCallers two;
    two.finish(succeeds);
    const auto a = two.first.get(), b = two.second.get();
    // One connection for two callers is the proof that the second made no copy of its own.
    EXPECT_EQ(two.held.peer.connections(), 1) << succeeds;
    if (succeeds) {
      ASSERT_TRUE(a.ok()) << a.error();
      ASSERT_TRUE(b.ok()) << b.error();
      EXPECT_EQ(b->path, a->path);
    } else {
      // The first caller gets the real cause with its byte counts, the waiting one just that the
      // copy failed.
      EXPECT_EQ(a.error(), "transfer interrupted (50000/100000 bytes)");
      EXPECT_EQ(b.error(), "the copy in flight did not finish");
    }
    EXPECT_TRUE(two.media.partials().empty());
  }
}

TEST(MediaCache, AWaitingCallerStoppedLeavesTheCopyGoing) {
  AnyAddress loopback;
  TwoCallers two;
  two.secondStop.request_stop();
  // The peer still holds back half the song here, so get() can return only if the stop ends the
  // wait. finish(true) has to come after it for this to show anything.
  EXPECT_EQ(two.second.get().error(), Cancelled().text);
  two.finish(true);
  const auto a = two.first.get();
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(ReadFile(a->path) == two.held.song);
}

TEST(MediaCache, EvictTakesTheLeastRecentlyUsedUntilWithinTheCap) {
  TempDir media;
  auto make = [&](const std::string& name, time_t mod) {
    const std::string path = media.at(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    // Sets the size without writing data, which makes a file of 1000000 bytes cheap.
    ASSERT_EQ(ftruncate(fd, 1000000), 0);
    close(fd);
    const timespec t[2] = {{mod, 0}, {mod, 0}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
  };
  const time_t base = 1700000000;
  // Older than every song, so that counting or removing any of them would show.
  for (const char* other : {"a.mp3.part", "b.dl", "x.mp3.bak", "CON.mp3"})
    make(other, base - 100);
  for (int i = 0; i < 40; i++)
    make((i < 10 ? "f0" : "f") + std::to_string(i) + ".mp3", base + i);
  // Forty songs of 1000000 bytes against a cap of 30000000 leave ten to remove. f00 is the oldest
  // but is held back by the callback, so f01 to f10 go and f11 is the oldest other song left. If
  // the four other files counted towards the total, more than ten would go.
  Cache cache(media.path(), 30000000);
  EXPECT_EQ(cache.Evict([](const std::string& id) { return id == "f00"; }), 10);
  for (const char* kept :
       {"a.mp3.part", "b.dl", "x.mp3.bak", "CON.mp3", "f00.mp3", "f11.mp3", "f39.mp3"}) {
    EXPECT_TRUE(std::filesystem::exists(media.at(kept))) << kept;
  }
  for (const char* gone : {"f01.mp3", "f10.mp3"}) {
    EXPECT_FALSE(std::filesystem::exists(media.at(gone))) << gone;
  }
  // The thirty songs left are exactly at the cap, which counts as within it, so f00 stays even
  // with no callback to keep it.
  EXPECT_EQ(cache.Evict(nullptr), 0);
}

}  // namespace cache_test
}  // namespace palimbrosa::filesrv

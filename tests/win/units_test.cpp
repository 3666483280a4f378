// The page host's pieces that need no browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "win/fetch.h"
#include "win/heartbeat.h"
#include "win/instance.h"
#include "win/launch.h"
#include "win/window.h"

namespace palimbrosa::win {
namespace units_test {

// Each row gives a Range header, the verdict expected from ParseRange and the byte positions, both
// inclusive. The cap applies after the range is worked out: "bytes=0-" would be 0 to 999 and is
// cut to 0 to 99, while "bytes=-5" counts back from the end, 1000 - 5 = 995. A suffix longer than
// the file starts at 0, and of several ranges the first is taken.
TEST(Range, ReadsTheFormsBrowsersSend) {
  struct Case {
    std::string header;
    RangeAsk ask;
    // Compared for Ok rows alone; the zeros in the other rows are fillers.
    int64_t first, last;
  };
  // A file of 1000 bytes, answered at most 100 at a time.
  const Case cases[] = {
      {"", RangeAsk::None, 0, 0},
      {"bytes=0-", RangeAsk::Ok, 0, 99},
      {"bytes=10-19", RangeAsk::Ok, 10, 19},
      {"bytes=990-5000", RangeAsk::Ok, 990, 999},
      {"bytes=-5", RangeAsk::Ok, 995, 999},
      {"bytes=-5000", RangeAsk::Ok, 0, 99},
      {"bytes=5-9, 20-30", RangeAsk::Ok, 5, 9},
      {"bytes=1000-", RangeAsk::Unsatisfiable, 0, 0},
      {"bytes=9-5", RangeAsk::Unsatisfiable, 0, 0},
      {"bytes=-0", RangeAsk::Unsatisfiable, 0, 0},
      {"bytes=x-", RangeAsk::Unsatisfiable, 0, 0},
      {"items=0-5", RangeAsk::None, 0, 0},
  };
  for (const Case& c : cases) {
    ByteRange r;
    // An ASSERT, since r means nothing to the checks below once the verdict differs. 1000 is the
    // file's size and 100 the most bytes per answer.
    ASSERT_EQ(ParseRange(c.header, 1000, 100, r), c.ask) << c.header;
    if (c.ask == RangeAsk::Ok) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(Addresses, HostAndPathOfHttpsAddresses) {
  // The host comes back in lower case, without port or user part, so it can be compared directly
  // with a configured name. Any scheme but https yields an empty host.
  EXPECT_EQ(HttpsHost("https://Palimbrosa.Invalid:443/x?y"), "palimbrosa.invalid");
  EXPECT_EQ(HttpsHost("https://user@palimbrosa.invalid/"), "palimbrosa.invalid");
  EXPECT_EQ(HttpsHost("http://palimbrosa.invalid/"), "");
  EXPECT_EQ(UrlPath("https://h/a/b.js?v=1#x"), "/a/b.js");
  EXPECT_EQ(UrlPath("https://h"), "/");
  // The path must start before the query: the slash in "?x=/y" belongs to the query, so the path
  // is the bare "/".
  EXPECT_EQ(UrlPath("https://h?x=/y"), "/");
}

// Gives each test a fresh temporary tree with a page folder, a media folder and one file beside
// them that neither may serve. The tests call the answering functions directly with hosts, so no
// server or browser runs.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it made.
    char tmpl[] = "/tmp/palimbrosa-fetch-XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/web/sub");
    std::filesystem::create_directories(root + "/media");
    std::ofstream(root + "/web/index.html") << "<p>hi</p>";
    std::ofstream(root + "/web/player.html") << "player";
    // Lies one level above both roots, so a path reaches it just by climbing out with "..".
    std::ofstream(root + "/secret.txt") << "not served";
    // The content changes at byte 300, so a range across that border shows an offset that is wrong
    // by one.
    std::ofstream(root + "/media/song.mp3") << std::string(300, 'a') + std::string(300, 'b');
    hosts.page = "palimbrosa.invalid";
    hosts.webRoot = root + "/web";
    hosts.media = "media.palimbrosa.invalid";
    hosts.mediaRoot = root + "/media";
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  // Names are compared exactly, case included, and the first match wins. A missing header reads as
  // empty, so it fails any comparison with a real value.
  static std::string header(const Answer& a, const std::string& name) {
    for (const auto& [n, v] : a.headers) {
      if (n == name) return v;
    }
    return "";
  }
  std::string root;
  Hosts hosts;
};

TEST_F(Folders, PageFilesComeFromTheLaidOutFolderOnly) {
  Answer index = AnswerPage(hosts, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>hi</p>");
  EXPECT_EQ(header(index, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(index, "Cache-Control"), "no-store");
  // A name without extension finds its .html file, here player.html.
  EXPECT_EQ(AnswerPage(hosts, "/player").body, "player");
  // Climbing out, plain or percent-encoded, a folder, a missing file and an encoded NUL all get
  // the same 404.
  for (const char* outside :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/sub", "/nope.js", "/a%00b"}) {
    EXPECT_EQ(AnswerPage(hosts, outside).status, 404) << outside;
  }
}

TEST_F(Folders, WithoutAFolderTheEmbeddedFilesAreServedWithThePolicy) {
  // An empty webRoot makes AnswerPage ask hosts.serve instead of the disk. The "/" has already
  // become "/index.html" when the callback sees it, and nullopt turns into a 404.
  hosts.webRoot.clear();
  hosts.serve = [](std::string_view path) -> std::optional<ui::Served> {
    if (path == "/index.html") return ui::Served{"embedded", "text/html; charset=utf-8"};
    return std::nullopt;
  };
  Answer a = AnswerPage(hosts, "/");
  EXPECT_EQ(a.body, "embedded");
  const std::string policy = header(a, "Content-Security-Policy");
  // rfind with position 0 matches at the very start or not at all. The space after 'self' means
  // that further sources must follow in the same directive.
  EXPECT_EQ(policy.rfind("default-src 'self' ", 0), 0u) << policy;
  EXPECT_NE(policy.find("; object-src 'none'; base-uri 'self'"), std::string::npos) << policy;
  EXPECT_EQ(AnswerPage(hosts, "/other").status, 404);
}

TEST_F(Folders, MediaIsAnsweredInRanges) {
  // Both ends count: byte 299 is the last 'a' and byte 300 the first 'b', so two bytes come back.
  Answer part = AnswerMedia(hosts, "/song.mp3", "bytes=299-300");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "ab");
  EXPECT_EQ(header(part, "Content-Range"), "bytes 299-300/600");
  EXPECT_EQ(header(part, "Content-Type"), "audio/mpeg");
  EXPECT_EQ(header(part, "Access-Control-Allow-Origin"), "https://palimbrosa.invalid");
  EXPECT_EQ(AnswerMedia(hosts, "/song.mp3", "").body.size(), 600u);
  EXPECT_EQ(AnswerMedia(hosts, "/song.mp3", "bytes=600-").status, 416);
  EXPECT_EQ(header(AnswerMedia(hosts, "/song.mp3", "bytes=600-"), "Content-Range"), "bytes */600");
  EXPECT_EQ(AnswerMedia(hosts, "/../web/index.html", "").status, 404);
  EXPECT_EQ(AnswerMedia(hosts, "/", "").status, 404);
}

TEST_F(Folders, AFurtherHostAnswersFromItsOwnFolderAndAFolderAddressGetsItsIndex) {
  std::filesystem::create_directories(root + "/widget/player");
  std::ofstream(root + "/widget/player/index.html") << "<p>widget</p>";
  std::ofstream(root + "/widget/player/api.js") << "api";
  const std::string other = root + "/widget";
  // The fourth argument replaces the media folder for this call. The trailing slash asks for the
  // folder's index.html.
  Answer page = AnswerMedia(hosts, "/player/", "", other);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>widget</p>");
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(AnswerMedia(hosts, "/player/api.js", "", other).body, "api");
  // The file's own name without the slash is no folder; the media folder is not the other's.
  EXPECT_EQ(AnswerMedia(hosts, "/player", "", other).status, 404);
  EXPECT_EQ(AnswerMedia(hosts, "/song.mp3", "", other).status, 404);
  // The same address without the extra folder is looked up under mediaRoot, which has no player
  // folder.
  EXPECT_EQ(AnswerMedia(hosts, "/player/", "").status, 404);
  EXPECT_EQ(AnswerMedia(hosts, "/../media/", "", other).status, 404);
}

// A script at a bare address (no extension) is blocked by the browser unless its type says
// script: the site's own type for such names, and only for them.
TEST_F(Folders, AFurtherHostsBareAddressesGetItsType) {
  std::filesystem::create_directories(root + "/site/embed");
  std::ofstream(root + "/site/iframe_api") << "api";
  std::ofstream(root + "/site/embed/index.html") << "<p>embed</p>";
  std::ofstream(root + "/site/track.wav") << "RIFF";
  const std::string site = root + "/site";
  const std::string js = "text/javascript; charset=utf-8";
  struct Case {
    const char* path;
    // The type given for names without extension; when empty, such a name falls back to
    // application/octet-stream. A folder's index and track.wav keep the type of their own
    // extension even when it is set.
    std::string bareType;
    std::string type;
  } cases[] = {
      {"/iframe_api", js, js},
      {"/iframe_api", "", "application/octet-stream"},
      {"/embed/", js, "text/html; charset=utf-8"},
      {"/track.wav", js, "audio/wav"},
  };
  for (const Case& c : cases) {
    Answer a = AnswerMedia(hosts, c.path, "", site, c.bareType);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(header(a, "Content-Type"), c.type) << c.path << " with '" << c.bareType << "'";
  }
}

// Time is passed in, so no real waiting happens. The beat goes out at 2000 and the hang is due
// 10000 later: 11999 is still quiet, 12000 reports it.
TEST(Heartbeat, AHangIsReportedOnceUntilAnAnswer) {
  Heartbeat h;
  const int64_t t0 = 1 << 30;
  h.Reset(t0);
  EXPECT_EQ(h.Tick(t0 + 1000), Heartbeat::Step::Nothing);
  EXPECT_EQ(h.Tick(t0 + 2000), Heartbeat::Step::Beat);
  EXPECT_EQ(h.Tick(t0 + 11999), Heartbeat::Step::Nothing);
  EXPECT_EQ(h.Tick(t0 + 12000), Heartbeat::Step::Hung);
  EXPECT_EQ(h.Tick(t0 + 60000), Heartbeat::Step::Nothing);  // once per hang
  h.Answered();
  // The last beat was at 2000, so once the answer is in, the next one is long due. The tick at
  // 61000 comes just 1000 after it and stays quiet.
  EXPECT_EQ(h.Tick(t0 + 60000), Heartbeat::Step::Beat);
  h.Answered();
  EXPECT_EQ(h.Tick(t0 + 61000), Heartbeat::Step::Nothing);
  h.Reset(t0 + 70000);  // a reload: nothing outstanding
  EXPECT_EQ(h.Tick(t0 + 71000), Heartbeat::Step::Nothing);
}

TEST(SingleInstance, ASecondClaimFailsAndWakesTheFirst) {
  // The process id keeps test runs going on at the same time from claiming each other's name.
  const std::string name = "palimbrosa-test-" + std::to_string(getpid());
  SingleInstance first(name);
  ASSERT_TRUE(first.Claim());
  std::promise<void> woken;
  first.OnWake([&] { woken.set_value(); });

  SingleInstance second(name);
  EXPECT_FALSE(second.Claim());
  second.WakeExisting();
  EXPECT_EQ(woken.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  SingleInstance other("palimbrosa-test-other-" + std::to_string(getpid()));
  EXPECT_TRUE(other.Claim());
}

TEST(SingleInstance, TheNameIsFreeAgainWhenTheFirstEnds) {
  const std::string name = "palimbrosa-test-again-" + std::to_string(getpid());
  {
    // The inner scope destroys the holder, and that alone must give the name up.
    SingleInstance first(name);
    ASSERT_TRUE(first.Claim());
  }
  SingleInstance next(name);
  EXPECT_TRUE(next.Claim());
}

// Shell operations that hand work to the desktop's programs, with those programs replaced.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records the command and reports success, so no program is started; the lock guards the list
    // if calls come from several threads.
    launchSeam = [this](const std::vector<std::string>& argv) {
      std::lock_guard lock(mu);
      launched.push_back(argv);
      return true;
    };
  }
  void TearDown() override {
    launchSeam = savedLaunch;
    runSeam = savedRun;
  }
  // Member initialisers run before SetUp, so these two hold the real functions that TearDown puts
  // back. The seams are shared by the whole process and would otherwise leak into later tests.
  std::function<bool(const std::vector<std::string>&)> savedLaunch = launchSeam;
  std::function<Ran(const std::vector<std::string>&)> savedRun = runSeam;
  std::mutex mu;
  std::vector<std::vector<std::string>> launched;
  Window w{Options{}};
};

TEST_F(Desktop, OnlyHttpsLinksAreOpened) {
  // The prefix must match exactly: capitals or a leading space are refused just like another
  // scheme.
  for (const char* url : {"http://example.org", "file:///etc/passwd", "javascript:alert(1)",
                          "HTTPS://x", " https://x"}) {
    w.OpenExternal(url);
  }
  EXPECT_TRUE(launched.empty());
  w.OpenExternal("https://example.org/a b");
  ASSERT_EQ(launched.size(), 1u);
  // The address stays a single argument, with its space intact, and is not split as a shell would
  // do.
  EXPECT_EQ(launched[0], (std::vector<std::string>{"xdg-open", "https://example.org/a b"}));
}

TEST_F(Desktop, ThePickerIsOneAtATime) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::vector<std::string>> argvSeen;
  // Stands in for the dialog: it hands its arguments to the test, then blocks until released,
  // which keeps the first pick open while the second is asked for.
  runSeam = [&](const std::vector<std::string>& argv) {
    argvSeen.set_value(argv);
    released.wait();
    return Ran{0, "/music/a.mp3\n/music/b c.flac\n"};
  };
  std::promise<std::pair<std::vector<std::string>, PickError>> first;
  w.PickAudioFiles("Add music", [&](std::vector<std::string> p, PickError e) {
    first.set_value({std::move(p), std::move(e)});
  });
  // Waiting here proves that the first pick has reached the dialog, so the second call below
  // surely meets an open one.
  std::vector<std::string> argv = argvSeen.get_future().get();
  EXPECT_EQ(argv[0], "zenity");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--title=Add music"), argv.end());

  bool busyAnswered = false;
  w.PickAudioFiles("again", [&](std::vector<std::string> p, PickError e) {
    busyAnswered = p.empty() && e.PickerBusy() && e.Error() == "the file dialog is already open";
  });
  EXPECT_TRUE(busyAnswered);  // at once, on the caller's thread

  release.set_value();
  auto [paths, err] = first.get_future().get();
  EXPECT_FALSE(err.failed());
  // The output is split at line ends, so the space in "b c.flac" survives and the final newline
  // adds no empty path.
  EXPECT_EQ(paths, (std::vector<std::string>{"/music/a.mp3", "/music/b c.flac"}));
}

TEST_F(Desktop, APickerThatCannotRunIsAnErrorAndCancelIsNot) {
  struct Case {
    Ran ran;
    bool failed;
  };
  // Exit code 1 with no output counts as a cancel: no paths and no error. Codes -1 and 5 are
  // failures, also without paths.
  for (const Case& c : {Case{{1, ""}, false}, Case{{-1, ""}, true}, Case{{5, ""}, true}}) {
    runSeam = [&](const std::vector<std::string>&) { return c.ran; };
    // A new promise for each pass, as one can be fulfilled just once.
    std::promise<PickError> got;
    w.PickAudioFiles("t", [&](std::vector<std::string> p, PickError e) {
      EXPECT_TRUE(p.empty());
      got.set_value(std::move(e));
    });
    // get blocks until the callback has delivered, so c and got, both captured by reference, are
    // still alive when it uses them.
    EXPECT_EQ(got.get_future().get().failed(), c.failed) << c.ran.exitCode;
    // The picker is free again once done has returned.
    for (int i = 0; i < 100; ++i)
      usleep(1000);
  }
}

}  // namespace units_test
}  // namespace palimbrosa::win

/*
 * Checks the web pages built into the program, from their stored bytes to what a browser is given.
 * The tree is compared with the repository's files, and its order and digest are tested on small
 * made-up lists. That digest names the folder the pages are laid out in on disk, where a marker
 * file tells a finished folder from an interrupted one. Serving turns an address path into a tree
 * path, then into bytes and a type. The last test looks up translated text in a script holding a
 * table.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../app/tempdir.h"
#include "ui/extract.h"
#include "ui/phonetext.h"
#include "ui/serve.h"
#include "ui/tree.h"

namespace palimbrosa::ui {
namespace pages_test {

namespace fs = std::filesystem;
using app::testing::readFile;
using app::testing::TempDir;

// Where a page file comes from: web/, or pagelibs/ for the npm libraries (src/ui/web_tree.cmake).
fs::path sourceOf(std::string_view path) {
  struct Lib {
    std::string_view under;  // its folder among the pages
    std::string_view from;   // its folder under pagelibs/node_modules
  };
  // Only the folder in front is swapped: web/three/x.js is read from
  // pagelibs/node_modules/three/build/x.js. A path under neither folder is taken from the
  // repository root as it stands.
  for (const Lib& lib : {Lib{"web/three/", "three/build"}, Lib{"web/fft/", "fft.js/lib"}}) {
    if (path.starts_with(lib.under))
      return fs::path(REPO_ROOT) / "pagelibs/node_modules" / lib.from /
             path.substr(lib.under.size());
  }
  return fs::path(REPO_ROOT) / path;
}

TEST(Tree, HoldsTheRepositoryPagesByteForByte) {
  // An empty tree would pass the loop below without comparing anything.
  ASSERT_FALSE(Tree().empty());
  for (const File& f : Tree()) {
    EXPECT_EQ(f.bytes, readFile(sourceOf(f.path))) << f.path;
  }
  EXPECT_NE(FindFile("index.html"), nullptr);
}

// Names are compared folder by folder, not as whole paths. As plain strings web/a-b.js would come
// before web/a/x.js, because '-' sorts below '/'. Here the folder name "a" is compared with
// "a-b.js" and, being its prefix, goes first. Capitals sort before small letters.
TEST(Tree, WalksFoldersDepthFirstInByteOrder) {
  File files[] = {{"web/b.js", ""},
                  {"web/a-b.js", ""},
                  {"web/a/x.js", ""},
                  {"web/A.js", ""},
                  {"web/a/b/c.js", ""}};
  detail::SortForWalk(files);
  std::vector<std::string_view> order;
  for (const File& f : files)
    order.push_back(f.path);
  EXPECT_EQ(order, (std::vector<std::string_view>{"web/A.js", "web/a/b/c.js", "web/a/x.js",
                                                  "web/a-b.js", "web/b.js"}));
}

// The tag is the first 12 hex digits of a SHA-256 over path, zero byte and content, so a renamed
// file changes it as surely as an edited one.
TEST(Tree, TagIsTheDigestOfPathsAndBytes) {
  File one[] = {{"web/a.js", "x"}};
  File other[] = {{"web/a.js", "y"}};
  File renamed[] = {{"web/b.js", "x"}};
  const std::string tag = detail::TagOf(one);
  EXPECT_EQ(tag.size(), 12u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(tag, detail::TagOf(other));
  EXPECT_NE(tag, detail::TagOf(renamed));
  // printf 'web/a.js\0x' | sha256sum
  EXPECT_EQ(tag, "7632a0065eee");
}

TEST(Extract, LaysTheTreeOutOnceWithItsMarker) {
  TempDir d;
  base::Result<std::string> first = Extract(d.path());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), d.path() + "/web-" + ContentTag());
  EXPECT_EQ(readFile(first.value() + "/.ok"), "ok");
  for (const File& f : Tree()) {
    // Tree paths begin with "web/", four characters that the folder on disk leaves out.
    EXPECT_EQ(readFile(first.value() + "/" + std::string(f.path.substr(4))), f.bytes);
  }
  struct stat st {};
  ASSERT_EQ(stat(first.value().c_str(), &st), 0);
  // The mask keeps the permission bits alone. Folder and files are open to their owner and nobody
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((first.value() + "/index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start finds the marker and writes nothing.
  fs::remove(first.value() + "/index.html");
  ASSERT_TRUE(Extract(d.path()).ok());
  EXPECT_FALSE(fs::exists(first.value() + "/index.html"));
}

TEST(Extract, ReplacesAnInterruptedLayOutAndLeavesOtherTags) {
  TempDir d;
  const std::string target = d.path() + "/web-" + ContentTag();
  // This folder has the right name but no marker, so it counts as half written and is replaced
  // whole, stale.txt included. The .tmp folder left beside it must go too.
  fs::create_directories(target);
  std::ofstream(target + "/stale.txt") << "half";
  fs::create_directories(target + ".tmp/junk");
  fs::create_directories(d.path() + "/web-000000000000");
  std::ofstream(d.path() + "/web-000000000000/.ok") << "ok";

  ASSERT_TRUE(Extract(d.path()).ok());
  EXPECT_FALSE(fs::exists(target + "/stale.txt"));
  EXPECT_TRUE(fs::exists(target + "/.ok"));
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  EXPECT_TRUE(fs::exists(d.path() + "/web-000000000000/.ok"));
}

TEST(Extract, AnUnwritableDataFolderIsAnError) {
  // Folders cannot be created under /proc, even by root, so this fails whoever runs the test.
  base::Result<std::string> r = Extract("/proc/palimbrosa-cannot-be-here");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("/proc/palimbrosa-cannot-be-here"), std::string::npos) << r.error();
}

TEST(Serve, MapsAddressPathsToFilesAndTypes) {
  struct Case {
    std::string path;
    std::optional<std::string> file;  // the tree path, nullopt when not found
  };
  // A ".." that would climb above the root stops there, so /../../x/../app/app.js ends as
  // /app/app.js. Two dots inside a name are refused, though they climb nowhere.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"//index.html", "/index.html"},
      {"player", "/player.html"},
      {"/scplayer", "/scplayer.html"},
      {"/../../x/../app/app.js", "/app/app.js"},
      {"/./brand/../app/app.js", "/app/app.js"},
      {"/a..b.js", std::nullopt},
      {"/brand/", "/brand"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PagePath(c.path), c.file) << c.path;

  std::optional<Served> index = Serve("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->type, "text/html; charset=utf-8");
  EXPECT_EQ(index->bytes, FindFile("index.html")->bytes);
  EXPECT_FALSE(Serve("/APP.JS"));  // paths are case-sensitive
  EXPECT_FALSE(Serve("/no-such-file.js"));
}

// The extension is looked for in the last part of the path only: the dot in /x.d/noext belongs to
// a folder. An extension without an entry gets the general binary type.
TEST(Serve, TypesComeFromTheLowerCasedExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a.html", "text/html; charset=utf-8"},
      {"/a.JS", "text/javascript; charset=utf-8"},
      {"/a.css", "text/css; charset=utf-8"},
      {"/a.json", "application/json; charset=utf-8"},
      {"/a.svg", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/a.ico", "image/x-icon"},
      {"/a.woff2", "font/woff2"},
      {"/a.wav", "audio/wav"},
      {"/a.txt", "text/plain; charset=utf-8"},
      {"/brand/README.md", "application/octet-stream"},
      {"/x.d/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(MimeType(path), type) << path;
}

TEST(PhoneText, LooksUpTheLanguageWithEnglishAsFallback) {
  // keys gives a row of t, and the place of the language in codes gives the column: HI in fr is
  // row 0, column 1. An unknown language or an empty cell falls back to English, and each {name}
  // is replaced. An empty row, a row number past the end, an unknown key or an unreadable table
  // gives an empty text.
  const std::string js =
      "// strings\nwindow.BROX_LANG = {\"codes\":[\"en\",\"fr\"],\"keys\":{\"HI\":0,\"EMPTY\":1,"
      "\"ONLY_EN\":2,\"BAD\":9},\"t\":[[\"hi {name}, {name}\",\"salut {name}\"],[],[\"en\",\"\"]]};"
      "\n";
  EXPECT_EQ(detail::PhoneTextFrom(js, "HI", "fr", "Ana"), "salut Ana");
  EXPECT_EQ(detail::PhoneTextFrom(js, "HI", "xx", "Ana"), "hi Ana, Ana");
  EXPECT_EQ(detail::PhoneTextFrom(js, "ONLY_EN", "fr", ""), "en");
  EXPECT_EQ(detail::PhoneTextFrom(js, "EMPTY", "en", ""), "");
  EXPECT_EQ(detail::PhoneTextFrom(js, "BAD", "en", ""), "");
  EXPECT_EQ(detail::PhoneTextFrom(js, "NOPE", "en", ""), "");
  EXPECT_EQ(detail::PhoneTextFrom("window.BROX_LANG = {broken};", "HI", "en", ""), "");
  EXPECT_EQ(detail::PhoneTextFrom("no table here", "HI", "en", ""), "");
}

}  // namespace pages_test
}  // namespace palimbrosa::ui

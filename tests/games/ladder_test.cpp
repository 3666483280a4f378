// The ladder: the level a file holds, the level a won challenge opens, what the file then holds,
// and what this device says when the file cannot keep it.
#include "games/ladder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "games/hub.h"
#include "games/roster.h"
#include "hub_probe.h"
#include "party_hubs.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace ladder_test {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

// A folder of its own for each test, removed afterwards.
struct Folder {
  Folder() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/ladder-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() { fs::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

std::string contents(const std::string& path) {
  // A file that cannot be opened reads as empty text. Binary mode keeps line breaks as they are,
  // so the comparisons are byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the caller goes on to load it.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(LadderFile, HoldsALevelFromOneToTwelveInItsFormElseOne) {
  Folder dir;
  // The whole file may be at most 64 bytes. "palimbrosa-ladder 7" is 19 bytes long, so 45 blanks
  // bring it to 64, which is read, and 46 to 65, which is not, though only blanks were added.
  struct Case {
    const char* what;
    std::string text;
    int level;
  } cases[] = {
      {"the top", "palimbrosa-ladder 12\n", 12},
      {"above the top", "palimbrosa-ladder 13", 1},
      {"blanks and a line break", "  palimbrosa-ladder \t 7 \r\n", 7},
      {"leading zeros", "palimbrosa-ladder 007", 7},
      {"a sign", "palimbrosa-ladder +5", 5},
      {"zero", "palimbrosa-ladder 0", 1},
      {"another prefix", "palimbrosa-level 7", 1},
      {"no blank after the prefix", "palimbrosa-ladder7", 1},
      {"a word after", "palimbrosa-ladder 7 x", 1},
      {"65 bytes", "palimbrosa-ladder 7" + std::string(46, ' '), 1},
      {"64 bytes", "palimbrosa-ladder 7" + std::string(45, ' '), 7},
  };
  for (const Case& c : cases) {
    write(dir.file("games-ladder.txt"), c.text);
    // Starting at 9, a level no case expects, shows that load() sets the level to 1 on a bad file
    // and does not merely leave it as it was.
    Ladder l(dir.file("games-ladder.txt"), 9);
    l.load();
    EXPECT_EQ(l.Level(), c.level) << c.what;
  }
  Ladder folder(dir.path, 9);
  folder.load();
  EXPECT_EQ(folder.Level(), 1);
  // A pipe in the file's place is not waited on.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  // Nothing opens the other end, so a plain blocking open for reading would hang the test here.
  Ladder pipe(dir.file("pipe"), 9);
  pipe.load();
  EXPECT_EQ(pipe.Level(), 1);
  Ladder missing(dir.file("none.txt"), 9);
  missing.load();
  EXPECT_EQ(missing.Level(), 1);
  Ladder none("", 9);
  none.load();
  EXPECT_EQ(none.Level(), 1);
}

class Climbing : public Party {
 protected:
  // a challenges the level with its ladder at `level`, kept in the folder's file; the bot resigns.
  std::string winChallenge(int level, int challenge) {
    // The level is given to the constructor and not loaded, so each call starts from it whatever
    // the file holds.
    ladder = std::make_shared<Ladder>(path(), level);
    a().SetLadder(ladder);
    const std::string id = a().Challenge("chess", nullptr, challenge, now);
    flush();
    // Opening the challenge sends messages and writes records of its own. Clearing them here
    // leaves only what the result brings for the caller to count.
    sent.clear();
    ui(0).notes.clear();
    ui(0).records.clear();
    // The bot's move, given as the bots' result will give it.
    HubProbe::act(a(), std::string(BotAtLevel(challenge)->ID), id, {{"k", "resign"}}, now);
    flush();
    return id;
  }
  // The fixture does not create "data": keeping a level has to make the folder as well as the
  // file.
  std::string path() const { return dir.file("data/games-ladder.txt"); }
  Folder dir;
  std::shared_ptr<Ladder> ladder;
};

TEST_F(Climbing, AWinAtItsOwnLevelOpensTheNextAndKeepsItInTheFile) {
  winChallenge(3, 3);
  EXPECT_EQ(a().MyLevel(), 4);
  EXPECT_EQ(contents(path()), "palimbrosa-ladder 4\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The level goes to this neighbouring path first, and nothing may be left there after a success.
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
  EXPECT_THAT(ui(0).records, Contains("🪜 level 3 → 4"));
  const std::vector<wire::Object> lv = to("pc-b", "lv");
  ASSERT_EQ(lv.size(), 1u);
  EXPECT_EQ(wire::Encode(lv[0]), R"({"k":"lv","lv":4})");
  EXPECT_EQ(to("pc-c", "lv").size(), 1u);
  EXPECT_EQ(b().LevelOf("pc-a"), 4);
  EXPECT_THAT(ui(0).notes, Contains("level:4"));
}

TEST_F(Climbing, OnlyAWinAtExactlyItsOwnLevelBelowTheTopOpensTheNext) {
  struct Case {
    int level, challenge, after;
    const char* record;
  } cases[] = {
      {11, 11, 12, "🪜 level SSS → SSS👑"},
      {12, 11, 12, "🪜 a win against level SSS (this phone is level SSS👑: nothing new opens)"},
      {5, 4, 5, "🪜 a win against level 4 (this phone is level 5: nothing new opens)"},
  };
  for (const Case& c : cases) {
    const std::string id = winChallenge(c.level, c.challenge);
    EXPECT_EQ(a().MyLevel(), c.after) << c.record;
    EXPECT_THAT(ui(0).records, Contains(std::string(c.record)));
    EXPECT_EQ(to("pc-b", "lv").size(), c.after > c.level ? 1u : 0u) << c.record;
    a().CloseTable(id, now);
  }
}

// The temporary file's path taken by a folder, or by a link that would write through to
// another file: the level holds in memory and the record says why.
TEST_F(Climbing, ALevelTheFileCannotKeepHoldsInMemoryAndSaysWhy) {
  fs::create_directories(dir.file("data"));
  const std::string tmp = path() + ".tmp";
  const std::string elsewhere = dir.file("elsewhere.txt");
  for (const bool link : {false, true}) {
    write(path(), "palimbrosa-ladder 3\n");
    write(elsewhere, "not the ladder\n");
    if (link) {
      // Writing through this link would replace the text of elsewhere.txt, which is why that
      // file's contents are checked as well.
      fs::create_symlink(elsewhere, tmp);
    } else {
      fs::create_directories(tmp);
    }
    const std::string id = winChallenge(3, 3);
    EXPECT_EQ(a().MyLevel(), 4) << link;
    EXPECT_EQ(contents(path()), "palimbrosa-ladder 3\n") << link;
    EXPECT_EQ(contents(elsewhere), "not the ladder\n") << link;
    // Whatever occupied the path must still be there: it is neither deleted nor replaced to make
    // room.
    EXPECT_TRUE(link ? fs::is_symlink(tmp) : fs::is_directory(tmp)) << link;
    // The reason inside the brackets may vary, so only the fixed beginning, the path and the fixed
    // end are matched. Counting shows that it is said once.
    int said = 0;
    for (const std::string& r : ui(0).records)
      if (r.starts_with("🪜 the new level could not be kept on this phone (") &&
          r.find(tmp) != std::string::npos && r.ends_with("): it holds until the program ends"))
        ++said;
    EXPECT_EQ(said, 1) << link;
    // The other devices are told the new level even though the file still holds the old one.
    EXPECT_EQ(to("pc-b", "lv").size(), 1u) << link;
    // For the link this removes the link itself and not its target, so the path is free again.
    fs::remove(tmp);
    a().CloseTable(id, now);
    flush();
  }
}

TEST_F(Climbing, ALossOrAGameThatIsNoChallengeLeavesTheLadder) {
  ladder = std::make_shared<Ladder>(path(), 2);
  a().SetLadder(ladder);
  const std::string lost = a().Challenge("chess", nullptr, 2, now);
  // a resigns its own challenge, so the bot wins and level 2 stays.
  a().Act(lost, {{"k", "resign"}}, now);
  EXPECT_EQ(a().MyLevel(), 2);
  a().CloseTable(lost, now);
  const std::string plain = playing("chess");
  const Table& t = *a().Table(plain);
  (t.order[0] == "pc-a" ? b() : a()).Act(plain, {{"k", "resign"}}, now);
  flush();
  ASSERT_EQ(t.Status, 2);
  EXPECT_EQ(a().MyLevel(), 2);
  // Neither game wrote the file, and neither did creating the ladder.
  EXPECT_FALSE(fs::exists(path()));
}

}  // namespace ladder_test
}  // namespace palimbrosa::games

// The crate: crate.json read and saved, adds with their toasts and notes, the DJ options and the
// page's measures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dj_fixture.h"

namespace palimbrosa::app::djtest {
namespace crate_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using toast = CratePc::toast;

// 311 tracks are stored: "a.b", whose id has a dot, then t0 to t309. The bad one must not use up a
// place: had it counted towards the 300, the last row would be t298 instead of t299.
TEST(CrateFile, KeepsTheFirst300GoodTracksAndItsStyleAsStored) {
  CratePc c;
  std::vector<std::string> tracks = {trackJson("a.b", "dotted")};
  for (const std::string& t : tracksNamed(310))
    tracks.push_back(t);
  // Written after the fixture was built, so this test, like the others here, needs the crate to be
  // read on first use and not at construction.
  testing::writeFile(c.crateFile(), crateJson(tracks, R"({"xstyle":"slow","xbeats":12})"));

  const wire::List rows = c.crateRows();
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(wire::OptString(rows.front().ifObject(), "id", ""), "t0");
  EXPECT_EQ(wire::OptString(rows.back().ifObject(), "id", ""), "t299");
  const wire::Object opts = c.lastDj().at("opts").object();
  // The page is shown allowed values in place of the stored ones, "fade" for "slow" and 8 for 12,
  // while the crate keeps what it read.
  EXPECT_EQ(opts.at("xstyle").text(), "fade");
  EXPECT_EQ(wire::OptInt(&opts, "xbeats", 0), 8);

  // The next save writes what was kept, the stored style and length unchanged.
  c.say({{"m", "djOpts"}});
  // A djOpts message without a single option is enough to cause a save. Reading the file back
  // shows that the values substituted for the page did not replace the stored ones.
  base::Result<djFile> saved = decodeCrate(testing::readFile(c.crateFile()));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->Tracks.size(), 300u);
  EXPECT_EQ(saved->Opts.XStyle, "slow");
  EXPECT_EQ(saved->Opts.XBeats, 12);
}

TEST(CrateFile, OneThatDoesNotParseIsKeptAsideAndTheCrateStartsEmpty) {
  CratePc c;
  // Cut off inside the first track, so the text is no complete JSON.
  const std::string broken = R"({"v":1,"tracks":[{"id":"t1",)";
  testing::writeFile(c.crateFile(), broken);

  // Asking for the rows is what reads the file; the set-aside copy checked next exists only after
  // this call.
  EXPECT_TRUE(c.crateRows().empty());
  // The text must survive byte for byte under the new name and be gone from the old one, so that a
  // later save cannot overwrite it.
  EXPECT_EQ(testing::readFile(c.crateFile() + ".bad"), broken);
  EXPECT_FALSE(std::filesystem::exists(c.crateFile()));
  const std::vector<std::string> warn = c.pc.notesStarting("WARN", "🎧 crate.json did not read (");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], ::testing::EndsWith("): kept as crate.json.bad, the crate starts empty"));
  // The parser's own words say what was wrong.
  EXPECT_GT(warn[0].size(), std::string("🎧 crate.json did not read (): kept as crate.json.bad, "
                                        "the crate starts empty")
                                .size());
}

TEST(CrateFile, IsWrittenInTheRecordsOrderWithZerosLeftOut) {
  djTrack t;
  t.Id = "abc";
  t.Title = "Song";
  t.Ext = "mp3";
  t.Size = 5;
  t.Bpm = 128;
  t.KeyOk = true;
  // -1 together with KeyOk is a real result, "no key heard", and not an unset field. As it is not
  // zero, it has to be written.
  t.Key = -1;
  djFile f;
  f.Opts.Loop = true;
  f.Tracks = {t};
  const std::string text = encodeCrate(f);
  // An exact text, so field order counts. shuffle and skip are written though false, while an
  // unset transition style and length leave no trace, and the track's untouched fields are absent
  // too.
  EXPECT_EQ(text,
            R"({"v":1,"opts":{"shuffle":false,"loop":true,"skip":false},"tracks":[{"id":"abc",)"
            R"("title":"Song","ext":"mp3","size":5,"bpm":128,"keyOk":true,"key":-1}]})");
  base::Result<djFile> back = decodeCrate(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // Fields left out of the text must come back as the zeros they stood for, or the round trip
  // would not compare equal.
  EXPECT_EQ(back->Tracks, f.Tracks);
  EXPECT_EQ(back->Opts, f.Opts);
}

// A hand-edited crate.json may hold a number no double holds: the track stays, with the zero the
// writer gives such a number, and the file written settles after one round.
TEST(CrateFile, ANumberPastADoublesRangeReadsAsZero) {
  // A double ends near 1.8e308, so all three numbers overflow, one of them to the negative side.
  // Neither an infinity nor a parse error may come of it.
  const base::Result<djFile> read =
      decodeCrate(R"({"tracks":[{"id":"t1","bpm":8e2206,"beatPer":-1e999,"keyConf":1e400}]})");
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->Tracks.size(), 1u);
  EXPECT_EQ(read->Tracks[0].Bpm, 0);
  EXPECT_EQ(read->Tracks[0].BeatPer, 0);
  EXPECT_EQ(read->Tracks[0].KeyConf, 0);
  const std::string written = encodeCrate(*read);
  // The first encoding is the reference rather than the text read, since that text still holds the
  // oversized numbers.
  const base::Result<djFile> again = decodeCrate(written);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(encodeCrate(*again), written);
}

TEST(CrateFile, ASaveThatCannotWriteKeepsTheOldFileAndTheChangeInMemory) {
  CratePc c;
  const std::string before = crateJson({trackJson("t1")});
  testing::writeFile(c.crateFile(), before);
  // Loads the crate while everything still works, so the failure provoked next can only be that of
  // the save.
  ASSERT_EQ(c.crateRows().size(), 1u);
  // The temporary file cannot be made: a folder stands in its place.
  std::filesystem::create_directory(c.crateFile() + ".tmp");

  c.say({{"m", "djOpts"}, {"loop", true}});

  // A save goes through crate.json.tmp first, so failing there leaves the real file exactly as it
  // was.
  EXPECT_EQ(testing::readFile(c.crateFile()), before);
  // The page is told the new value although the disk does not have it: a failed save does not undo
  // the change in memory.
  EXPECT_TRUE(wire::OptBool(&c.lastDj().at("opts").object(), "loop", false));
  const std::vector<std::string> warn =
      c.pc.notesStarting("WARN", "🎧 the crate could not be saved: ");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("crate.json.tmp"));
}

// ---- adding files ----

TEST(CrateAdds, AFileAlreadyThereIsSaidOnlyWhenNothingWasRefused) {
  CratePc c;
  const std::string a = wav(c.home / "a.wav", 440);
  c.dj().djAddPaths({a});
  ASSERT_THAT(c.toasts(), ElementsAre(toast{"DJ_ADDED", 1, ""}));

  c.dj().djAddPaths({a});
  testing::writeFile(c.home / "notes.txt", "not music at all");
  // One file is already in the crate and one is no music. Only the refusal is shown; a DJ_ALREADY
  // beside it would make a fourth toast in the list below.
  c.dj().djAddPaths({a, c.home / "notes.txt"});

  // toasts() gives everything since the start of the test, so the three entries belong to the
  // three calls in order.
  EXPECT_THAT(c.toasts(), ElementsAre(toast{"DJ_ADDED", 1, ""}, toast{"DJ_ALREADY", 1, ""},
                                      toast{"DJ_NOT_MUSIC", 300, "notes.txt"}));
  EXPECT_EQ(c.crateRows().size(), 1u);
}

// 299 tracks leave a single free place. The first file takes it, the second meets the full crate
// and gives the one DJ_FULL toast; a third attempt would add another toast.
TEST(CrateAdds, AFullCrateTakesTheFirstAndNeverTriesTheThird) {
  CratePc c;
  testing::writeFile(c.crateFile(), crateJson(tracksNamed(299)));
  const std::vector<std::string> paths = {
      wav(c.home / "one.wav", 300), wav(c.home / "two.wav", 400), wav(c.home / "three.wav", 500)};
  c.dj().djAddPaths(paths);

  EXPECT_THAT(c.toasts(), ElementsAre(toast{"DJ_ADDED", 1, ""}, toast{"DJ_FULL", 300, ""}));
  EXPECT_EQ(c.crateRows().size(), 300u);
  // Only the first reached the media folder.
  int stored = 0;
  // Counts the files really stored, so that a refused file whose copy was left behind in the
  // folder would be noticed. Each true adds 1.
  for (const auto& e : std::filesystem::directory_iterator(c.dir() + "/media"))
    stored += e.is_regular_file();
  EXPECT_EQ(stored, 1);
}

TEST(CrateAdds, FiveUnplayableFilesShowThreeToastsAndFiveNotes) {
  CratePc c;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; i++) {
    paths.push_back(c.home / ("bad" + std::to_string(i) + ".mp3"));
    // Every file gets a different text, so none of the five can pass for a copy of another.
    testing::writeFile(paths.back(), "plain text " + std::to_string(i));
  }
  c.dj().djAddPaths(paths);

  // Toasts stop after the first three refusals, in the order the paths were given. The notes are
  // not limited: all five files have to appear there.
  EXPECT_THAT(c.toasts(), ElementsAre(toast{"DJ_NOT_MUSIC", 300, "bad0.mp3"},
                                      toast{"DJ_NOT_MUSIC", 300, "bad1.mp3"},
                                      toast{"DJ_NOT_MUSIC", 300, "bad2.mp3"}));
  EXPECT_EQ(c.notesStarting("PARTY", "🎧 not added to the crate: bad"), 5);
}

TEST(CrateAdds, AnUntaggedFileIsNamedFromItsFileName) {
  CratePc c;
  // MPEG frames without a tag.
  std::string mp3(3000, '\x55');
  // 0xFF followed by 0xFB begins an MPEG audio frame header: the eleven set bits of the sync word
  // and then the format bits. That gets the file accepted as mp3 with no tag to take a name from.
  mp3[0] = '\xFF';
  mp3[1] = '\xFB';
  testing::writeFile(c.home / "Artist - Song.mp3", mp3);
  // Only underscores before the extension, which leaves nothing usable for a title, so the track
  // ends up with the fallback "Song" and an empty artist.
  const std::string nameless = wav(c.home / "___.wav", 660);
  c.dj().djAddPaths({c.home / "Artist - Song.mp3", nameless});

  const wire::List rows = c.crateRows();
  ASSERT_EQ(rows.size(), 2u);
  // "Artist - Song" is split at the dash: the part before it becomes the artist and the part after
  // it the title.
  EXPECT_EQ(wire::OptString(rows[0].ifObject(), "title", ""), "Song");
  EXPECT_EQ(wire::OptString(rows[0].ifObject(), "artist", ""), "Artist");
  EXPECT_EQ(wire::OptString(rows[1].ifObject(), "title", ""), "Song");
  // The fallback "-" tells a missing artist field from one that is present and empty.
  EXPECT_EQ(wire::OptString(rows[1].ifObject(), "artist", "-"), "");
  // 3000 bytes are 2.93 units of 1024, and the note keeps the whole part: 2 KB.
  EXPECT_EQ(c.notesStarting("PARTY", "🎧 added to the crate: Artist – Song (mp3, 2 KB)"), 1);
  // Each added file is announced to the page where it is.
  const std::string id = wire::OptString(rows[0].ifObject(), "id", "");
  const std::vector<wire::Object> urls = c.pc.page->named("fileUrl");
  ASSERT_EQ(urls.size(), 2u);
  // The address is made of the track's id and its extension, not of the name the file was added
  // under.
  EXPECT_EQ(wire::OptString(&urls[0], "url", ""),
            "https://media.palimbrosa.invalid/" + id + ".mp3");
}

// ---- the options ----

struct optsCase {
  const char* name;
  std::string stored;  // crate.json's opts
  wire::Object msg;
  std::string key;   // the option to look at
  std::string want;  // its value on the page, as JSON
  bool aside;
  bool kick;
};

TEST(CrateOptions, TakeOnlyValuesTheyAllowAndKickThePlannerOnlyForTheMix) {
  // A switch accepts the text "TRUE" in capitals but not the number 1, while a style must match
  // exactly, so "Fade" leaves "cut" in place. A value that is not allowed keeps the stored one: 12
  // beats leave 4. Only the auto-mix switch and the longer mix concern the planner; shuffle and
  // loop are taken without a kick.
  const std::vector<optsCase> cases = {
      {"a text true", "{}", {{"shuffle", "TRUE"}}, "shuffle", "true", false, false},
      {"a number for a switch", "{}", {{"shuffle", 1}}, "shuffle", "false", false, false},
      {"a length not allowed", R"({"xbeats":4})", {{"xbeats", 12}}, "xbeats", "4", false, false},
      {"a style in capitals",
       R"({"xstyle":"cut"})",
       {{"xstyle", "Fade"}},
       "xstyle",
       "\"cut\"",
       false,
       false},
      {"auto-mix on", "{}", {{"automix", true}}, "automix", "true", true, true},
      {"a longer mix", R"({"xbeats":8})", {{"xbeats", 16}}, "xbeats", "16", false, true},
      {"loop the crate", "{}", {{"loop", true}}, "loop", "true", false, false},
  };
  for (const optsCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    CratePc c;
    // Stored before the first message, so the case starts from these options and not from the
    // defaults.
    testing::writeFile(c.crateFile(), crateJson({}, tc.stored));
    int asides = 0;
    std::vector<std::string> kicks;
    testing::Restore aside(djAsideSeen, [&] { asides++; });
    testing::Restore kick(djKickSeen, [&](int64_t ms, const std::string& why) {
      // Delay and reason are joined into one string, so a single comparison below checks both and
      // the number of kicks.
      kicks.push_back(std::to_string(ms) + " " + why);
    });
    // A copy, because the table is const and the message name still has to be added.
    wire::Object msg = tc.msg;
    msg["m"] = "djOpts";
    c.say(msg);
    // Compared as JSON text, so one column can hold a switch, a number or a text; that is why the
    // wanted style carries its own quotes.
    EXPECT_EQ(wire::EncodeValue(c.lastDj().at("opts").object().at(tc.key)), tc.want);
    // The aside hook must fire only when auto-mix is turned on. Lengthening the mix kicks the
    // planner too, but sets nothing aside.
    EXPECT_EQ(asides, tc.aside ? 1 : 0);
    EXPECT_EQ(kicks, tc.kick ? std::vector<std::string>{"150 the DJ options"}
                             : std::vector<std::string>{});
  }
}

TEST(CrateOptions, EveryChangeIsSavedAndNoted) {
  CratePc c;
  // Two options in one message give one note, which lists all the options with their present
  // values. The length was never set and is given as 8 beats, the value used when none is stored.
  c.say({{"m", "djOpts"}, {"skip", true}, {"xstyle", "echo"}});
  base::Result<djFile> saved = decodeCrate(testing::readFile(c.crateFile()));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(saved->Opts.Skip);
  EXPECT_EQ(saved->Opts.XStyle, "echo");
  EXPECT_EQ(c.notesStarting("HUMAN",
                            "🎧 DJ options: shuffle false, loop the crate false, skip "
                            "the silence true, 🤖 auto-mix false, the mix's transition "
                            "echo over 8 beats"),
            1);
}

// ---- the page's measures ----

struct scanCase {
  const char* name;
  wire::Object msg;  // "id" is the crate track's unless given
  // Whether the message counts at all. When it is false the track must keep its zeros and the
  // planner must not be kicked.
  bool kept;
  djGrid want;
};

TEST(CrateMeasures, AreCheckedFieldByField) {
  // Only a bad length rejects the whole message: 0, or 21600001 ms, one past six hours. Any other
  // bad field just stays unset. A first sound at 1000 of 1000 ms is dropped to 0, and a missing or
  // zero last sound becomes the length itself. A tempo of 39.9 is too slow and takes the beat grid
  // with it, although the beat fields were given.
  const std::vector<scanCase> cases = {
      {"no length", {{"durMs", 0}}, false, {}},
      {"over six hours", {{"durMs", 21600001}}, false, {}},
      {"first sound at the end",
       {{"durMs", 1000}, {"firstMs", 1000}},
       true,
       {.durMs = 1000, .lastMs = 1000}},
      {"no last sound",
       {{"durMs", 1000}, {"firstMs", 100}, {"lastMs", 0}},
       true,
       {.durMs = 1000, .firstMs = 100, .lastMs = 1000}},
      {"too slow a tempo",
       {{"durMs", 1000}, {"bpm", 39.9}, {"beatMs", 0}, {"beatPer", 500}},
       true,
       {.durMs = 1000, .lastMs = 1000}},
      {"a grid",
       {{"durMs", 1000}, {"bpm", 127.96}, {"beatMs", 20}, {"beatPer", 468.8889}},
       true,
       {.durMs = 1000,
        .lastMs = 1000,
        .bpm = 128.0,
        .grid = true,
        .beatMs = 20,
        .beatPer = 468.889}},
      {"the last minor key",
       {{"durMs", 1000}, {"key", 23}, {"keyConf", 1}},
       true,
       {.durMs = 1000, .lastMs = 1000, .keyOk = true, .key = 23, .keyConf = 1}},
      {"no such key",
       {{"durMs", 1000}, {"key", 24}, {"keyConf", 0.5}},
       true,
       {.durMs = 1000, .lastMs = 1000}},
      {"no key heard",
       {{"durMs", 1000}, {"key", -1}, {"keyConf", 0.5}},
       true,
       {.durMs = 1000, .lastMs = 1000, .keyOk = true, .key = -1}},
  };
  for (const scanCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    CratePc c;
    testing::writeFile(c.crateFile(), crateJson({trackJson("t1")}));
    std::vector<std::string> kicks;
    testing::Restore kick(djKickSeen,
                          [&](int64_t, const std::string& why) { kicks.push_back(why); });
    wire::Object msg = tc.msg;
    msg["m"] = "djScan";
    msg["id"] = "t1";
    c.say(msg);
    // Returns an optional: an id that is not in the crate would give nothing, and the fields below
    // could not be read.
    std::optional<djTrack> t = c.dj().djTrackOf("t1");
    ASSERT_TRUE(t);
    // Filled by position, so the order must follow djGrid's own fields. Swapping two of the same
    // type would still compile and compare the wrong values.
    const djGrid got{t->DurMs,  t->FirstMs, t->LastMs, t->Bpm, t->Grid,
                     t->BeatMs, t->BeatPer, t->KeyOk,  t->Key, t->KeyConf};
    const djGrid& w = tc.want;
    EXPECT_EQ(got.durMs, w.durMs);
    EXPECT_EQ(got.firstMs, w.firstMs);
    EXPECT_EQ(got.lastMs, w.lastMs);
    // A crate track's tempo is rounded to one decimal, 127.96 to 128.0, and the beat length to
    // three, 468.8889 to 468.889.
    EXPECT_DOUBLE_EQ(got.bpm, w.bpm);
    EXPECT_EQ(got.grid, w.grid);
    EXPECT_EQ(got.beatMs, w.beatMs);
    EXPECT_DOUBLE_EQ(got.beatPer, w.beatPer);
    EXPECT_EQ(got.keyOk, w.keyOk);
    // 23 is the last key accepted; 24 leaves keyOk false and the confidence at 0. -1 is accepted
    // as "no key heard", with keyOk true and the confidence that came with it dropped to 0.
    EXPECT_EQ(got.key, w.key);
    EXPECT_DOUBLE_EQ(got.keyConf, w.keyConf);
    // One kick for a message that was kept, even if some of its fields were dropped, and none for
    // a rejected one.
    EXPECT_EQ(kicks.size(), tc.kept ? 1u : 0u);
  }
}

TEST(CrateMeasures, OfFilesOutsideTheCrateKeepTheTempoAsMeasuredAndThe32Latest) {
  CratePc c;
  c.say({{"m", "djScan"}, {"id", "out0"}, {"durMs", 1000}, {"bpm", 127.96}});
  std::optional<djGrid> g = c.dj().djGridOf("out0");
  ASSERT_TRUE(g);
  // Outside the crate the tempo stays 127.96; a crate track with the same measure would hold
  // 128.0.
  EXPECT_DOUBLE_EQ(g->bpm, 127.96);
  // Together with out0 this makes 33 measured files, one more than are kept, so the oldest has to
  // go and out1 becomes the oldest left.
  for (int i = 1; i <= 32; i++)
    c.say({{"m", "djScan"}, {"id", "out" + std::to_string(i)}, {"durMs", 1000}});
  EXPECT_FALSE(c.dj().djGridOf("out0"));
  EXPECT_TRUE(c.dj().djGridOf("out1"));
  EXPECT_TRUE(c.dj().djGridOf("out32"));
  // An id no file may have is not kept.
  c.say({{"m", "djScan"}, {"id", "a.b"}, {"durMs", 1000}});
  // The same dotted id that keeps a track out of crate.json is refused here as well.
  EXPECT_FALSE(c.dj().djGridOf("a.b"));
}

TEST(CrateRemove, TakesTheTrackOutButLeavesItsFile) {
  CratePc c;
  c.dj().djAddPaths({wav(c.home / "a.wav", 440)});
  const std::string id = wire::OptString(c.crateRows()[0].ifObject(), "id", "");
  // Counted first, because even a removal that finds no such track is answered with a fresh dj
  // message.
  const size_t sent = c.pc.page->count("dj");
  c.say({{"m", "djRemove"}, {"id", "nothing-like-it"}});
  EXPECT_EQ(c.pc.page->count("dj"), sent + 1);
  c.say({{"m", "djRemove"}, {"id", id}});
  EXPECT_TRUE(c.lastDj().at("crate").list().empty());
  // The stored file is named by id and extension and must outlast the row that pointed to it.
  EXPECT_TRUE(std::filesystem::exists(c.dir() + "/media/" + id + ".wav"));
}

// A window whose file dialog answers as the test says.
class PickingWindow : public testing::NullShell, public DjPicker {
 public:
  PickingWindow(std::vector<std::string> paths, PickError error)
      : paths_(std::move(paths)), error_(std::move(error)) {}
  // Answers at once, before returning to the caller, so a test can look at the outcome without
  // waiting for a dialog. The title is noted first, which makes it available even when the answer
  // is an error.
  void PickAudioFiles(const std::string& title, PickDone done) override {
    titles.push_back(title);
    done(paths_, error_);
  }
  std::vector<std::string> titles;

 private:
  std::vector<std::string> paths_;
  PickError error_;
};

TEST(CrateDialog, EachAnswerOfTheFileDialogEndsAsItShould) {
  struct dialogCase {
    const char* name;
    bool window;  // the window has a file dialog
    // A message and two flags: the first marks a dialog that is already open, the second too many
    // files picked. Left empty, it means that no error happened.
    PickError error;
    std::vector<toast> want;
    int warns;
  };
  // A window without a dialog and a dialog that failed show the same toast, but only the failure
  // is logged. One that is already open stays silent on both sides, and so does a cancelled one,
  // which is no error with no files.
  const std::vector<dialogCase> cases = {
      {"no dialog", false, {}, {toast{"DJ_NO_DIALOG", 0, ""}}, 0},
      {"open already", true, {"the file dialog is already open", true, false}, {}, 0},
      {"too many", true, {"too many files", false, true}, {toast{"DJ_TOO_MANY", 0, ""}}, 1},
      {"failed", true, {"the file dialog failed", false, false}, {toast{"DJ_NO_DIALOG", 0, ""}}, 1},
      {"cancelled", true, {}, {}, 0},
  };
  for (const dialogCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    CratePc c;
    auto w = std::make_shared<PickingWindow>(std::vector<std::string>{}, tc.error);
    // Without this the app keeps a window that offers no file dialog, which is the "no dialog"
    // case.
    if (tc.window) c.pc.app->Attach(c.pc.page, w);
    c.say({{"m", "djAddFiles"}, {"title", "Add songs"}});
    EXPECT_EQ(c.toasts(), tc.want);
    EXPECT_EQ(c.notesStarting("WARN", "🎧 the file dialog failed: "), tc.warns);
    if (tc.window) {
      EXPECT_EQ(w->titles, std::vector<std::string>{"Add songs"});
    }
  }
}

TEST(CrateDialog, PickedFilesAreAddedOnATaskOfTheirOwn) {
  CratePc c;
  // Unlike the table above, this case has files to add, and the adding runs as a task of its own,
  // so the app has to be running.
  c.pc.app->Start();
  auto w = std::make_shared<PickingWindow>(
      std::vector<std::string>{wav(c.home / "a.wav", 440), wav(c.home / "b.wav", 550)},
      PickError{});
  c.pc.app->Attach(c.pc.page, w);
  c.say({{"m", "djAddFiles"}});
  // The message returns before the files are added; the toast marks the end of that work.
  ASSERT_TRUE(eventually([&] { return !c.toasts().empty(); }));
  // Both files are counted in one toast, not announced one by one.
  EXPECT_THAT(c.toasts(), ElementsAre(toast{"DJ_ADDED", 2, ""}));
  // The message had no title this time, so the dialog gets the default one.
  EXPECT_EQ(w->titles, std::vector<std::string>{"Add music"});
  c.pc.app->Stop();
}

}  // namespace crate_test
}  // namespace palimbrosa::app::djtest

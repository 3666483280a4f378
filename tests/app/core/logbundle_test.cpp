/*
 * Checks the log bundle from its small helpers up to the button that asks for it. Plain tests
 * cover size text, file names, the choice of days within the budget, the header and the download
 * folder; a fixture then lets writeAllLogs put these together into real files in a temporary
 * folder. The last tests drive a whole App: a request goes in, the file is saved, and Page and
 * Folders catch what the page and the window are told. Environment values and folders must be set
 * up before the call or App that reads them.
 */
#include "app/core/logbundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/app.h"
#include "peer.h"
#include "tempdir.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace logbundle_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::Env;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::readFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::writeFile;

constexpr std::time_t kSaved = 1797189767;  // 2026-12-13 19:22:47 UTC
constexpr int64_t kMiB = int64_t{1} << 20;

// Sets the length with truncate instead of writing data, so a 30 MiB day costs next to nothing and
// reads back as zero bytes. A mod of 0 keeps the current time as the last write. The function has
// to return void for ASSERT_EQ to compile, and a failed assertion leaves only this helper: the
// calling test goes on.
void makeFile(const std::string& path, int64_t size, std::time_t mod = 0) {
  writeFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
  if (mod != 0) {
    utimbuf t{mod, mod};
    ::utime(path.c_str(), &t);
  }
}

std::vector<std::string> names(const std::vector<logFile>& files) {
  std::vector<std::string> out;
  for (const logFile& f : files)
    out.push_back(f.name);
  return out;
}

TEST(LogBundle, SizesAndSafeNames) {
  struct Size {
    int64_t bytes;
    const char* text;
  };
  // The cases sit on the edges of the rounding. Below 1 MiB a size rounds up to whole KB, so 1
  // byte gives "1 KB" and 1025 gives "2 KB". From 1 MiB there is one decimal, and from 10 MiB
  // whole MB rounded down, which is why one byte under 70 MiB reads "69 MB".
  for (const Size& c :
       {Size{0, "0 KB"}, Size{1, "1 KB"}, Size{1025, "2 KB"}, Size{kMiB - 1, "1024 KB"},
        Size{kMiB, "1.0 MB"}, Size{kMiB * 3 / 2, "1.5 MB"}, Size{10 * kMiB - 1, "10.0 MB"},
        Size{10 * kMiB, "10 MB"}, Size{64 * kMiB, "64 MB"}, Size{70 * kMiB - 1, "69 MB"}}) {
    EXPECT_EQ(kb(c.bytes), c.text) << c.bytes;
  }

  struct Name {
    const char* device;
    const char* safe;
  };
  // Spaces, brackets and other characters outside the accepted set become "-", and dashes at
  // either end are dropped. In "Living Room PC (2)" the space and "(" give the double dash, while
  // the one made from ")" is trimmed. A name with nothing left falls back to "PC", 43 characters
  // are cut to 40, and a stray byte that is not UTF-8 counts as one bad character.
  for (const Name& c : {
           Name{"Living Room PC (2)", "Living-Room-PC--2"},
           Name{"***", "PC"},
           Name{"", "PC"},
           Name{"Café_Ü", "Caf-_"},  // one "-" per character, not per byte
           Name{"-x-", "x"},
           Name{"0123456789012345678901234567890123456789XYZ",
                "0123456789012345678901234567890123456789"},
           Name{"ab\xff", "ab"},
       }) {
    EXPECT_EQ(safeFileName(c.device), c.safe) << c.device;
  }
}

TEST(LogBundle, TheNewestDaysThatFitTheBudgetAndTheCrashLogLast) {
  TempDir dir;
  makeFile(dir / "palimbrosa-2020-01-01.log", 30 * kMiB);
  makeFile(dir / "palimbrosa-2020-01-02.log", 30 * kMiB);
  makeFile(dir / "palimbrosa-2020-01-03.log", 30 * kMiB);
  makeFile(dir / "crash.log", 100);
  // Neither this file nor the folder below may turn up in a list: the first lacks the .log ending,
  // the second has it but is not a file.
  makeFile(dir / "notes.json", 10);
  fs::create_directory(dir / "old.log");

  // Days are picked from the newest back: the 3rd and the 2nd make 60 MiB, and the 1st would bring
  // that to 90, over the 64 MB limit. The result is still listed oldest first, the order in which
  // the bundle is read.
  auto [included, leftOut] = logFiles(dir.path());
  EXPECT_THAT(names(included),
              ElementsAre("palimbrosa-2020-01-02.log", "palimbrosa-2020-01-03.log", "crash.log"));
  EXPECT_THAT(names(leftOut), ElementsAre("palimbrosa-2020-01-01.log"));

  // Today alone is over the budget: every day is left out, even the small older ones.
  makeFile(dir / "palimbrosa-2020-01-04.log", 70 * kMiB);
  makeFile(dir / "palimbrosa-2019-12-31.log", 10);
  std::tie(included, leftOut) = logFiles(dir.path());
  // The crash log stays in although no day does, so its place does not depend on how the days fit.
  EXPECT_THAT(names(included), ElementsAre("crash.log"));
  // The three 30 MiB days, the 70 MiB one and the 10-byte one. The small one would fit by itself,
  // but picking stops at the first day that does not, so a bundle has no gap between its days.
  EXPECT_EQ(leftOut.size(), 5u);

  // A folder that does not exist, or no folder at all, gives an empty list and not an exception.
  EXPECT_THAT(logFiles(dir / "missing").first, IsEmpty());
  EXPECT_THAT(logFiles("").first, IsEmpty());
}

// The facts the header and write tests share. The quotes in the name test the escaping, and the
// device name has characters that must be replaced in a file name but kept in the header.
BundleFacts someFacts() {
  BundleFacts f;
  f.device = "Living Room PC (2)";
  f.settings.Name = "Ana \"DJ\"";
  f.settings.Id = "pc-0123456789abcdef";
  f.version = "6.65.1";
  f.platform = {"linux", "x86_64", "Linux 6.1.0-test"};
  return f;
}

TEST(LogBundle, TheHeader) {
  // The "saved" line is in local time with its offset, so the zone must be fixed for the exact
  // text below to match on any machine.
  Env tz("TZ", "UTC");
  BundleFacts f = someFacts();
  power::Status p;
  p.Known = true;
  p.OnBattery = true;
  p.HasBattery = true;
  // With OnBattery set, the battery-side Wi-Fi value is the one reported; 3 comes out as "Maximum
  // Power Saving".
  p.WifiDC = 3;
  f.power = p;
  f.outputName = "Living Room speakers";
  f.role = 1;
  f.partyName = "Friday\nnight 🎉";
  f.port = 42901;
  // The first member has the same id as settings.Id, so it is marked "(this PC)" even though its
  // last flag is true as well. The third has that flag but another id and is marked "(host)"; the
  // second gets no mark.
  f.members = {{"Ana", "Test PC", "192.168.1.5", "pc-0123456789abcdef", true},
               {"Bo", "Pixel 8", "192.168.1.7", "a1", false},
               {"Cy", "PC", "192.168.1.8", "pc-x", true}};
  SettingsFields& s = f.settings;
  s.NudgeMs = -12;
  s.EarSet = true;
  s.EarNudgeMs = 5;
  s.AudioPathMs = 40;
  s.StartLead = 350;
  s.KeepSync = true;
  s.LockMaster = false;
  s.MicEnabled = true;
  s.LeadTrimBtMs = -30;
  s.LeadTrimSpeakerMs = 15;
  s.SingerMonitor = 2;
  s.Lang = "de";
  s.Volume = 80;
  std::vector<logFile> included = {{"palimbrosa-2020-01-02.log", "", 2048, 0},
                                   {"crash.log", "", 1025, 0}};
  std::vector<logFile> leftOut = {{"palimbrosa-2020-01-01.log", "", 30 * kMiB, 0}};

  // Compares the whole text, so a changed label, space or line order fails here. Names from users
  // are quoted and escaped, which keeps the newline in the party name from starting a header line
  // of its own. Offsets carry a sign even at zero: the wired trim, which the test leaves unset,
  // reads "+0".
  EXPECT_EQ(allLogsHeader(kSaved, included, leftOut, f),
            "Palimbrosa for Linux — all logs (📜)\n"
            "\n"
            "saved         2026-12-13 19:22:47 +00:00\n"
            "this PC       Living Room PC (2) — \"Ana \\\"DJ\\\"\", id pc-0123456789abcdef\n"
            "app           Palimbrosa 6.65.1 (linux/x86_64), Linux 6.1.0-test\n"
            "power         on battery · Wi‑Fi power saving now: Maximum Power Saving\n"
            "voice         this PC's own output (fastest) · the sound output: Living Room "
            "speakers\n"
            "party now     hosting \"Friday\\nnight 🎉\" on port 42901\n"
            "              · Ana (this PC) — Test PC, 192.168.1.5, id pc-0123456789abcdef\n"
            "              · Bo — Pixel 8, 192.168.1.7, id a1\n"
            "              · Cy (host) — PC, 192.168.1.8, id pc-x\n"
            "sync          tune -12 ms (+5 ms by ear), audio path 40 ms, start lead 350 ms, keep "
            "in sync on, deck lock off, microphone for auto-tune on\n"
            "karaoke       singer's lead on (trims +0 wired / -30 Bluetooth / +15 speakers ms), "
            "singer's monitor louder, language de, volume 80\n"
            "files         palimbrosa-2020-01-02.log (2 KB) · crash.log (2 KB)\n"
            "left out      over 64 MB: palimbrosa-2020-01-01.log (30 MB)\n"
            "\n"
            "Every line below is from this PC's flight recorder (\"📼\"), day by day, then the "
            "crash log. Times are this PC's clock.\n");

  // Out of a party, power unknown, the voice through the player.
  BundleFacts quiet = someFacts();
  // A tab, a control character and a no-break space would be invisible or break the layout, so
  // each must come out as a visible escape.
  quiet.settings.Name = "tab\there\x01\u00a0";
  quiet.settings.VoiceOutPage = true;
  // 2 has a word of its own, "louder"; 7 has none, so the header must show the plain number.
  quiet.settings.SingerMonitor = 7;
  quiet.settings.EarsLeadOff = true;
  std::string h = allLogsHeader(kSaved, {}, {}, quiet);
  EXPECT_THAT(h, HasSubstr("\nthis PC       Living Room PC (2) — \"tab\\there\\x01\\u00a0\", id "));
  // Unknown power drops the line entirely, whereas an absent party still prints "none".
  EXPECT_THAT(h, Not(HasSubstr("power")));
  EXPECT_THAT(h, HasSubstr("\nvoice         through the player\n"));
  EXPECT_THAT(h, HasSubstr("\nparty now     none\nsync          tune +0 ms (not set by ear),"));
  EXPECT_THAT(h, HasSubstr("singer's lead off (trims"));
  EXPECT_THAT(h, HasSubstr("singer's monitor 7,"));
  // With no files the label stays with nothing after it, and the blank line follows directly:
  // there is no "left out" line either.
  EXPECT_THAT(h, HasSubstr("\nfiles         \n\nEvery line below"));
}

// Gives each test its own data and download folders. The order of the members matters: downloads
// is built from dir, so dir must be declared first. The recorders are locals of the tests and are
// therefore gone before the clock they point to.
class BundleWriteTest : public ::testing::Test {
 protected:
  BundleWriteTest() {
    fs::create_directories(dir / "data/logs");
    fs::create_directories(downloads);
  }
  std::string logs() { return dir / "data/logs"; }

  Env tz{"TZ", "UTC"};
  TempDir dir;
  std::string downloads = dir / "Downloads";
  mono::Manual clock;
};

TEST_F(BundleWriteTest, TheHeaderThenEveryDayThenTheCrashLog) {
  // The recorder prunes old days when it starts: the fixture comes after it.
  auto rec = Recorder::NewRecorder(logs(), 100, &clock);
  writeFile(logs() + "/palimbrosa-2020-01-01.log", "day one\n");
  writeFile(logs() + "/palimbrosa-2020-01-02.log", "day two\n");
  writeFile(logs() + "/crash.log", "a crash\n");
  // Fixes the last write time of this one day, so that its heading can be compared in full;
  // 10:00:00 holds because the fixture sets the zone to UTC.
  utimbuf t{1577872800, 1577872800};  // 2020-01-01 10:00:00
  ::utime((logs() + "/palimbrosa-2020-01-01.log").c_str(), &t);
  rec->Note("UI", "the newest line");  // still in the recorder's buffer until the bundle flushes

  // The file name joins the cleaned device name and the save time down to the minute: 19:22:47
  // becomes "_1922".
  base::Result<Bundle> b = writeAllLogs(kSaved, *rec, downloads, someFacts());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->name, "Palimbrosa-logs-Living-Room-PC--2-2026-12-13_1922.txt");
  EXPECT_EQ(b->folder, downloads);
  EXPECT_EQ(b->path, downloads + "/" + b->name);
  EXPECT_EQ(b->files, 4);  // two old days, today's, the crash log
  std::string text = readFile(b->path);
  EXPECT_EQ(b->bytes, static_cast<int64_t>(text.size()));
  struct stat st {};
  ASSERT_EQ(::stat(b->path.c_str(), &st), 0);
  // Logs hold names, addresses and ids, so the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  size_t one = text.find(
      "\n==== palimbrosa-2020-01-01.log — 1 KB, last written 2020-01-01 "
      "10:00:00 ====\nday one\n");
  size_t two = text.find("\n==== palimbrosa-2020-01-02.log — 1 KB, last written ");
  // Today's part is found by its text and not by its heading, since the day in that file's name is
  // not fixed by the test.
  size_t today = text.find("  UI  the newest line\n");
  size_t crash = text.find("\n==== crash.log — 1 KB, last written ");
  ASSERT_NE(one, std::string::npos) << text;
  ASSERT_NE(two, std::string::npos);
  ASSERT_NE(today, std::string::npos);
  ASSERT_NE(crash, std::string::npos);
  EXPECT_LT(one, two);
  EXPECT_LT(two, today);
  EXPECT_LT(today, crash);
  EXPECT_THAT(text, EndsWith("a crash\n\n==== the end (4 files) ====\n"));
  EXPECT_THAT(text, Not(HasSubstr("left out")));
}

TEST_F(BundleWriteTest, SameMinuteBundlesNeverOverwriteEachOther) {
  auto rec = Recorder::NewRecorder(logs(), 100, &clock);
  const std::string stem = downloads + "/Palimbrosa-logs-Living-Room-PC--2-2026-12-13_1922";
  base::Result<Bundle> first = writeAllLogs(kSaved, *rec, downloads, someFacts());
  // Five seconds later is 19:22:52, still the same minute, so both bundles want the same name and
  // the second gets "-2".
  base::Result<Bundle> second = writeAllLogs(kSaved + 5, *rec, downloads, someFacts());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->path, stem + ".txt");
  EXPECT_EQ(second->path, stem + "-2.txt");

  // Takes up the remaining numbers, 3 to 50. The next save must then fail with the error of the
  // last name it tried, and leave the files that are there as they were.
  for (int i = 3; i <= 50; i++)
    writeFile(stem + "-" + std::to_string(i) + ".txt", "kept");
  base::Result<Bundle> full = writeAllLogs(kSaved, *rec, downloads, someFacts());
  ASSERT_FALSE(full.ok());
  EXPECT_THAT(full.error(), HasSubstr("-50.txt: File exists"));
  EXPECT_EQ(readFile(stem + "-50.txt"), "kept");
}

TEST_F(BundleWriteTest, WithoutADownloadFolderTheDataFolder) {
  auto rec = Recorder::NewRecorder(logs(), 100, &clock);
  base::Result<Bundle> b = writeAllLogs(kSaved, *rec, dir / "no-such-folder", someFacts());
  ASSERT_TRUE(b.ok()) << b.error();
  // When the download folder is missing, the bundle goes to the parent of the logs folder, here
  // "data".
  EXPECT_EQ(b->folder, dir / "data");

  // A recorder without a folder has no parent folder to fall back on, so the system's temporary
  // folder is used. The bundle is still written, with a header and an end line but no logs. It
  // lies outside TempDir, so the test has to delete it itself.
  auto memoryOnly = Recorder::NewRecorder("", 100, &clock);
  b = writeAllLogs(kSaved, *memoryOnly, "", someFacts());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->folder, fs::temp_directory_path().string());
  EXPECT_EQ(b->files, 0);
  EXPECT_THAT(readFile(b->path), EndsWith("\n==== the end (0 files) ====\n"));
  fs::remove(b->path);
}

TEST_F(BundleWriteTest, ThreeThirtyMegabyteDaysLeaveTheOldestOut) {
  // Unlike in the first write test these days exist before the recorder starts, and the count
  // below needs them to outlast its pruning. Their last write time is now.
  makeFile(logs() + "/palimbrosa-2020-01-01.log", 30 * kMiB);
  makeFile(logs() + "/palimbrosa-2020-01-02.log", 30 * kMiB);
  makeFile(logs() + "/palimbrosa-2020-01-03.log", 30 * kMiB);
  auto rec = Recorder::NewRecorder(logs(), 100, &clock);
  base::Result<Bundle> b = writeAllLogs(kSaved, *rec, downloads, someFacts());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->files, 3);  // the newest two days and today's
  // Two days of 30 MiB plus a little for the header, the headings and today's file: the sum must
  // lie between 60 and 61 MiB.
  EXPECT_GT(b->bytes, 60 * kMiB);
  EXPECT_LT(b->bytes, 61 * kMiB);
  // The header fits well within 4 KiB; cutting the text here keeps a failed match from printing 60
  // MiB.
  std::string head = readFile(b->path).substr(0, 4096);
  EXPECT_THAT(head, HasSubstr("\nleft out      over 64 MB: palimbrosa-2020-01-01.log (30 MB)\n"));
  EXPECT_THAT(head, HasSubstr("\nfiles         palimbrosa-2020-01-02.log (30 MB) · "
                              "palimbrosa-2020-01-03.log (30 MB) · palimbrosa-"));
}

TEST(LogBundle, DownloadFolderOfTheDesktop) {
  TempDir home;
  Env h("HOME", home.path());
  // Unset, so that the settings of the machine running the test cannot decide the result. Without
  // a user-dirs.dirs file the answer is "Downloads" under HOME, whether or not that folder exists.
  Env c("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(platformDownloads(), home / "Downloads");
  fs::create_directories(home / ".config");
  // The comment line and the desktop entry must be skipped, and $HOME in the value replaced by the
  // real home folder.
  writeFile(home / ".config/user-dirs.dirs",
            "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
            "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  EXPECT_EQ(platformDownloads(), home / "Téléchargements");
  // Once set, this folder is read in place of ~/.config, although the file there still exists. An
  // absolute value is returned as it stands.
  Env c2("XDG_CONFIG_HOME", home / "elsewhere");
  fs::create_directories(home / "elsewhere");
  writeFile(home / "elsewhere/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/in\"\n");
  EXPECT_EQ(platformDownloads(), "/srv/in");
}

// ---- the page's button ----

class Page : public Sender {
 public:
  void Send(const std::string& json) override {
    std::lock_guard lock(mu_);
    sent_.push_back(json);
    cv_.notify_all();
  }
  std::optional<std::string> first() {
    std::unique_lock lock(mu_);
    // The condition is checked before waiting, so a message that came earlier is not missed. After
    // 10 seconds without one the result is empty, and the test fails instead of hanging.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !sent_.empty(); })) {
      return std::nullopt;
    }
    return sent_[0];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
};

// A window that keeps the files it was asked to show in their folder.
class Folders : public testing::NullShell {
 public:
  void ShowInFolder(const std::string& path) override {
    std::lock_guard lock(mu);
    shown.push_back(path);
  }
  std::mutex mu;
  std::vector<std::string> shown;
};

TEST(LogBundle, TheAllLogsButtonSavesTellsThePageAndShowsTheFile) {
  TempDir home;
  Env h("HOME", home.path());
  Env c("XDG_CONFIG_HOME", std::nullopt);
  fs::create_directories(home / "Downloads");
  auto rec = Recorder::NewRecorder(home / "data/logs", 100);
  auto page = std::make_shared<Page>();
  auto folders = std::make_shared<Folders>();
  // Declared outside the block because it is compared after the App is gone.
  std::string path;
  {
    auto app = App::New(std::make_shared<Settings>(), rec, "6.65.1", "Test PC");
    app->Attach(page, folders);
    // The page's request and the App's answer carry the same "m" value, "allLogs".
    app->HandleMessage(R"({"m":"allLogs"})");
    std::optional<std::string> sent = page->first();
    ASSERT_TRUE(sent);
    base::Result<wire::Object> m = wire::Decode(*sent);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(wire::OptString(&*m, "m", ""), "allLogs");
    EXPECT_EQ(m->at("ok").asBool(), true);
    path = wire::OptString(&*m, "path", "");
    EXPECT_EQ(wire::OptString(&*m, "where", ""), home / "Downloads");
    EXPECT_THAT(wire::OptString(&*m, "name", ""), StartsWith("Palimbrosa-logs-Test-PC-"));
    EXPECT_EQ(path, home / "Downloads" + "/" + wire::OptString(&*m, "name", ""));
    EXPECT_EQ(m->at("bytes").asInt(), static_cast<int64_t>(fs::file_size(path)));
    EXPECT_EQ(m->at("files").asInt(), 1);
  }  // the App joins its task here
  // Checked only after the block: the answer can reach the page before the window is asked to show
  // the file. With the task joined, the list can be read without its lock.
  EXPECT_THAT(folders->shown, ElementsAre(path));
  EXPECT_THAT(rec->Tail(1)[0], HasSubstr("  UI  📜 all logs saved: " + path + " (1 files, "));
}

TEST(LogBundle, AHostsBundleNamesItsPartyAndMembers) {
  TempDir home;
  Env h("HOME", home.path());
  Env c("XDG_CONFIG_HOME", std::nullopt);
  fs::create_directories(home / "Downloads");
  testing::Peer alice("pc-00000000000000a1", "Alice");
  const int port = alice.host(true);
  ASSERT_GT(port, 0);
  // Called directly and not by a message, and the folder is read right after it, so the file must
  // be complete when the call returns.
  alice.app->saveAllLogs();
  std::vector<fs::path> saved;
  for (const auto& entry : fs::directory_iterator(home / "Downloads"))
    saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  const std::string text = readFile(saved[0]);
  EXPECT_THAT(text, HasSubstr("hosting \"Fun\" on port " + std::to_string(port)));
  EXPECT_THAT(text, HasSubstr("· Alice (this PC) — "));
}

}  // namespace logbundle_test
}  // namespace palimbrosa::app

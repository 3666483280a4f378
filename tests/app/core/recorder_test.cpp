/*
 * Covers the log recorder: Note stamps a line, keeps it among the newest ones in memory, passes it
 * to the sink and, when a folder was given, has it written to the day's file. Tail reads the
 * memory back, while the file is read only after Close, when the pending lines are on disk. A
 * manual clock makes the stamps predictable. An empty folder name leaves just memory and sink.
 */
#include "app/core/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "tempdir.h"

namespace palimbrosa::app {
namespace recorder_test {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Recorder, StampsTheTimeSinceStart) {
  struct Case {
    int64_t ms;
    // Tenths are cut off, not rounded: 83456 ms is 1 min 23.456 s and shows as 01:23.4, and
    // 3599999 ms stays 59:59.9. Minutes do not roll over into hours, so 6000000 ms is 100:00.0.
    const char* want;
  } cases[] = {{0, "00:00.0"},       {83456, "01:23.4"},    {60000, "01:00.0"},
               {3599999, "59:59.9"}, {6000000, "100:00.0"}, {6005300, "100:05.3"}};
  for (const Case& c : cases) {
    // The clock starts at 1000, so a stamp that counted from zero instead of from the recorder's
    // creation would be a second too high.
    mono::Manual clock(1000);
    auto rec = Recorder::NewRecorder("", 10, &clock);
    clock.Advance(c.ms);
    rec->Note("PARTY", "x");
    EXPECT_EQ(rec->Tail(1).at(0), std::string(c.want) + "  PARTY  x") << c.ms;
  }
}

TEST(Recorder, TrimsTheTextButKeepsInnerLineBreaks) {
  mono::Manual clock;
  auto rec = Recorder::NewRecorder("", 10, &clock);
  rec->Note("SYNC", " \n\t first\nsecond \r\n");
  // Unicode blanks are trimmed as well: a no-break space and an ideographic space in front, a
  // paragraph separator behind.
  rec->Note("SYNC", "\u00a0\u3000wide\u2029");
  EXPECT_THAT(rec->Tail(2),
              ::testing::ElementsAre("00:00.0  SYNC  first\nsecond", "00:00.0  SYNC  wide"));
}

TEST(Recorder, KeepsExactlyTheNewestLines) {
  auto rec = Recorder::NewRecorder("", 2000);
  EXPECT_TRUE(rec->Tail(10).empty());
  for (int i = 1; i <= 2001; i++)
    rec->Note("UI", std::to_string(i));
  std::vector<std::string> all = rec->Tail(5000);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_THAT(all.front(), ::testing::EndsWith("  UI  2"));
  EXPECT_THAT(all.back(), ::testing::EndsWith("  UI  2001"));
  EXPECT_THAT(rec->Tail(2),
              ::testing::ElementsAre(::testing::EndsWith("2000"), ::testing::EndsWith("2001")));
  EXPECT_TRUE(rec->Tail(0).empty());
}

// Returns the first name with the daily prefix in no set order, so the folder should hold a single
// such file. The result is empty when there is none.
std::string todaysLog(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("palimbrosa-")) return e.path().string();
  }
  return "";
}

TEST(Recorder, WritesTheDaysFileWithWallClockPrefixes) {
  TempDir tmp;
  std::string dir = tmp / "logs";
  mono::Manual clock;
  {
    auto rec = Recorder::NewRecorder(dir, 2000, &clock);
    clock.Advance(60000);
    rec->Note("PARTY", "🎉 hello");
    rec->Close();
  }
  // A second run on the same day must append to the existing file rather than replace it.
  auto second = Recorder::NewRecorder(dir, 2000, &clock);
  second->Close();

  std::string path = todaysLog(dir);
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                               std::regex(R"(palimbrosa-\d{4}-\d{2}-\d{2}\.log)")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Log and folder are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  std::string text = testing::readFile(path);
  std::regex header(
      R"(\n==== Palimbrosa for Linux session \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) ====\n)");
  auto headers =
      std::distance(std::sregex_iterator(text.begin(), text.end(), header), std::sregex_iterator());
  EXPECT_EQ(headers, 2);  // one file for the day, one header per run
  EXPECT_TRUE(
      std::regex_search(text, std::regex(R"(\n\d\d:\d\d:\d\d\.\d{3} 01:00\.0  PARTY  🎉 hello\n)")))
      << text;
}

TEST(Recorder, AfterCloseLinesStayInMemoryAndReachTheSink) {
  TempDir tmp;
  auto rec = Recorder::NewRecorder(tmp.path(), 10);
  std::vector<std::string> sunk;
  rec->SetSink([&](const std::string& line) { sunk.push_back(line); });
  rec->Note("UI", "before");
  rec->Close();
  // Close has already written "before", so this is the text the file must still hold after another
  // Note and Flush.
  std::string onDisk = testing::readFile(todaysLog(tmp.path()));
  rec->Note("UI", "after");
  rec->Flush();
  EXPECT_EQ(testing::readFile(todaysLog(tmp.path())), onDisk);
  EXPECT_THAT(onDisk, ::testing::HasSubstr("UI  before"));
  EXPECT_EQ(rec->Tail(5).size(), 2u);
  EXPECT_EQ(sunk.size(), 2u);
}

TEST(Recorder, WithoutAFolderKeepsMemoryAndSinkOnly) {
  auto rec = Recorder::NewRecorder("", 10);
  int sunk = 0;
  rec->SetSink([&](const std::string&) { sunk++; });
  rec->Note("UI", "x");
  EXPECT_EQ(sunk, 1);
  EXPECT_EQ(rec->Dir(), "");
}

// The time is set after the write, since writing would move it back to now.
void age(const std::string& path, int days) {
  testing::writeFile(path, "old");
  auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * days);
  fs::last_write_time(path, when);
}

// Pruning happens while the recorder is being made and goes by the file's modification time: 15
// days is too old and 13 is not. Files that do not match the daily log's name stay, even at 40
// days.
TEST(Recorder, PruneRemovesOnlyOldDailyLogs) {
  TempDir tmp;
  age(tmp / "palimbrosa-2026-01-01.log", 15);
  age(tmp / "palimbrosa-2020-01-01.log", 13);  // the date in the name does not count
  age(tmp / "crash.log", 40);
  age(tmp / "palimbrosa-notes.txt", 40);
  auto rec = Recorder::NewRecorder(tmp.path(), 10);
  EXPECT_FALSE(fs::exists(tmp / "palimbrosa-2026-01-01.log"));
  EXPECT_TRUE(fs::exists(tmp / "palimbrosa-2020-01-01.log"));
  EXPECT_TRUE(fs::exists(tmp / "crash.log"));
  EXPECT_TRUE(fs::exists(tmp / "palimbrosa-notes.txt"));
}

TEST(Recorder, ManyWritersWhileTheFlusherRunsLoseNoLine) {
  TempDir tmp;
  auto rec = Recorder::NewRecorder(tmp.path(), 2000);
  std::atomic<int> sunk{0};
  rec->SetSink([&](const std::string&) { sunk++; });
  constexpr int kThreads = 8, kLines = 1500;
  {
    // Leaving this scope joins the writers, so every Note has returned before Close is called.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; t++) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; i++) {
          rec->Note("NET", "w" + std::to_string(t) + "-" + std::to_string(i));
          if (i % 500 == 0) std::this_thread::yield();
        }
      });
    }
  }
  rec->Close();
  EXPECT_EQ(sunk.load(), kThreads * kLines);
  EXPECT_EQ(rec->Tail(5000).size(), 2000u);

  // Memory keeps just 2000 of the 12000 lines, so the file has to prove the rest. Each line
  // carries its writer and number; a lost line, or one torn by another writer and so not matching
  // the row pattern, leaves the set short.
  std::set<std::string> seen;
  std::stringstream in(testing::readFile(todaysLog(tmp.path())));
  std::regex row(R"(\d\d:\d\d:\d\d\.\d{3} \d\d:\d\d\.\d  NET  (w\d-\d+))");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) seen.insert(m[1]);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace recorder_test
}  // namespace palimbrosa::app

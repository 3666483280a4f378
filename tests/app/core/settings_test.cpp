/*
 * Follows the settings from first start to later saves: loading creates or reads the JSON file,
 * Update changes the fields and saves them all, and the encode and decode pair defines the text.
 * The remaining tests cover the clean-up of the two stored lists and the choice of data folder.
 * The tests that touch the disk do so in a temporary folder of their own, and they often read the
 * file back directly, so that memory and disk are checked apart.
 */
#include "app/core/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tempdir.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace settings_test {

namespace fs = std::filesystem;
using testing::Env;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Read only lends the fields to its callback, so they are copied out for use after it has
// returned.
SettingsFields fieldsOf(const Settings& s) {
  SettingsFields f;
  s.Read([&](const SettingsFields& in) { f = in; });
  return f;
}

TEST(Settings, AFirstStartWritesFreshIdNamesAndDefaults) {
  TempDir tmp;
  std::string path = tmp / "settings.json";
  auto s = LoadSettings(path);
  SettingsFields f = fieldsOf(*s);
  EXPECT_TRUE(std::regex_match(f.Id, std::regex("pc-[0-9a-f]{16}"))) << f.Id;
  EXPECT_TRUE(std::regex_match(f.Name, std::regex(R"(\S+ \S+)"))) << f.Name;
  EXPECT_TRUE(std::regex_match(f.PartyName, std::regex(R"(\S+ \S+( \S+)?)"))) << f.PartyName;
  EXPECT_EQ(f.Lang, "en");
  EXPECT_TRUE(f.LockMaster);
  EXPECT_TRUE(f.KeepSync);
  EXPECT_EQ(f.Volume, 100);

  auto onDisk = wire::Decode(readFile(path));
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ(wire::OptString(&*onDisk, "id", ""), f.Id);
  EXPECT_EQ(wire::OptString(&*onDisk, "name", ""), f.Name);
  EXPECT_EQ(wire::OptString(&*onDisk, "partyName", ""), f.PartyName);
  EXPECT_EQ(wire::OptInt(&*onDisk, "volume", 0), 100);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // A save goes through this temporary name, and nothing may be left under it afterwards.
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // The next start reads the same id back.
  EXPECT_EQ(fieldsOf(*LoadSettings(path)).Id, f.Id);
}

TEST(Settings, AKeyOfTheWrongKindKeepsItsDefaultAndNothingIsWritten) {
  TempDir tmp;
  std::string path = tmp / "settings.json";
  // Volume, tourSeen and djcMidi have the wrong kind here, and "future" is a key the settings do
  // not know. One bad key must not cost its neighbours their values.
  const std::string text =
      R"({"id":"pc-0123456789abcdef","name":"DJ Comet","partyName":"Neon Lagoon","volume":"x",)"
      R"("lang":"de","micEnabled":true,"tourSeen":1.5,"nudge":-40,"future":{"a":1},)"
      R"("djcMidi":[1,2],"routeNudge":[{"id":"hdmi","ms":30},{"id":"","ms":1}]})";
  writeFile(path, text);
  auto s = LoadSettings(path);
  SettingsFields f = fieldsOf(*s);
  EXPECT_EQ(f.Volume, 100);
  EXPECT_EQ(f.TourSeen, 0);
  EXPECT_EQ(f.Id, "pc-0123456789abcdef");
  EXPECT_EQ(f.Lang, "de");
  EXPECT_TRUE(f.MicEnabled);
  EXPECT_EQ(f.NudgeMs, -40);
  EXPECT_EQ(f.DjcMidi, "");  // an array is not a console mapping
  // The entry with an empty id is dropped while the sound one beside it is kept.
  ASSERT_EQ(f.RouteNudge.size(), 1u);
  EXPECT_EQ(f.RouteNudge[0].id, "hdmi");
  // Loading does not rewrite an existing file, so neither the unknown key nor the mistyped values
  // are lost by a mere start.
  EXPECT_EQ(readFile(path), text);
}

TEST(Settings, BrokenTextStartsFromTheDefaults) {
  TempDir tmp;
  std::string path = tmp / "settings.json";
  // The closing brace is missing. The text is then refused as a whole, so even the readable id is
  // not taken over and a new one is made.
  writeFile(path, R"({"id":"pc-0123456789abcdef","volume":5)");
  SettingsFields f = fieldsOf(*LoadSettings(path));
  EXPECT_NE(f.Id, "pc-0123456789abcdef");
  EXPECT_EQ(f.Volume, 100);
}

TEST(Settings, WritesEveryKeyInOrderAndReadsItBack) {
  SettingsFields f;
  f.Id = "pc-0123456789abcdef";
  f.Name = "Lady <Echo> & co";
  f.Lang = "en";
  f.PartyName = "Tiko Riddim";
  f.StartLead = 300;
  f.EarPath = "usb";
  f.RouteNudge = {{"hdmi", -30}};
  f.VolKeysOff = true;
  f.VoiceOutLearned = {{"speakers", 42.5}};
  f.Places = {{"m1", "", "Ann", {{10, 1700000000}}, {}}};
  f.DjcMidi = R"({"knob": [1, 2]})";
  std::string text = *encodeSettings(f);

  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"id\": \"pc-0123456789abcdef\",\n  \"name\": "));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("name": "Lady \u003cEcho\u003e \u0026 co")"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"routeNudge\": [\n    {\n      \"id\": \"hdmi\",\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"ear\": [\n        {\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"mic\": []"));
  // These keys are left out while they hold nothing of interest, unlike "mic", which is written
  // even as an empty list. The quotes around "out" matter: without them it would be found inside
  // "routeNudge".
  for (const char* leftOut : {"syncAnchor", "nudgePath", "syncBrain", "voiceOutPage", "songTrimMs",
                              "djcMidiOn", "\"out\""}) {
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(leftOut))) << leftOut;
  }
  // Keys come in the file's order, not sorted.
  EXPECT_LT(text.find("\"partyName\""), text.find("\"lockMaster\""));
  EXPECT_LT(text.find("\"winMax\""), text.find("\"lastHostIp\""));

  // Comparing the text encoded again checks every written key at once, without listing the fields.
  SettingsFields back;
  decodeSettings(text, back);
  EXPECT_EQ(*encodeSettings(back), text);
}

// Four writers with 50 increments each must end at 200 on disk. A lost increment would leave less,
// and so would an older snapshot written after a newer one.
TEST(Settings, RacingUpdatesLeaveTheLatestSnapshotOnDisk) {
  TempDir tmp;
  std::string path = tmp / "settings.json";
  auto s = LoadSettings(path);
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; t++) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 50; i++)
          s->Update([&](SettingsFields& f) { f.TourSeen++; });
      });
    }
  }
  SettingsFields onDisk;
  decodeSettings(readFile(path), onDisk);
  EXPECT_EQ(onDisk.TourSeen, 200);
}

TEST(Settings, AFailedWriteKeepsTheOldFileUntilALaterSave) {
  TempDir tmp;
  std::string path = tmp / "settings.json";
  auto s = LoadSettings(path);
  std::string before = readFile(path);
  fs::create_directory(path + ".tmp");  // the temporary file cannot be made
  // The save fails but the change stays in memory. The next save that works writes all fields, so
  // it brings this volume along with the new language.
  s->Update([](SettingsFields& f) { f.Volume = 7; });
  EXPECT_EQ(readFile(path), before);
  fs::remove(path + ".tmp");
  s->Update([](SettingsFields& f) { f.Lang = "fr"; });
  SettingsFields onDisk;
  decodeSettings(readFile(path), onDisk);
  EXPECT_EQ(onDisk.Volume, 7);
  EXPECT_EQ(onDisk.Lang, "fr");
}

TEST(Settings, RouteTunesKeepTheNewestOfEachPath) {
  // Limits on both sides: -900 is kept and 901 is not, an empty id and one of 513 characters are
  // dropped, and of the two entries for "a" the later one wins, giving 4.
  std::vector<RouteTune> in = {{"a", 1}, {"b", 901}, {"", 2}, {std::string(513, 'x'), 3},
                               {"a", 4}, {"c", -900}};
  std::vector<RouteTune> out = sanitizeRouteNudge(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "a");
  EXPECT_EQ(out[0].ms, 4);
  EXPECT_EQ(out[1].id, "c");

  std::vector<RouteTune> many;
  for (int i = 0; i < 20; i++)
    many.push_back({"p" + std::to_string(i), i});
  // Only the last 16 of the 20 are kept, so p0 to p3 go and p4 comes first.
  out = sanitizeRouteNudge(many);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out.front().id, "p4");
  EXPECT_EQ(out.back().id, "p19");
}

TEST(Settings, PlacesKeepSoundEntriesAndTheirLastMarks) {
  // Numbered 1 to 10, so the first mark left shows how many were cut: ear keeps its last five, 6
  // to 10, and mic its last nine, 2 to 10.
  std::vector<PlaceMark> tenMarks;
  for (int i = 1; i <= 10; i++)
    tenMarks.push_back({i, 1000 + i});
  // Only m3 is sound. m1 fails by a text of 201 characters; m2 has one mark with its first number
  // out of range and one with a zero, which leaves it without marks. The name of m3 loses its
  // outer blanks, the zero-width one included.
  std::vector<PlaceMem> in = {
      {"", "", "", tenMarks, {}},         // no id
      {"bad\tid", "", "", tenMarks, {}},  // not a clean id
      {"m1", std::string(201, 'o'), "", tenMarks, {}},
      {"m2", "", "", {{901, 5}, {3, 0}}, {}},  // no sound mark
      {"m3", "usb", " Ann\u200b ", tenMarks, tenMarks},
  };
  std::vector<PlaceMem> out = sanitizePlaces(in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, "m3");
  EXPECT_EQ(out[0].n, "Ann");
  ASSERT_EQ(out[0].ear.size(), 5u);
  EXPECT_EQ(out[0].ear.front().r, 6);
  ASSERT_EQ(out[0].mic.size(), 9u);
  EXPECT_EQ(out[0].mic.front().r, 2);

  std::vector<PlaceMem> many;
  for (int i = 0; i < 50; i++)
    many.push_back({"m" + std::to_string(i), "", "", {{1, 1}}, {}});
  out = sanitizePlaces(many);
  // The newest 48 of 50 stay, so m0 and m1 are gone.
  ASSERT_EQ(out.size(), 48u);
  EXPECT_EQ(out.front().id, "m2");
}

TEST(DataDirTest, FollowsXdgDataHomeElseHome) {
  TempDir tmp;
  // Neither folder exists yet: DataDir has to create the one it names together with its missing
  // parents.
  Env home("HOME", tmp / "home");
  Env xdg("XDG_DATA_HOME", tmp / "xdg");
  EXPECT_EQ(DataDir(), tmp / "xdg/Palimbrosa");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "xdg/Palimbrosa").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  Env noXdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(DataDir(), tmp / "home/.local/share/Palimbrosa");
  EXPECT_TRUE(fs::is_directory(tmp / "home/.local/share/Palimbrosa"));
}

}  // namespace settings_test
}  // namespace palimbrosa::app

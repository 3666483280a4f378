/*
 * Checks how a Store package is recognised, where its data goes and how a PC gets its id. The pure
 * checks on names, paths and GUIDs come first; the later tests pass packaged() readers to the
 * detail functions, so that package behaviour can be tried on a platform without packages. Making
 * an id also records where it came from, in state shared by the whole process, which storeNoteFor
 * and idOriginNow then read.
 */
#include "app/core/pkg.h"

#include <gtest/gtest.h>

#include <regex>

namespace palimbrosa::app {
namespace pkg_test {

// A family name is a package name, "_" and a 13-character publisher id in lower case. A wrong
// length, a space, a letter outside ASCII or an upper-case id must each be refused.
TEST(Package, FamilyNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"Palimbrosa.App_8wekyb3d8bbwe", true},  {"A-b.c_0123456789abc", true},
      {"Palimbrosa.App_8wekyb3d8bbwo", false},  // "o" is not in a publisher id
      {"Palimbrosa_8wekyb3d8bbw", false},       // 16 bytes
      {"Palimbrosa.App8_wekyb3d8bbwe", false},  // "_" in the wrong place
      {"Palimbrosa App_8wekyb3d8bbwe", false}, {"Palimbrosä.App_8wekyb3d8bbwe", false},
      {"Palimbrosa.App_8WEKYB3D8BBWE", false}, {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validFamilyName(c.name), c.valid) << c.name;
}

TEST(Package, UnderDir) {
  // Case, slash direction, the long-path prefix and a slash at the end make no difference.
  EXPECT_TRUE(
      underDir(R"(\\?\C:\Program Files\WindowsApps\X\app.exe)", "c:/program files/windowsapps/x/"));
  // A match on the leading text is not enough: the ".." here leads out of C:\A, and in the next
  // case "App2" merely begins like "App".
  EXPECT_FALSE(underDir(R"(C:\A\..\B\app.exe)", R"(C:\A)"));
  EXPECT_FALSE(underDir(R"(C:\App2\app.exe)", R"(C:\App)"));
  EXPECT_FALSE(underDir("", R"(C:\App)"));
  EXPECT_TRUE(underDir("/opt/palimbrosa/bin/palimbrosa", "/opt/palimbrosa"));
}

TEST(Package, DerivedIds) {
  // The ids a machine id gives are fixed for ever: each is the first 8 bytes of the SHA-256 of
  // "Palimbrosa/device-id/v1.0", a zero byte and the machine id (here computed by sha256sum).
  const std::string a = "pc-8c95ff6b5952ef19";
  struct Case {
    const char* guid;
    const char* id;
  };
  // Spaces around it, braces and upper case are removed before hashing, so the first two spellings
  // must give the same id.
  for (const Case& c :
       {Case{"6f9619ff-8b86-d011-b42d-00c04fc964ff", a.c_str()},
        Case{" {6F9619FF-8B86-D011-B42D-00C04FC964FF} ", a.c_str()},
        Case{"\t{00000000-0000-0000-0000-000000000000}\n", "pc-c8c831a0044bd9de"}}) {
    auto [id, ok] = derivedId(c.guid);
    EXPECT_TRUE(ok) << c.guid;
    EXPECT_EQ(id, c.id) << c.guid;
  }
  // One digit short; a dash missing but still 36 characters long; a letter that is not
  // hexadecimal; and nothing at all.
  for (const char* bad :
       {"6f9619ff-8b86-d011-b42d-00c04fc964f", "6f9619ff8b86-d011-b42d-00c04fc964ff0",
        "6f9619ff-8b86-d011-b42d-00c04fc964fg", ""}) {
    EXPECT_FALSE(derivedId(bad).second) << bad;
  }
  // /etc/machine-id is the GUID's digits without the dashes.
  auto guid = detail::machineIdAsGuid("6f9619ff8b86d011b42d00c04fc964ff\n");
  ASSERT_TRUE(guid.ok());
  EXPECT_EQ(derivedId(*guid).first, a);
  EXPECT_FALSE(detail::machineIdAsGuid("not an id").ok());
}

// Readers with fixed answers in place of the system's. The program path is always under
// /opt/palimbrosa, so install alone decides whether the program belongs to the package. The tests
// that pass nullptr as guid rely on familyNameFrom not calling it, as an empty std::function
// throws.
PackageReaders packaged(std::string install, std::function<base::Result<std::string>()> guid) {
  PackageReaders r;
  r.familyName = [] { return std::string("Palimbrosa.App_8wekyb3d8bbwe"); };
  r.packagePath = [install] { return install; };
  r.programPath = [] { return std::string("/opt/palimbrosa/palimbrosa"); };
  r.machineGuid = std::move(guid);
  return r;
}

TEST(Package, NotPackagedOnThisPlatform) {
  EXPECT_EQ(PackageFamilyName(), "");
  EXPECT_EQ(storeNote("/home/a/.local/share/Palimbrosa/settings.json"), "");
  EXPECT_TRUE(std::regex_match(freshSettingsId(), std::regex("pc-[0-9a-f]{16}")));
  EXPECT_EQ(dataDirFor("/home/a/.local/share", "", ""), "/home/a/.local/share/Palimbrosa");
}

TEST(Package, IdentityWithoutItsOwnProgramCountsAsPlain) {
  auto [family, note] = detail::familyNameFrom(packaged("/opt/other", nullptr));
  EXPECT_EQ(family, "");
  EXPECT_EQ(note,
            "📦 this copy runs with a package's identity (Palimbrosa.App_8wekyb3d8bbwe) but is not "
            "that package's own exe — it keeps its own folder (%APPDATA%\\Palimbrosa), as the "
            "MSI's copy does");
  // With no family the note passes through unchanged, so the reason found above is what the user
  // gets to read.
  EXPECT_EQ(detail::storeNoteFor(family, note, "/x/settings.json"), note);
  EXPECT_EQ(detail::familyNameFrom(packaged("/opt/palimbrosa", nullptr)).first,
            "Palimbrosa.App_8wekyb3d8bbwe");
}

TEST(Package, PackagedIdsComeFromTheMachineOrSayWhyNot) {
  const std::string family = "Palimbrosa.App_8wekyb3d8bbwe";
  // This call must come before the note is built: it records the origin of the id, with which the
  // note ends.
  std::string id =
      detail::freshIdFor(family, packaged("/opt/palimbrosa", [] {
                           return base::Result<std::string>("6f9619ff-8b86-d011-b42d-00c04fc964ff");
                         }));
  EXPECT_EQ(id, "pc-8c95ff6b5952ef19");
  EXPECT_EQ(detail::storeNoteFor(family, "", "/data/settings.json"),
            "📦 the Microsoft Store build (package Palimbrosa.App_8wekyb3d8bbwe) — its settings, "
            "logs and music files are in /data — " +
                idOriginNow());

  id = detail::freshIdFor(family, packaged("/opt/palimbrosa", [] {
                            return base::Result<std::string>(base::Fail("access denied"));
                          }));
  // A failed read still gives an id of the usual form, but a random one; the error text is kept in
  // the origin.
  EXPECT_TRUE(std::regex_match(id, std::regex("pc-[0-9a-f]{16}")));
  EXPECT_EQ(idOriginNow(),
            "this PC's id is a random one: Windows' machine id could not be read (access denied) "
            "— a Reset or a reinstall will give a new one");
  // A value that can be read but is no GUID takes the same way out, with its own reason. The id
  // itself does not matter here.
  detail::freshIdFor(family,
                     packaged("/opt/palimbrosa", [] { return base::Result<std::string>("nope"); }));
  EXPECT_NE(idOriginNow().find("(not a GUID)"), std::string::npos);
  // Clears the shared origin so that later tests in this process do not see it.
  setIdOrigin("");
}

}  // namespace pkg_test
}  // namespace palimbrosa::app

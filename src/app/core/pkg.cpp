/*
 * Decides whether the running program counts as a packaged install, which settles how a new device
 * id is made and what the start-up note says. The readers supply raw facts, familyNameFrom turns
 * them into a family name or a note, and identity() keeps that answer for the life of the process.
 * With an empty family name freshIdFor draws a random id; otherwise it tries the machine's id
 * first. It leaves the reason in a mutex-guarded string that storeNoteFor appends, so the id has
 * to be made before the note is asked for.
 */
#include "app/core/pkg.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/core/ids.h"

namespace palimbrosa::app {

namespace {

// Hashed in front of the machine's id; fixed for ever once ids exist (exactly 25 characters).
constexpr std::string_view kIdPrefix = "Palimbrosa/device-id/v1.0";
// Catches only a change of length; an edit that keeps 25 characters compiles and still changes
// every derived id.
static_assert(kIdPrefix.size() == 25);

struct Identity {
  std::string family;
  std::string note;
};

const Identity& identity() {
  static const Identity id = [] {
    auto [family, note] = detail::familyNameFrom(platformReaders());
    return Identity{family, note};
  }();
  return id;
}

std::mutex originMu;
std::string origin;  // under originMu

}  // namespace

PackageReaders platformReaders() {
  PackageReaders r;
  r.familyName = [] { return std::string(); };
  r.packagePath = [] { return std::string(); };
  r.programPath = [] {
    std::error_code ec;
    // With the error code a failed read gives an empty path instead of throwing, and
    // familyNameFrom takes an empty path as not the package's own program.
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
  };
  r.machineGuid = []() -> base::Result<std::string> {
    std::ifstream in("/etc/machine-id");
    std::string text;
    if (!in || !std::getline(in, text)) return base::Fail("/etc/machine-id could not be read");
    return detail::machineIdAsGuid(text);
  };
  return r;
}

// Accepts a name of at least 3 characters, a "_" and a 13-character suffix: at the minimum size of
// 17, bar is 3 and the suffix fills 4 to 16.
bool validFamilyName(std::string_view s) {
  if (s.size() < 17 || s.size() > 64) return false;
  size_t bar = s.size() - 14;
  if (s[bar] != '_') return false;
  for (size_t i = 0; i < bar; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // isalnum follows the C locale in force, so the 0x80 bound keeps the name ASCII whatever that
    // is.
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '.') return false;
  }
  for (size_t i = bar + 1; i < s.size(); i++) {
    char c = s[i];
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'z' && c != 'i' && c != 'l' && c != 'o' && c != 'u';
    if (!digit && !lower) return false;
  }
  return true;
}

namespace {

std::string normalisePath(std::string_view p) {
  std::string s(p);
  // Slashes are turned first, so that a "//?/" prefix is also recognised and removed below.
  std::replace(s.begin(), s.end(), '/', '\\');
  if (s.starts_with("\\\\?\\")) s.erase(0, 4);
  while (!s.empty() && s.back() == '\\')
    s.pop_back();
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool underDir(std::string_view path, std::string_view dir) {
  std::string p = normalisePath(path);
  std::string d = normalisePath(dir);
  if (p.empty() || d.empty()) return false;
  // The comparison is plain text, so a ".." step could lead out of dir unnoticed; the added
  // backslash lets a ".." at the very end match too.
  if ((p + "\\").find("\\..\\") != std::string::npos) return false;
  if ((d + "\\").find("\\..\\") != std::string::npos) return false;
  // The closing backslash keeps "c:\app2\x.exe" from counting as under "c:\app". The folder itself
  // is not under itself.
  return p.starts_with(d + "\\");
}

std::string dataDirFor(const std::string& roaming, const std::string& local,
                       const std::string& family) {
  namespace fs = std::filesystem;
  if (!family.empty() && !local.empty()) {
    return (fs::path(local) / "Packages" / family / "LocalCache" / "Roaming" / "Palimbrosa")
        .lexically_normal()
        .string();
  }
  return (fs::path(roaming) / "Palimbrosa").lexically_normal().string();
}

// Spaces, letter case and outer braces are removed before hashing, so the same GUID gives the same
// id however it is written.
std::pair<std::string, bool> derivedId(std::string_view guid) {
  std::string s;
  size_t b = 0, e = guid.size();
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (b < e && space(guid[b]))
    b++;
  while (e > b && space(guid[e - 1]))
    e--;
  for (size_t i = b; i < e; i++) {
    s += static_cast<char>(std::tolower(static_cast<unsigned char>(guid[i])));
  }
  while (!s.empty() && (s.front() == '{' || s.front() == '}'))
    s.erase(0, 1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}'))
    s.pop_back();
  if (s.size() != 36) return {"", false};
  for (size_t i = 0; i < s.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
    if (dash ? s[i] != '-' : !hex) return {"", false};
  }
  std::string input(kIdPrefix);
  // The zero byte separates prefix and GUID and is part of the hashed input: 25 + 1 + 36 = 62
  // bytes. Changing it would change every derived id.
  input += '\0';
  input += s;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return {idOf(digest), true};
}

void setIdOrigin(std::string text) {
  std::lock_guard lock(originMu);
  origin = std::move(text);
}

std::string idOriginNow() {
  std::lock_guard lock(originMu);
  return origin;
}

std::string PackageFamilyName() {
  return identity().family;
}

std::string freshSettingsId() {
  return detail::freshIdFor(PackageFamilyName(), platformReaders());
}

std::string storeNote(const std::string& settingsPath) {
  return detail::storeNoteFor(identity().family, identity().note, settingsPath);
}

namespace detail {

std::pair<std::string, std::string> familyNameFrom(const PackageReaders& r) {
  std::string family = r.familyName();
  // An empty name fails here too, so with this platform's readers the paths are never read and no
  // note is made.
  if (!validFamilyName(family)) return {"", ""};
  std::string install = r.packagePath();
  std::string program = r.programPath();
  if (!install.empty() && !program.empty() && underDir(program, install)) return {family, ""};
  return {"", "📦 this copy runs with a package's identity (" + family +
                  ") but is not that package's own exe — it keeps its own folder "
                  "(%APPDATA%\\Palimbrosa), as the MSI's copy does"};
}

std::string freshIdFor(const std::string& family, const PackageReaders& r) {
  if (family.empty()) return newId();
  base::Result<std::string> guid = r.machineGuid();
  std::string why;
  if (guid.ok()) {
    auto [id, ok] = derivedId(*guid);
    if (ok) {
      setIdOrigin(
          "this PC's id comes from Windows' own machine id, so a Reset or a reinstall gives the "
          "same id back");
      return id;
    }
    why = "not a GUID";
  } else {
    why = guid.error();
  }
  // Reached when the machine id cannot be read or is not a GUID; why carries which of the two it
  // was.
  setIdOrigin("this PC's id is a random one: Windows' machine id could not be read (" + why +
              ") — a Reset or a reinstall will give a new one");
  return newId();
}

std::string storeNoteFor(const std::string& family, const std::string& note,
                         const std::string& settingsPath) {
  if (family.empty()) return note;
  if (settingsPath.empty()) return "";
  std::string dir = std::filesystem::path(settingsPath).parent_path().string();
  std::string line = "📦 the Microsoft Store build (package " + family +
                     ") — its settings, logs and music files are in " + dir;
  std::string origin = idOriginNow();
  // Empty unless setIdOrigin ran earlier in this process, so a start that makes no new id gets the
  // line without a reason.
  if (!origin.empty()) line += " — " + origin;
  return line;
}

base::Result<std::string> machineIdAsGuid(std::string_view machineId) {
  std::string s;
  for (char c : machineId) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') s += c;
  }
  // Upper-case digits pass here; derivedId lowers them before hashing.
  bool hex = s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
             });
  if (!hex) return base::Fail("/etc/machine-id does not hold 32 hexadecimal digits");
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
         "-" + s.substr(20);
}

}  // namespace detail

}  // namespace palimbrosa::app

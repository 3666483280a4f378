// Whether this copy is a packaged install, the packaged data folder and this PC's id. Linux has
// no packaged build: the readers below answer "not packaged", so the plain-install path is taken,
// while the checks stay whole for the day a package exists. The machine's own id is read from
// /etc/machine-id.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace palimbrosa::app {

// The family name of the package this process is the own program of; empty when not packaged.
// Computed once.
std::string PackageFamilyName();
// The packaged folder under local when both local and family are known, else roaming/Palimbrosa.
std::string dataDirFor(const std::string& roaming, const std::string& local,
                       const std::string& family);
// A new device id for settings that have none: random when not packaged, else derived from the
// machine's own id.
std::string freshSettingsId();
// The id derived from a machine GUID; not ok when the text is not a GUID.
std::pair<std::string, bool> derivedId(std::string_view guid);
void setIdOrigin(std::string text);
std::string idOriginNow();
// The start-up note about the install kind, or empty. settingsPath is the settings file's path.
std::string storeNote(const std::string& settingsPath);

bool validFamilyName(std::string_view s);
bool underDir(std::string_view path, std::string_view dir);

// The readers behind the checks; replaceable so the packaged path can be exercised.
struct PackageReaders {
  std::function<std::string()> familyName;   // the current package's family name
  std::function<std::string()> packagePath;  // its install folder
  std::function<std::string()> programPath;  // the running program's own path
  std::function<base::Result<std::string>()> machineGuid;
};
// The readers of this platform.
PackageReaders platformReaders();

namespace detail {
// The package family name and store note as the readers give them, without caching.
std::pair<std::string, std::string> familyNameFrom(const PackageReaders& r);
// freshSettingsId and storeNote for a given family name and readers.
std::string freshIdFor(const std::string& family, const PackageReaders& r);
std::string storeNoteFor(const std::string& family, const std::string& note,
                         const std::string& settingsPath);
// /etc/machine-id (32 hexadecimal digits) written as a GUID: 8-4-4-4-12.
base::Result<std::string> machineIdAsGuid(std::string_view machineId);
}  // namespace detail

}  // namespace palimbrosa::app

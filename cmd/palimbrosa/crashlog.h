// The crash log: logs/crash.log in the data folder, opened for appending at every start and made
// the process's standard error, so that what a dying process says is kept.
#pragma once

#include <string>
#include <string_view>

namespace palimbrosa::entry {

// The open descriptor, or -1 when the folder or the file cannot be made (nothing else changes).
int openCrashLog(const std::string& dataDir, std::string_view version);
void closeCrashLog(int fd);

}  // namespace palimbrosa::entry

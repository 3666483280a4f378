// The log bundle: one text file in the person's download folder that holds everything needed to
// understand what went wrong at a party: a header that describes this PC, its settings that
// matter for sync and voice and the party it is in, then the flight recorder's daily files,
// newest days last, and the crash log. The page's "📜 All logs" button asks for it.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/recorder.h"
#include "app/core/settings.h"
#include "base/result.h"
#include "power/power.h"

namespace palimbrosa::app {

// One file of the log folder.
struct logFile {
  std::string name;
  std::string path;
  int64_t size = 0;
  std::time_t mod = 0;  // last written
};

// One member line of the header.
struct BundleMember {
  std::string name;
  std::string device;
  std::string ip;
  std::string id;
  bool host = false;
};

// Where the program runs, from uname.
struct Platform {
  std::string os;        // "linux"
  std::string arch;      // "x86_64"
  std::string describe;  // "Linux 6.1.0-18-amd64"
};

// What the header tells, gathered by the application object.
struct BundleFacts {
  std::string device;  // this PC's name on the network
  std::string version;
  Platform platform;
  std::optional<power::Status> power;  // only when the power facts are known
  std::string outputName;              // the sound output last seen; empty when not known
  int role = 0;                        // 0 in no party, 1 hosting, 2 member
  std::string partyName;
  std::string hostIp;
  int port = 0;
  std::vector<BundleMember> members;
  SettingsFields settings;  // the person's name and this PC's id among them
};

// A written bundle.
struct Bundle {
  std::string path;
  std::string name;
  std::string folder;
  int files = 0;      // log files included
  int64_t bytes = 0;  // the bundle's size
};

// The daily files and the crash log may not make the bundle larger than this together.
inline constexpr int64_t kBundleBudget = int64_t{64} << 20;

// Writes the bundle for the moment now into downloads when that is an existing folder, else into
// the data folder (the parent of the recorder's log folder), else into the temporary folder. The
// file is never overwritten: a second bundle in the same minute gets "-2" and so on up to "-50".
base::Result<Bundle> writeAllLogs(std::time_t now, Recorder& rec, const std::string& downloads,
                                  const BundleFacts& facts);

// The files of the log folder to include (the daily files that fit the budget, newest first
// chosen, in name order, then the crash log) and those left out (older, in name order).
std::pair<std::vector<logFile>, std::vector<logFile>> logFiles(const std::string& dir);

// The bundle's text before the first file: the title, the header lines and the line that
// introduces the files.
std::string allLogsHeader(std::time_t now, const std::vector<logFile>& included,
                          const std::vector<logFile>& leftOut, const BundleFacts& facts);

// Size and last-written time read from the open file, so a file still being written reports its
// size now.
base::Result<logFile> freshStat(const std::string& path);
// Sizes as the bundle shows them: "3 KB", "1.5 MB", "12 MB".
std::string kb(int64_t bytes);
// False for an empty path or one that cannot be read.
bool isDir(const std::string& path);
// The device name made safe for a file name: ASCII letters, digits, "-" and "_" kept, every
// other character a "-", at most 40 bytes, "-" trimmed from both ends; "PC" when nothing is left.
std::string safeFileName(std::string_view text);
// The desktop's download folder (XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads); empty
// when there is no home.
std::string platformDownloads();
Platform osDescribe();

}  // namespace palimbrosa::app

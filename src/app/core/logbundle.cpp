/*
 * Gathers the log files of this PC into one text file: a header of facts, the files one after
 * another, and an end line. App::saveAllLogs copies the app's state into a BundleFacts and passes
 * it to writeAllLogs, which picks a folder, creates the file, asks logFiles what fits the size
 * budget, writes allLogsHeader's text and then copies each included file. The facts are a
 * snapshot, so the slow file work needs no lock on the app. Failures to create or write the bundle
 * come back as a Result, while a log that cannot be opened for copying only leaves a note in its
 * place.
 */
#include "app/core/logbundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "app/app.h"
#include "app/karaoke/karaoke.h"

namespace palimbrosa::app {

namespace fs = std::filesystem;

namespace {

// Counts the plain name too: the names tried are stem.txt, then stem-2.txt up to stem-50.txt.
constexpr int kMaxNames = 50;
constexpr size_t kWriteBuffer = size_t{256} << 10;
// A file that grows while it is copied is not followed further than this past its size.
constexpr int64_t kGrowthAllowance = int64_t{1} << 20;

// Takes the error number as an argument so that a caller can save errno before a cleanup call such
// as close overwrites it.
std::string errnoText(int e) {
  return std::strerror(e);
}

// localtime_r fills the caller's own struct, where localtime would share one static buffer between
// threads.
std::tm localTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// strftime returns 0 when the text does not fit in the buffer, which gives an empty string; the
// formats used here need at most 19 characters.
std::string timeText(std::time_t t, const char* format) {
  std::tm tm = localTm(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// "2026-12-13 19:22:47 +01:00".
std::string savedText(std::time_t t) {
  std::tm tm = localTm(t);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first and the division works on the absolute value. An offset of -12600
  // seconds gives 3 hours and 1800 / 60 = 30 minutes, so "-03:30"; without this the minus would
  // turn up in both fields.
  off = std::labs(off);
  return timeText(t, "%Y-%m-%d %H:%M:%S") +
         fmt::format(" {}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// A text in double quotes with a backslash before a quote or a backslash and escapes for
// control and unprintable characters; printable characters (emoji included) stay as they are.
std::string quotedText(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // Bytes that are not valid UTF-8 are escaped one at a time, so decoding picks up again at the
    // next byte and the loop still moves forward.
    if (n <= 0) {
      out += fmt::format("\\x{:02x}", *p);
      p++;
      left--;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default: {
        utf8proc_category_t cat = utf8proc_category(c);
        bool printable = c == ' ' || (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO);
        if (printable) {
          out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        } else if (c < 0x80) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c < 0x10000) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += fmt::format("\\U{:08x}", c);
        }
      }
    }
    p += n;
    left -= n;
  }
  return out + "\"";
}

std::string onOff(bool on) {
  return on ? "on" : "off";
}

std::string wifiMode(int mode) {
  switch (mode) {
    case 0:
      return "Maximum Performance";
    case 1:
      return "Low Power Saving";
    case 2:
      return "Medium Power Saving";
    case 3:
      return "Maximum Power Saving";
    default:
      return "not said";
  }
}

// The saver is mentioned only while on battery, so that case is tested first. HasBattery matters
// only once OnBattery is false, to tell a plugged-in laptop from a desktop.
std::string powerText(const power::Status& p) {
  std::string s;
  if (p.OnBattery && p.Saver) {
    s = "on battery, battery saver ON";
  } else if (p.OnBattery) {
    s = "on battery";
  } else if (p.HasBattery) {
    s = "plugged in";
  } else {
    s = "a desktop (no battery)";
  }
  // There is one Wi-Fi mode for battery and one for mains; the text shows the one for the present
  // power source.
  return s + " · Wi‑Fi power saving now: " + wifiMode(p.OnBattery ? p.WifiDC : p.WifiAC);
}

std::string monitorText(int level) {
  switch (level) {
    case 0:
      return "off";
    case 1:
      return "quiet";
    case 2:
      return "louder";
    default:
      // A level without a word is printed as its number, so the log still shows what was stored.
      return std::to_string(level);
  }
}

std::string fileList(const std::vector<logFile>& files) {
  std::string out;
  for (const logFile& f : files) {
    if (!out.empty()) out += " · ";
    out += fmt::format("{} ({})", f.name, kb(f.size));
  }
  return out;
}

void line(std::string& out, std::string_view label, std::string_view value) {
  // The label is padded to 13 characters and followed by a blank, so values start in the same
  // column. An empty label therefore lines a member up under the party line.
  out += fmt::format("{:<13} {}\n", label, value);
}

// Lets a unique_ptr own the stream, so the early returns in writeAllLogs close it too.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// The bundle file under the first free name; never an existing file.
base::Result<std::pair<int, std::string>> createBundle(const std::string& folder,
                                                       const std::string& stem) {
  int lastErr = 0;
  for (int i = 1; i <= kMaxNames; i++) {
    std::string path = folder + "/" + (i == 1 ? stem + ".txt" : fmt::format("{}-{}.txt", stem, i));
    // O_EXCL makes the test for an existing file and the creation a single step, so two savers
    // cannot get the same file. Mode 0600 keeps the logs readable by their owner only. The caller
    // owns the returned descriptor.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    lastErr = errno;
    // Only a taken name is worth another try; a missing folder or a full disk would fail the same
    // way under the next one.
    if (lastErr != EEXIST) return base::Fail("open " + path + ": " + errnoText(lastErr));
  }
  return base::Fail(
      fmt::format("open {}/{}-{}.txt: {}", folder, stem, kMaxNames, errnoText(lastErr)));
}

// One included file: its marker, then its bytes as they are.
void copyInto(std::FILE* out, const logFile& listed) {
  auto marker = [&](int64_t size, std::time_t mod) {
    return fmt::format("\n==== {} — {}, last written {} ====\n", listed.name, kb(size),
                       timeText(mod, "%Y-%m-%d %H:%M:%S"));
  };
  int fd = ::open(listed.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // Saved before close can change it. It belongs to open or to fstat, whichever failed.
    int e = errno;
    if (fd >= 0) ::close(fd);
    // With no fresh reading, the marker falls back on the size and time from the listing.
    std::string text = marker(listed.size, listed.mod);
    text += fmt::format("(could not be read: open {}: {})\n", listed.path, errnoText(e));
    std::fputs(text.c_str(), out);
    return;
  }
  // The size and time are read again from the open file, since a log may have grown after it was
  // listed for the header.
  std::fputs(marker(static_cast<int64_t>(st.st_size), st.st_mtime).c_str(), out);
  // Bounds the copy when the log is being written meanwhile: a 3 MiB file yields at most 4 MiB.
  int64_t left = static_cast<int64_t>(st.st_size) + kGrowthAllowance;
  std::vector<char> buf(64 << 10);
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    // A signal can interrupt the read before any byte arrives; that is neither the end of the file
    // nor a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::fwrite(buf.data(), 1, static_cast<size_t>(n), out);
    left -= n;
  }
  ::close(fd);
}

}  // namespace

// Opens the file rather than asking by path, so a file this process may not read fails here, and
// logFiles drops it before it reaches a list. The figures then belong to the file that was opened.
base::Result<logFile> freshStat(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + path + ": " + errnoText(errno));
  struct stat st {};
  int r = ::fstat(fd, &st);
  int e = errno;
  ::close(fd);
  if (r != 0) return base::Fail("stat " + path + ": " + errnoText(e));
  return logFile{fs::path(path).filename().string(), path, static_cast<int64_t>(st.st_size),
                 st.st_mtime};
}

// Units are powers of 1024. Below 1 MiB the size is rounded up, so 1 byte shows as "1 KB" and only
// an empty file as "0 KB"; from 10 MiB on it is cut to whole megabytes, so 12.9 MiB shows as "12
// MB".
std::string kb(int64_t bytes) {
  constexpr int64_t mib = int64_t{1} << 20;
  if (bytes < mib) return fmt::format("{} KB", (bytes + 1023) / 1024);
  if (bytes < 10 * mib) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / mib);
  return fmt::format("{} MB", bytes / mib);
}

bool isDir(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // The error_code form returns false on a failure such as a missing path instead of throwing.
  return fs::is_directory(path, ec);
}

// Keeps ASCII letters, digits, "-" and "_" and turns each other character into one "-", however
// many bytes it has: "Zoë's PC" becomes "Zo--s-PC". The output stops at 40 characters, and
// trimming the dashes at both ends can shorten it further.
std::string safeFileName(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0 && out.size() < 40) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) n = 1;  // a byte that is no character is one character's worth of "-"
    bool keep = n == 1 && c >= 0 && c < 0x80 &&
                (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    out += keep ? static_cast<char>(c) : '-';
    p += n;
    left -= n;
  }
  size_t a = out.find_first_not_of('-');
  // Nothing but dashes, or an empty text, would leave no name, so a fixed one stands in.
  if (a == std::string::npos) return "PC";
  size_t b = out.find_last_not_of('-');
  return out.substr(a, b - a + 1);
}

// Reads the desktop's user-dirs.dirs for the download folder and falls back on Downloads in the
// home folder. The result is not checked for existence, which writeAllLogs does; it is empty when
// HOME is not set.
std::string platformDownloads() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of the default .config folder.
  std::string dirs =
      (config && *config == '/') ? std::string(config) : std::string(home) + "/.config";
  std::ifstream in(dirs + "/user-dirs.dirs");
  std::string l;
  while (std::getline(in, l)) {
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    if (l.rfind(key, 0) != 0) continue;
    size_t end = l.find('"', key.size());
    if (end == std::string::npos) break;
    std::string v = l.substr(key.size(), end - key.size());
    // The file stores paths with a literal $HOME. Dropping those 5 characters from
    // "$HOME/Descargas" leaves "/Descargas" to append to the real home. Otherwise only an absolute
    // path is taken; anything else ends the search and gives the default.
    if (v.rfind("$HOME", 0) == 0) return std::string(home) + v.substr(5);
    if (!v.empty() && v[0] == '/') return v;
    break;
  }
  return std::string(home) + "/Downloads";
}

Platform osDescribe() {
  utsname u{};
  if (::uname(&u) != 0) return {"linux", "unknown", "Linux"};
  std::string os = u.sysname;
  std::transform(os.begin(), os.end(), os.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return {os, u.machine, std::string(u.sysname) + " " + u.release};
}

// Returns the included files first and the left-out ones second, both in name order, with
// crash.log at the end of the included ones. An empty or unreadable folder gives two empty lists.
std::pair<std::vector<logFile>, std::vector<logFile>> logFiles(const std::string& dir) {
  std::vector<logFile> daily;
  std::optional<logFile> crash;
  std::error_code ec;
  if (dir.empty()) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (const fs::directory_entry& e : it) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    std::string name = e.path().filename().string();
    auto endsWith = [&](std::string_view s) {
      return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (!endsWith(".log") && !endsWith(".txt")) continue;
    base::Result<logFile> f = freshStat(e.path().string());
    // A file that vanished or cannot be opened appears in neither list.
    if (!f.ok()) continue;
    if (name == "crash.log") {
      crash = *f;
    } else {
      daily.push_back(*f);
    }
  }
  // The walk below treats the last name as the newest day, so the log names must sort as text in
  // date order.
  std::sort(daily.begin(), daily.end(),
            [](const logFile& a, const logFile& b) { return a.name < b.name; });
  // The crash log is charged first and is included whatever its size; if it uses up the budget,
  // the daily logs give way.
  int64_t budget = kBundleBudget - (crash ? crash->size : 0);
  // The newest days matter most: walk back from today and stop at the first day that does not
  // fit, so the bundle is one unbroken run of days.
  size_t first = daily.size();
  // With a budget of 10 and sizes 5, 9, 2, 3 from oldest to newest, 3 and 2 are taken and 5
  // remains. The 9 stops the walk, so the oldest is left out as well, although it would fit.
  while (first > 0 && daily[first - 1].size <= budget) {
    budget -= daily[first - 1].size;
    first--;
  }
  std::vector<logFile> leftOut(daily.begin(), daily.begin() + static_cast<ptrdiff_t>(first));
  std::vector<logFile> included(daily.begin() + static_cast<ptrdiff_t>(first), daily.end());
  if (crash) included.push_back(*crash);
  return {included, leftOut};
}

// Builds the text from its arguments alone, reading no clock, file or app state, so equal input
// gives an equal header within one time zone.
std::string allLogsHeader(std::time_t now, const std::vector<logFile>& included,
                          const std::vector<logFile>& leftOut, const BundleFacts& f) {
  const SettingsFields& s = f.settings;
  std::string out = "Palimbrosa for Linux — all logs (📜)\n\n";
  line(out, "saved", savedText(now));
  line(out, "this PC", fmt::format("{} — {}, id {}", f.device, quotedText(s.Name), s.Id));
  line(out, "app",
       fmt::format("Palimbrosa {} ({}/{}), {}", f.version, f.platform.os, f.platform.arch,
                   f.platform.describe));
  if (f.power && f.power->Known) line(out, "power", powerText(*f.power));
  std::string voice = s.VoiceOutPage ? "through the player" : "this PC's own output (fastest)";
  if (!f.outputName.empty()) voice += " · the sound output: " + f.outputName;
  line(out, "voice", voice);
  // Role 1 is hosting and role 2 is taking part in someone else's party; with another value the
  // line stays "none".
  std::string party = "none";
  if (f.role == 1) party = fmt::format("hosting {} on port {}", quotedText(f.partyName), f.port);
  if (f.role == 2) {
    party = fmt::format("in {}, hosted at {}:{}", quotedText(f.partyName), f.hostIp, f.port);
  }
  line(out, "party now", party);
  for (const BundleMember& m : f.members) {
    // This PC's own id is tested first, so when it is also the host it is marked "(this PC)" and
    // not "(host)".
    std::string who = m.id == s.Id ? " (this PC)" : m.host ? " (host)" : "";
    line(out, "", fmt::format("· {}{} — {}, {}, id {}", m.name, who, m.device, m.ip, m.id));
  }
  // The "+" in the format prints a sign on positive numbers and zero too, so a nudge of 12 reads
  // "+12 ms by ear".
  std::string ear = s.EarSet ? fmt::format("{:+} ms by ear", s.EarNudgeMs) : "not set by ear";
  line(out, "sync",
       fmt::format("tune {:+} ms ({}), audio path {} ms, start lead {} ms, keep in sync {}, deck "
                   "lock {}, microphone for auto-tune {}",
                   s.NudgeMs, ear, s.AudioPathMs, s.StartLead, onOff(s.KeepSync),
                   onOff(s.LockMaster), onOff(s.MicEnabled)));
  line(out, "karaoke",
       fmt::format("singer's lead {} (trims {:+} wired / {:+} Bluetooth / {:+} speakers ms), "
                   "singer's monitor {}, language {}, volume {}",
                   onOff(!s.EarsLeadOff), s.LeadTrimMs, s.LeadTrimBtMs, s.LeadTrimSpeakerMs,
                   monitorText(s.SingerMonitor), s.Lang, s.Volume));
  line(out, "files", fileList(included));
  if (!leftOut.empty()) {
    line(out, "left out", "over " + kb(kBundleBudget) + ": " + fileList(leftOut));
  }
  out +=
      "\nEvery line below is from this PC's flight recorder (\"📼\"), day by day, then the crash "
      "log. Times are this PC's clock.\n";
  return out;
}

base::Result<Bundle> writeAllLogs(std::time_t now, Recorder& rec, const std::string& downloads,
                                  const BundleFacts& facts) {
  // Comes before the listing and copying, because those read the log files on disk and not the
  // recorder itself.
  rec.Flush();
  std::string folder = downloads;
  // The folder is the first usable of these: the downloads folder, the parent of the recorder's
  // folder, the system's temporary folder, and /tmp.
  if (!isDir(folder)) {
    folder = rec.Dir().empty() ? "" : fs::path(rec.Dir()).parent_path().string();
    if (folder.empty()) {
      std::error_code ec;
      folder = fs::temp_directory_path(ec).string();
      if (ec) folder = "/tmp";
    }
  }
  // The time goes down to the minute, so a second save within the same minute meets the first file
  // and createBundle moves on to the "-2" name.
  const std::string stem =
      "Palimbrosa-logs-" + safeFileName(facts.device) + "-" + timeText(now, "%Y-%m-%d_%H%M");
  base::Result<std::pair<int, std::string>> created = createBundle(folder, stem);
  if (!created.ok()) return base::Fail(created.error());
  auto [fd, path] = *created;
  // On success the stream takes over the descriptor, and closing the stream closes both. On
  // failure the descriptor is still ours and has to be closed by hand.
  std::unique_ptr<std::FILE, FileCloser> out(::fdopen(fd, "wb"));
  if (!out) {
    int e = errno;
    ::close(fd);
    return base::Fail("open " + path + ": " + errnoText(e));
  }
  // Must come before the first write, since the C library allows a buffer change only on an
  // untouched stream.
  std::setvbuf(out.get(), nullptr, _IOFBF, kWriteBuffer);

  // Listed before the header is written, because the header names both the included and the
  // left-out files.
  auto [included, leftOut] = logFiles(rec.Dir());
  std::string header = allLogsHeader(now, included, leftOut, facts);
  std::fwrite(header.data(), 1, header.size(), out.get());
  for (const logFile& f : included)
    copyInto(out.get(), f);
  std::string end = fmt::format("\n==== the end ({} file{}) ====\n", included.size(),
                                included.size() == 1 ? "" : "s");
  std::fwrite(end.data(), 1, end.size(), out.get());

  // A write error sticks to the stream: the flush reports it.
  if (std::fflush(out.get()) != 0 || std::ferror(out.get())) {
    return base::Fail("write " + path + ": " + errnoText(errno));
  }
  // Read after the flush, so the size counts the bytes that were still in the buffer.
  struct stat st {};
  ::fstat(::fileno(out.get()), &st);
  // release gives up ownership first, so the deleter does not close the stream a second time.
  // Closing by hand also lets an error at this last step reach the caller.
  if (std::fclose(out.release()) != 0) return base::Fail("close " + path + ": " + errnoText(errno));
  return Bundle{path, fs::path(path).filename().string(), folder, static_cast<int>(included.size()),
                static_cast<int64_t>(st.st_size)};
}

// Collects the facts, writes the bundle and reports the outcome twice, as a log note and as an
// "allLogs" message. That message carries ok and, on failure, the reason in why.
void App::saveAllLogs() {
  BundleFacts f;
  f.device = device;
  f.version = version;
  f.platform = osDescribe();
  settings->Read([&](const SettingsFields& s) { f.settings = s; });
  {
    // Held only while the party fields are copied, so they agree with each other and the file work
    // below does not keep mu locked.
    std::lock_guard lock(mu);
    f.role = role;
    // Without a party the name, address, port and members keep their defaults, and the header says
    // "none".
    if (role != 0) {
      f.partyName = partyName;
      f.hostIp = hostIp;
      f.port = hostPort;
      for (const wire::Member& m : members)
        f.members.push_back({m.Name, m.Device, m.Ip, m.Id, m.IsHost});
    }
  }
  // An unknown power state leaves the field unset, which makes the header skip its power line.
  if (power::Status p = karaoke().powerNow(); p.Known) f.power = p;

  base::Result<Bundle> b = writeAllLogs(std::time(nullptr), *rec, platformDownloads(), f);
  if (!b.ok()) {
    rec->Note("WARN", "📜 all logs could not be saved: " + b.error());
    emit({{"m", "allLogs"}, {"ok", false}, {"why", b.error()}});
    return;
  }
  rec->Note("UI", fmt::format("📜 all logs saved: {} ({} files, {} KB)", b->path, b->files,
                              b->bytes / 1024));
  emit({{"m", "allLogs"},
        {"ok", true},
        {"path", b->path},
        {"name", b->name},
        {"where", b->folder},
        {"bytes", b->bytes},
        {"files", b->files}});
  // sh() can return null, and then the saved file is simply not shown in its folder.
  if (std::shared_ptr<Shell> w = sh()) w->ShowInFolder(b->path);
}

}  // namespace palimbrosa::app

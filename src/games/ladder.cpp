#include "games/ladder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "base/folders.h"

namespace palimbrosa::games {
namespace {

constexpr std::string_view kLadderPrefix = "palimbrosa-ladder ";
// A ladder file is 20 or 21 bytes; anything much larger is not one.
constexpr off_t kLadderMaxBytes = 64;

// Bytes at or below the blank are trimmed from both ends, as the phones trim a text.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
    s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
    s.remove_suffix(1);
  return s;
}

std::string failed(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Every missing folder on the way to the file, each 0700.
std::string makeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return failed("cannot make the folder", folder);
  }
  return "";
}

// The rename lasts through a power cut only once the folder holding it is on the disk.
std::string flushFolder(const std::string& path) {
  const int err = base::FlushFolderOf(path);
  if (err == 0) return "";
  errno = err;
  return failed("cannot flush the folder of", path);
}

// Writes all of text to fd, flushed to the disk; "" or why not.
std::string writeAll(int fd, std::string_view text, const std::string& tmp) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("cannot write", tmp);
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return failed("cannot flush", tmp);
  return "";
}

}  // namespace

int LadderLevelOf(std::string_view text) {
  text = trimmed(text);
  if (!text.starts_with(kLadderPrefix)) return 1;
  text = trimmed(text.substr(kLadderPrefix.size()));
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int level = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 1;
  return level >= 1 && level <= kLadderTop ? level : 1;
}

void Ladder::load() {
  level_ = 1;
  if (path_.empty()) return;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  char buf[kLadderMaxBytes + 1];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kLadderMaxBytes)
    n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0 || n > kLadderMaxBytes) return;
  level_ = LadderLevelOf(std::string_view(buf, static_cast<size_t>(n)));
}

std::string Ladder::save() const {
  if (path_.empty()) return "";
  if (std::string why = makeFolders(path_); !why.empty()) return why;
  const std::string tmp = path_ + ".tmp";
  // A temporary path that is a link is refused: writing through it would change another file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed("cannot open", tmp);
  const std::string text = std::string(kLadderPrefix) + std::to_string(level_) + "\n";
  std::string why = writeAll(fd, text, tmp);
  if (::close(fd) != 0 && why.empty()) why = failed("cannot close", tmp);
  if (why.empty() && ::rename(tmp.c_str(), path_.c_str()) != 0) why = failed("cannot rename", tmp);
  if (!why.empty()) {
    ::unlink(tmp.c_str());
    return why;
  }
  return flushFolder(path_);
}

}  // namespace palimbrosa::games

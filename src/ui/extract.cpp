/*
 * Turns the embedded page tree into a real folder and returns its path. Extract returns at once
 * when the tagged folder already has its marker; otherwise layOut writes the whole tree into a
 * sibling ".tmp" folder and one rename gives it its final name. The first step that fails ends the
 * work, and its message becomes the result.
 */
#include "ui/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "ui/tree.h"

namespace palimbrosa::ui {
namespace {

namespace fs = std::filesystem;

// mkdir makes one level only, so missing parents are made first, on the way back from the
// recursion.
base::Status makeFolders(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    base::Status up = makeFolders(dir.parent_path());
    if (!up) return up;
  }
  // EEXIST is no failure: another process may have made the folder since the check above.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail("cannot make the folder " + dir.string() + ": " + std::strerror(errno));
  }
  return {};
}

base::Status writeFile(const fs::path& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("cannot write " + path.string() + ": " + std::strerror(errno));
  while (!bytes.empty()) {
    // write may take fewer bytes than asked; the loop drops those taken and goes on with the rest.
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Copied before close, which may overwrite errno.
      std::string err = std::strerror(errno);
      close(fd);
      return base::Fail("cannot write " + path.string() + ": " + err);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) {
    return base::Fail("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  return {};
}

base::Status layOut(const fs::path& temp) {
  base::Status made = makeFolders(temp);
  if (!made) return made;
  for (const File& f : Tree()) {
    fs::path dest = temp / std::string(f.path.substr(4));  // "web/" cut
    base::Status parent = makeFolders(dest.parent_path());
    if (!parent) return parent;
    base::Status wrote = writeFile(dest, f.bytes);
    if (!wrote) return wrote;
  }
  // The marker goes last, so a folder that has it also has every file.
  return writeFile(temp / ".ok", "ok");
}

bool hasMarker(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / ".ok", ec);
}

}  // namespace

base::Result<std::string> Extract(const std::string& dataDir) {
  const fs::path target = fs::path(dataDir) / ("web-" + ContentTag());
  if (hasMarker(target)) return target.string();

  // Beside the target, because rename cannot cross file systems.
  const fs::path temp = target.string() + ".tmp";
  std::error_code ec;
  fs::remove_all(temp, ec);

  base::Status laid = layOut(temp);
  if (!laid) {
    fs::remove_all(temp, ec);
    return base::Fail(laid.error());
  }

  // An incomplete folder of an interrupted start is replaced.
  fs::remove_all(target, ec);
  // rename does not replace a folder that has entries, so this fails if another process put its
  // own there after the removal above.
  if (rename(temp.c_str(), target.c_str()) != 0) {
    std::string err = std::strerror(errno);
    // Another copy of the program may have finished the same lay-out first: use its folder.
    if (hasMarker(target)) {
      fs::remove_all(temp, ec);
      return target.string();
    }
    return base::Fail("cannot rename " + temp.string() + " to " + target.string() + ": " + err);
  }
  return target.string();
}

}  // namespace palimbrosa::ui

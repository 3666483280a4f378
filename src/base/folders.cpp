/*
 * Flushes descriptors and folders to disk, with errors as errno values.
 */
#include "base/folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace palimbrosa::base {

int FsyncError(int fd) {
  return ::fsync(fd) == 0 ? 0 : errno;
}

int FlushFolderOf(const std::string& path, const std::function<int(int fd)>& flush) {
  const size_t slash = path.find_last_of('/');
  // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
  const std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The error is kept before close, which may change errno.
  const int err = flush(fd);
  ::close(fd);
  return err;
}

}  // namespace palimbrosa::base

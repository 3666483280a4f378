/*
 * Waits and sends against a fixed point in time, so interruptions and partial sends do not extend
 * the limit.
 */
#include "filesrv/io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/folders.h"

namespace palimbrosa::filesrv::detail {

Ready WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    // Rounding up keeps a remaining 0.4 ms from becoming 0 and timing out early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Ready::kTimedOut;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n > 0) return Ready::kYes;
    // errno is left as poll set it, for callers to read.
    if (n < 0 && errno != EINTR) return Ready::kFailed;
  }
}

int SendAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    const Ready r = WaitFor(fd, POLLOUT, deadline);
    if (r == Ready::kTimedOut) return ETIMEDOUT;
    if (r == Ready::kFailed) return errno;
  }
  return 0;
}

std::string SysError(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

FlushFn flush = base::FsyncError;

int FlushFolderOf(const std::string& path) {
  // Passing flush on lets a replacement see folder flushes too.
  return base::FlushFolderOf(path, flush);
}

}  // namespace palimbrosa::filesrv::detail

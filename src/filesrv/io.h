// Waiting on a socket until a deadline, shared by the file server and the copy; and putting a
// file on the disk for good before its name says it is whole.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace palimbrosa::filesrv::detail {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline In(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

enum class Ready { kYes, kTimedOut, kFailed };

// Waits until fd is ready for events (POLLIN or POLLOUT) or the deadline passes. A hang-up or an
// error on the socket counts as ready: the next read or write tells what happened.
Ready WaitFor(int fd, short events, Deadline deadline);

// Sends all of data before the deadline on a non-blocking socket: 0, or the errno of the failure
// (ETIMEDOUT when the deadline passed).
int SendAll(int fd, std::string_view data, Deadline deadline);

// what + ": " + the system's words for errno.
std::string SysError(const std::string& what, int err);

// Puts what was written to fd on the disk: 0, or the errno of the failure. Tests replace it to
// see what is flushed, and when.
using FlushFn = std::function<int(int fd)>;
extern FlushFn flush;

// Flushes the folder that holds path, so that a rename into it outlasts a power cut: 0, or the
// errno of the failure.
int FlushFolderOf(const std::string& path);

}  // namespace palimbrosa::filesrv::detail

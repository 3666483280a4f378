/*
 * Holds a per-user name by binding a socket to it, then listens on that socket for wake requests.
 * Claim comes first: when it wins the name it starts the listener thread, and when it returns
 * false the caller can use WakeExisting to reach the holder. Both ends check the peer's user id
 * before a wake is sent or acted on.
 */
#include "win/instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace palimbrosa::win {
namespace {

socklen_t abstractAddress(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);  // a leading zero byte: abstract
  // An abstract name is bounded by this length, not by a zero byte: for user 1000 the default name
  // has 30 characters, giving 2 + 1 + 30 = 33.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// A connection to the holder; -1 when none.
int connectTo(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr;
  socklen_t len = abstractAddress(name, addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SingleInstance::SingleInstance(std::string name)
    : name_(name.empty() ? "Palimbrosa.SingleInstance." + std::to_string(getuid()) : name) {}

SingleInstance::~SingleInstance() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(stopFd_, &one, sizeof one);
  }
  // The listener polls both descriptors, so they are closed only after it has ended.
  if (listener_.joinable()) listener_.join();
  if (fd_ >= 0) close(fd_);
  if (stopFd_ >= 0) close(stopFd_);
}

bool SingleInstance::Claim() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un addr;
  socklen_t len = abstractAddress(name_, addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // Saved first, as close may change errno.
    int err = errno;
    close(fd);
    if (err != EADDRINUSE) return true;
    // Held: by another copy of ours, or (abstract names are shared by all users of the
    // machine) by someone else's process, which must not keep us from starting.
    int peer = connectTo(name_);
    if (peer < 0) return false;
    bool ours = sameUser(peer);
    close(peer);
    return !ours;
  }
  if (::listen(fd, 8) != 0) {
    close(fd);
    return true;
  }
  fd_ = fd;
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  // Started last: the thread reads fd_ and stopFd_ without a lock.
  listener_ = std::thread([this] { listen(); });
  return true;
}

void SingleInstance::WakeExisting() {
  int fd = connectTo(name_);
  if (fd < 0) return;
  if (sameUser(fd)) {
    // With MSG_NOSIGNAL, a holder that has just gone gives an error, not SIGPIPE.
    [[maybe_unused]] ssize_t r = send(fd, "wake", 4, MSG_NOSIGNAL);
  }
  close(fd);
}

void SingleInstance::OnWake(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onWake_ = std::move(fn);
}

void SingleInstance::listen() {
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only our own user's second start may wake us; a short wait for its word.
    char buf[8] = {};
    pollfd in = {c, POLLIN, 0};
    ssize_t n = 0;
    // Another user's connection is dropped unread, and a silent one holds up the loop for about a
    // second.
    if (sameUser(c) && poll(&in, 1, 1000) > 0) n = recv(c, buf, sizeof buf, 0);
    close(c);
    if (n == 4 && std::memcmp(buf, "wake", 4) == 0) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        // Copied so that the callback runs without mu_ held and may itself call OnWake.
        fn = onWake_;
      }
      if (fn) fn();
    }
  }
}

}  // namespace palimbrosa::win

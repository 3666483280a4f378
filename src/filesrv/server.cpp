/*
 * Listens for TCP peers and answers a one-line request with a size line and the bytes of a
 * registered file, or with -1. Start opens the socket and runs acceptLoop on a detached thread; an
 * accepted peer is either closed or given a detached thread of its own, which goes to serve
 * directly or through waitForSlot. mu_ guards the listener and the file table, tasksMu_ the thread
 * count and the connections being served; where both are held, mu_ is taken first. The threads use
 * the Server until they call taskEnded, so the destructor waits for the count to reach zero.
 */
#include "filesrv/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "filesrv/fetch.h"
#include "filesrv/ids.h"
#include "filesrv/io.h"
#include "jrt/text.h"

namespace palimbrosa::filesrv {

using detail::In;
using detail::Ready;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kServedAtOnce = 32;
constexpr int32_t kWaitingAtOnce = 32;
constexpr auto kSlotLook = 25ms;
constexpr auto kSlotWait = 15s;
constexpr auto kLineTime = 15s;
constexpr auto kWriteTime = 15s;
constexpr auto kStopWait = 2s;
constexpr size_t kLineMax = 512;
constexpr size_t kServePiece = 65536;

// Sends size bytes of the file, each piece of at most 64 KiB within 15 s of its start.
bool sendFileBytes(int sock, int file, int64_t size) {
  off_t off = 0;
  while (off < size) {
    const int64_t pieceEnd = std::min<int64_t>(off + static_cast<int64_t>(kServePiece), size);
    const auto deadline = In(kWriteTime);
    while (off < pieceEnd) {
      // sendfile moves off forward by what it sent, so a partial send resumes by itself. A size of
      // 150000 goes out in pieces ending at 65536, 131072 and 150000, each with a fresh deadline;
      // bytes added to the file meanwhile are not sent.
      const ssize_t n = sendfile(sock, file, &off, static_cast<size_t>(pieceEnd - off));
      if (n > 0) continue;
      if (n == 0) return false;  // the file is shorter than it was
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (detail::WaitFor(sock, POLLOUT, deadline) != Ready::kYes) return false;
    }
  }
  return true;
}

// The request line: up to its line feed with carriage returns dropped, or what came before the
// stream ended or failed. Empty with false when nothing came, or more than 512 bytes.
bool readRequestLine(int fd, std::string& line) {
  // One deadline covers the whole line, so a peer that sends a byte now and then cannot extend it.
  // If it runs out after some bytes came, those are taken as the line.
  const auto deadline = In(kLineTime);
  bool any = false;
  char chunk[kLineMax + 1];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (detail::WaitFor(fd, POLLIN, deadline) == Ready::kYes) continue;
      return any;
    }
    if (n <= 0) return any;
    any = true;
    switch (TakeLineBytes(line, std::string_view(chunk, static_cast<size_t>(n)))) {
      case LineTake::kWhole:
        return true;
      case LineTake::kTooLong:
        return false;
      case LineTake::kMore:
        break;
    }
  }
}

std::string peerIp(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

LineTake TakeLineBytes(std::string& line, std::string_view bytes) {
  for (const char c : bytes) {
    if (c == '\n') return LineTake::kWhole;
    if (c == '\r') continue;
    // Checked after the line feed and carriage return, so 512 bytes followed by "\r\n" still make
    // a whole line; only a 513th byte of content is too much.
    if (line.size() == kLineMax) return LineTake::kTooLong;
    line += c;
  }
  return LineTake::kMore;
}

std::string_view RequestedId(std::string_view line) {
  if (!line.starts_with("GET ")) return {};
  const std::string_view id = jrt::Trim(line.substr(4));
  return OkId(id) ? id : std::string_view();
}

base::Result<int> ListenAnyIpv4() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(detail::SysError("file server: socket", errno));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  at.sin_port = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd, 128) != 0) {
    // Kept before close, which may overwrite errno.
    const int err = errno;
    close(fd);
    return base::Fail(detail::SysError("file server: listen on 0.0.0.0:0", err));
  }
  return fd;
}

Server::Server(ListenFn listen) : listen_(std::move(listen)) {}

Server::~Server() {
  stopListening();
  std::unique_lock lock(tasksMu_);
  // Each connection leaves the set before it is closed, under this lock: a descriptor shut down
  // here is still the connection's. One accepted just before the listener stopped may not have
  // joined the set yet; it is cut as it joins.
  going_ = true;
  for (const int fd : conns_) shutdown(fd, SHUT_RDWR);
  // No time limit here, since the detached threads use members of this object. Connections waiting
  // for a slot are not in conns_, but waitForSlot sees stopped_ at its next look and ends them.
  tasksDone_.wait(lock, [&] { return tasks_ == 0; });
}

base::Result<int> Server::Start() {
  std::lock_guard lock(mu_);
  if (ln_ >= 0) return port_;
  auto opened = listen_();
  if (!opened) return base::Fail(opened.error());
  sockaddr_in at{};
  socklen_t len = sizeof at;
  getsockname(*opened, reinterpret_cast<sockaddr*>(&at), &len);
  // Counted before the thread exists, so the count cannot read zero while the thread is about to
  // run; a failed start takes it back.
  taskBegan();
  try {
    std::jthread([this, fd = *opened] { acceptLoop(fd); }).detach();
  } catch (const std::system_error& e) {
    taskEnded();
    close(*opened);
    return base::Fail(std::string("file server: no accept thread: ") + e.what());
  }
  // Set only once the thread has started, so a failure leaves the server not listening. mu_ is
  // held throughout, so an early accept error in the new thread waits at its check until ln_ is
  // set.
  ln_ = *opened;
  port_ = ntohs(at.sin_port);
  stopped_ = false;
  return port_;
}

void Server::stopListening() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  // The accept thread closes the socket once it sees it is no longer the server's; shutting it
  // down here wakes its accept.
  if (ln_ >= 0) shutdown(ln_, SHUT_RDWR);
  ln_ = -1;
  port_ = 0;
}

void Server::Stop() {
  stopListening();
  std::unique_lock lock(tasksMu_);
  // When the 2 s run out, the remaining threads go on and stay counted, so the destructor still
  // waits for them.
  tasksDone_.wait_for(lock, kStopWait, [&] { return tasks_ == 0; });
}

bool Server::Register(std::string_view id, std::string path) {
  if (!OkId(id) || path.empty()) return false;
  std::lock_guard lock(mu_);
  files_.insert_or_assign(std::string(id), std::move(path));
  return true;
}

void Server::Unregister(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = files_.find(id); it != files_.end()) files_.erase(it);
}

void Server::UnregisterAll() {
  std::lock_guard lock(mu_);
  files_.clear();
}

bool Server::Has(std::string_view id) const {
  std::lock_guard lock(mu_);
  return files_.find(id) != files_.end();
}

int Server::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::string Server::pathOf(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(id);
  // A copy, because the table may change once the lock is released. Empty can only mean unknown,
  // as Register refuses empty paths.
  return it == files_.end() ? std::string() : it->second;
}

void Server::taskBegan() {
  std::lock_guard lock(tasksMu_);
  tasks_++;
}

void Server::taskEnded() {
  std::lock_guard lock(tasksMu_);
  tasks_--;
  // Notified under the lock: the destructor cannot see zero, and so destroy the condition
  // variable, until this call is over.
  tasksDone_.notify_all();
}

void Server::acceptLoop(int fd) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int c = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) {
      const int err = errno;
      {
        std::lock_guard lock(mu_);
        // stopped_ alone is not enough, because a Start soon after Stop clears it. The old socket
        // is still open then, so the new listener has another number and ln_ != fd ends this loop.
        if (stopped_ || ln_ != fd) break;
      }
      // Errors such as running out of descriptors come back at once and would make this loop spin,
      // hence the pause.
      if (err != EAGAIN && err != EWOULDBLOCK && err != ETIMEDOUT && err != EINTR) {
        std::this_thread::sleep_for(200ms);
      }
      continue;
    }
    // Only devices of the party's own networks are served: a PC with a public address must
    // not hand the party's files to the internet.
    if (peer.sin_family != AF_INET || !AddrAllowed(peerIp(peer))) {
      refused_++;
      close(c);
      continue;
    }
    std::function<void()> task;
    // Counting first and checking after keeps two threads from both taking the last slot: from 31
    // the count becomes 32 and is served, from 32 it becomes 33 and is taken back.
    if (++live_ <= kServedAtOnce) {
      task = [this, c] {
        serve(c);
        live_--;
      };
    } else {
      live_--;
      if (++waiting_ <= kWaitingAtOnce) {
        task = [this, c] {
          waitForSlot(c);
          waiting_--;
        };
      } else {
        waiting_--;
        refused_++;
        close(c);
        continue;
      }
    }
    taskBegan();
    try {
      std::jthread([this, task = std::move(task)] {
        task();
        // Must come last: once the count drops, the Server may be destroyed.
        taskEnded();
      }).detach();
    } catch (const std::system_error&) {
      taskEnded();
      refused_++;
      close(c);
    }
  }
  close(fd);
  taskEnded();
}

// Looks for a free slot every 25 ms for up to 15 s, in no order of arrival, so a newer connection
// can get one first. Without a slot the peer is closed with no answer.
void Server::waitForSlot(int fd) {
  const auto deadline = In(kSlotWait);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
    }
    if (++live_ <= kServedAtOnce) {
      serve(fd);
      live_--;
      return;
    }
    live_--;
    std::this_thread::sleep_for(kSlotLook);
  }
  refused_++;
  close(fd);
}

void Server::serve(int fd) {
  {
    std::lock_guard lock(tasksMu_);
    conns_.insert(fd);
    if (going_) shutdown(fd, SHUT_RDWR);
  }
  // Runs at every return. The descriptor leaves conns_ before close, because the system may give
  // its number to a new connection right after, which the destructor would then cut.
  struct Closing {
    Server& s;
    int fd;
    ~Closing() {
      {
        std::lock_guard lock(s.tasksMu_);
        s.conns_.erase(fd);
      }
      close(fd);
    }
  } closing{*this, fd};
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // From here on calls return EAGAIN instead of blocking, which is what lets the deadlines work.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string line;
  if (!readRequestLine(fd, line)) return;
  std::string path;
  if (const std::string_view id = RequestedId(line); !id.empty()) path = pathOf(id);
  int file = -1;
  int64_t size = 0;
  if (!path.empty()) {
    // Non-blocking, so that a pipe put where the file was cannot hold the connection.
    file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    // Asked of the open descriptor, so the type and size belong to the file that is sent even if
    // the path is replaced meanwhile. An empty file is answered with -1, like a missing one.
    if (file >= 0 && (fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)) {
      close(file);
      file = -1;
    }
    size = st.st_size;
  }
  if (file < 0) {
    detail::SendAll(fd, "-1\n", In(kWriteTime));
  } else {
    // The size goes first, so a peer can tell a broken transfer by its missing bytes. served_
    // grows only when the whole file was handed to the socket.
    if (detail::SendAll(fd, std::to_string(size) + "\n", In(kWriteTime)) == 0 &&
        sendFileBytes(fd, file, size)) {
      served_++;
    }
    close(file);
  }
  shutdown(fd, SHUT_WR);
}

}  // namespace palimbrosa::filesrv

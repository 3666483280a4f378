// Loopback sockets and a collector of what a line hands its owner, for the party line's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "party/line.h"

namespace palimbrosa::party::testing {

using namespace std::chrono_literals;

struct SocketPair {
  int line = -1;  // the end a LineConn takes
  int peer = -1;  // the end the test plays the other device with
};

struct PairOptions {
  int family = AF_INET;
  int peerRcvBuf = 0;  // shrinks the peer's receive buffer, so that a writer stalls early
  int lineSndBuf = 0;
};

// A socket listening on the loopback address of the family, on a port of its own, closed when it
// goes; fd is -1 when the family is not available.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
  sockaddr_storage addr{};  // the address it listens on, port included
  socklen_t len = 0;

  explicit LoopbackListener(int family = AF_INET, int backlog = 4) {
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(addr);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      len = sizeof in6;
    }
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, Addr(), len) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, Addr(), &len) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
      return;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
  }
  ~LoopbackListener() {
    if (fd >= 0) close(fd);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  sockaddr* Addr() { return reinterpret_cast<sockaddr*>(&addr); }
  int Accept() { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A connected TCP pair on the loopback address; {-1, -1} when the family is not available.
inline SocketPair TcpPair(PairOptions o = {}) {
  LoopbackListener listener(o.family);
  if (listener.fd < 0) return {};
  SocketPair p;
  p.peer = socket(o.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Before connecting, so that the window the peer offers is small from the start.
  if (o.peerRcvBuf > 0)
    setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &o.peerRcvBuf, sizeof o.peerRcvBuf);
  if (connect(p.peer, listener.Addr(), listener.len) != 0) {
    close(p.peer);
    return {};
  }
  p.line = listener.Accept();
  if (o.lineSndBuf > 0)
    setsockopt(p.line, SOL_SOCKET, SO_SNDBUF, &o.lineSndBuf, sizeof o.lineSndBuf);
  return p;
}

// Writes everything the peer can; errors (the line may have closed) are ignored.
inline void PeerWrite(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits for the condition, checking it every millisecond; false when it is still not true.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What a line gave its owner: the lines in order and the closes.
class Inbox {
 public:
  LineConn::OnLine OnLine() {
    return [this](LineConn&, const std::string& text) {
      std::lock_guard lock(mu_);
      lines_.push_back(text);
      cv_.notify_all();
    };
  }
  LineConn::OnClosed OnClosed() {
    return [this](LineConn& line) {
      std::lock_guard lock(mu_);
      ++closes_;
      why_ = line.CloseWhy();
      cv_.notify_all();
    };
  }

  bool WaitLines(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
  }
  bool WaitClosed(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closes_ > 0; });
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  std::string Why() {
    std::lock_guard lock(mu_);
    return why_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int closes_ = 0;
  std::string why_;
};

// Closes the line (or the client), lets go of it and waits until its threads have ended and
// freed it, so that nothing it points at (callbacks, a listener, a clock) is used after the test.
template <typename Closable>
bool CloseAndForget(std::shared_ptr<Closable>& p,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  if (!p) return true;
  p->Close();
  std::weak_ptr<Closable> gone = p;
  p.reset();
  return Eventually([&] { return gone.expired(); }, limit);
}

}  // namespace palimbrosa::party::testing

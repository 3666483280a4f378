// Another device's file server, played by the test on loopback: each file id gets the bytes, a
// size line and nothing more, "-1" (the song is gone), or a stall until the test lets go; every
// request is counted. A size line of words is no size. And a plain client for this PC's own server,
// as a phone fetches from it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filesrv/fetch.h"

namespace palimbrosa::app::djtest {

// Copies and the server talk to loopback while it lives.
class AnyAddress {
 public:
  AnyAddress() : old_(filesrv::SetAddrRule([](std::string_view) { return true; })) {}
  ~AnyAddress() { filesrv::SetAddrRule(old_); }

 private:
  filesrv::AddrRule old_;
};

class FakeFileServer {
 public:
  enum class Answer { kFile, kNoSize, kGone, kStall };

  FakeFileServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd_, 16);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    loop_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeFileServer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    loop_.join();
    for (std::thread& t : conns_)
      t.join();
    close(fd_);
  }

  int port() const { return port_; }
  void file(const std::string& id, std::string bytes) {
    std::lock_guard lock(mu_);
    files_[id] = std::move(bytes);
    answers_[id] = Answer::kFile;
  }
  // A file whose requests get the answer a (its bytes once a stall is released).
  void answer(const std::string& id, Answer a, std::string bytes = "") {
    std::lock_guard lock(mu_);
    answers_[id] = a;
    if (!bytes.empty()) files_[id] = std::move(bytes);
  }
  int gets(const std::string& id) {
    std::lock_guard lock(mu_);
    return gets_[id];
  }
  // Ends every stall, now and later: those requests get the file.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Whether a request for id is held in a stall now.
  bool stalling(const std::string& id) {
    std::lock_guard lock(mu_);
    return stalled_[id] > 0;
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      if (done_) {
        close(c);
        return;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string req;
    char ch = 0;
    while (req.size() < 200 && recv(c, &ch, 1, 0) == 1 && ch != '\n')
      req += ch;
    const std::string id = req.rfind("GET ", 0) == 0 ? req.substr(4) : "";
    std::unique_lock lock(mu_);
    gets_[id]++;
    const Answer a = answers_.count(id) ? answers_[id] : Answer::kGone;
    const std::string bytes = files_[id];
    if (a == Answer::kStall) {
      stalled_[id]++;
      cv_.wait(lock, [&] { return done_ || released_; });
      stalled_[id]--;
    }
    const bool give = a == Answer::kFile || (a == Answer::kStall && released_ && !done_);
    lock.unlock();
    std::string out;
    if (give) out = std::to_string(bytes.size()) + "\n" + bytes;
    if (a == Answer::kGone) out = "-1\n";
    if (a == Answer::kNoSize) out = "hello\n";
    if (!out.empty()) send(c, out.data(), out.size(), MSG_NOSIGNAL);
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool released_ = false;
  std::map<std::string, std::string> files_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> gets_;
  std::map<std::string, int> stalled_;
  std::thread loop_;
  std::vector<std::thread> conns_;
};

// A phone's plain GET of id from this PC's server at 127.0.0.1:port: the size line and the
// bytes, or nothing when the port refuses.
inline std::optional<std::string> getFrom(int port, const std::string& id) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return std::nullopt;
  }
  const std::string req = "GET " + id + "\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) == 1) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

}  // namespace palimbrosa::app::djtest

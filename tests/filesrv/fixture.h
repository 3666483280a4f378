// What the file server's tests share: a temporary folder, music-like bytes, a scripted peer that
// speaks the copy protocol on loopback, and a raw client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../race_wait.h"
#include "filesrv/fetch.h"

namespace palimbrosa::filesrv::testing {

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/filesrvXXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }
  // The names in the folder that end ".part" or ".dl".
  std::vector<std::string> partials() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      const std::string n = e.path().filename();
      if (n.ends_with(".part") || n.ends_with(".dl")) found.push_back(n);
    }
    return found;
  }

 private:
  std::string path_;
};

// Waits until cond holds; false when it still does not after racing::kDeadlockAfter.
inline bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + racing::kDeadlockAfter;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// n bytes that begin as an MPEG audio frame does, the rest drawn from seed.
inline std::string Mp3(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  if (n >= 2) {
    s[0] = static_cast<char>(0xFF);
    s[1] = static_cast<char>(0xFB);
  }
  return s;
}

// Lets copies and the server talk to loopback while it lives.
class AnyAddress {
 public:
  AnyAddress() : old_(SetAddrRule([](std::string_view) { return true; })) {}
  ~AnyAddress() { SetAddrRule(old_); }

 private:
  AddrRule old_;
};

inline int Connect(const std::string& ip, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Everything the peer sends until it closes (or resets) the connection.
inline std::string ReadAll(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Waits until the peer closes its side; false when it still has not after ms.
inline bool PeerClosed(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK) <= 0;
}

// A device that shares files as its script says: on 127.0.0.1, one connection at a time, the
// script given the connection and the request line.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd, const std::string& line)>;
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    ln_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ln_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    listen(ln_, 16);
    socklen_t len = sizeof at;
    getsockname(ln_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    shutdown(ln_, SHUT_RDWR);
    thread_.join();
    close(ln_);
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void run() {
    for (;;) {
      const int c = accept(ln_, nullptr, nullptr);
      if (c < 0) return;
      connections_++;
      std::string line;
      char ch;
      while (recv(c, &ch, 1, 0) == 1 && ch != '\n')
        line += ch;
      script_(c, line);
      close(c);
    }
  }
  Script script_;
  int ln_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace palimbrosa::filesrv::testing

// A scripted phone in a lab's namespace: a raw party line to the host that says hello as the
// phone app does (with "gm" 1 when it plays games) and reads the host's lines, so a test sees
// exactly which game lines a phone is sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "../netns_thread.h"
#include "wire/codec.h"

namespace palimbrosa::e2e {

class GamePhone {
 public:
  using Match = std::function<bool(const wire::Object&)>;

  // Dials ip:port from inside the namespace and says hello.
  GamePhone(const std::string& ns, const std::string& ip, int port, std::string id,
            const std::string& name, bool games)
      : id(std::move(id)) {
    testing::RunInNetns(ns, [&] {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
      }
    });
    wire::Object hello{
        {"type", "hello"}, {"id", this->id}, {"name", name}, {"ver", 44}, {"av", "7.0.0"}};
    if (games) hello["gm"] = 1;
    say(hello);
  }
  ~GamePhone() {
    if (fd_ >= 0) close(fd_);
  }
  GamePhone(const GamePhone&) = delete;
  GamePhone& operator=(const GamePhone&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Safe from several threads at once: each line goes out whole.
  void say(const wire::Object& line) {
    const std::string text = wire::Encode(line) + "\n";
    std::lock_guard lock(sayMu_);
    if (fd_ >= 0) send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // What the phone app says every few seconds: the host closes a line that has been silent for
  // 12 s, so a phone that only listens (a table's watcher) pings to stay in the party.
  void ping() {
    say({{"type", "ping"},
         {"t0", std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count()}});
  }
  // The next line of that type that matches, within limit; the lines before it are read past.
  std::optional<wire::Object> next(const std::string& type, const Match& match = nullptr,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::optional<std::string> text = line(until);
      if (!text) return std::nullopt;
      base::Result<wire::Object> m = wire::Decode(*text);
      if (m.ok() && wire::OptString(&*m, "type", "") == type && (!match || match(*m))) return *m;
    }
  }
  // A "game" line whose payload is of kind k, from that sender; answers ("r" 1) when answer.
  std::optional<wire::Object> gameFrom(const std::string& from, const std::string& k, bool answer,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return next(
        "game",
        [&](const wire::Object& m) {
          const wire::Object* g = wire::OptObject(&m, "g");
          return wire::OptString(&m, "from", "") == from && wire::OptString(g, "k", "") == k &&
                 (wire::OptInt(g, "r", 0) == 1) == answer;
        },
        limit);
  }

  const std::string id;

 private:
  std::optional<std::string> line(std::chrono::steady_clock::time_point until) {
    for (;;) {
      if (size_t end = buf_.find('\n'); end != std::string::npos) {
        std::string text = buf_.substr(0, end);
        buf_.erase(0, end + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || eof_ || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
        return std::nullopt;
      char chunk[65536];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  std::mutex sayMu_;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace palimbrosa::e2e

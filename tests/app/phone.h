// A phone in a party hosted by an App: a raw party line over loopback that says hello as the
// phone app does and reads the host's lines, so a test sees exactly what every phone is sent.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::app::testing {

class Phone {
 public:
  using Match = std::function<bool(const wire::Object&)>;

  // Dials the party on the port and says hello as a phone of the current version.
  // extra joins the hello (a fresh join's "fj", say); a key given null is left out of it (a
  // phone that does not play stage calls has no "kl").
  // `host` is the party's address when it is not on this machine's loopback.
  Phone(int port, std::string id, const std::string& name, const wire::Object& extra = {},
        const std::string& host = "")
      : id(std::move(id)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!host.empty()) inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "the phone could not reach the party on port " << port;
      return;
    }
    wire::Object hello{{"type", "hello"},
                       {"id", this->id},
                       {"name", name},
                       {"ver", party::kWireVersion},
                       {"av", "6.65.1"},
                       {"en", 1},
                       {"kl", 1}};
    for (const auto& [key, value] : extra) {
      if (value.isNull()) {
        hello.erase(key);
      } else {
        hello[key] = value;
      }
    }
    say(hello);
  }
  ~Phone() { close(fd_); }
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  void say(const wire::Object& line) {
    const std::string text = wire::Encode(line) + "\n";
    if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      ADD_FAILURE() << "the phone's line did not take " << text;
  }

  // The next line of that type that matches; the lines before it are read past. None within
  // 10 s, or once the host closed the line.
  std::optional<wire::Object> next(const std::string& type, const Match& match = nullptr) {
    for (;;) {
      std::optional<std::string> text = line();
      if (!text) return std::nullopt;
      base::Result<wire::Object> m = wire::Decode(*text);
      if (m.ok() && wire::OptString(&*m, "type", "") == type && (!match || match(*m))) return *m;
    }
  }
  // Whether the host closed the line within 10 s; the lines before the end are read past.
  bool closedByHost() {
    while (line()) {
    }
    return eof_;
  }

  // The next line whatever its type; none within 10 s or once the host closed the line.
  std::optional<std::string> anyLine() { return line(); }

  const std::string id;

 private:
  std::optional<std::string> line() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (size_t end = buf_.find('\n'); end != std::string::npos) {
        std::string text = buf_.substr(0, end);
        buf_.erase(0, end + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (eof_ || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
        return std::nullopt;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace palimbrosa::app::testing

// The volume and rest-lift tests' PC at a level of its own, and a scripted party host on loopback
// for a member's line.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "peer.h"
#include "wire/codec.h"

namespace palimbrosa::app::volumetest {

inline constexpr const char* kMe = "pc-00000000000000aa";

using testing::eventually;

// A PC at its own level, as the volume tests need it.
struct AppFixture : testing::Peer {
  explicit AppFixture(int level, const std::string& id = kMe, const std::string& name = "Alice")
      : Peer(id, name) {
    settings->Set([&](SettingsFields& s) { s.Volume = level; });
  }
  // The "pct" of every "restLift" the page got, in order.
  std::vector<int64_t> lifts() const {
    std::vector<int64_t> out;
    for (const wire::Object& o : page->named("restLift"))
      out.push_back(wire::OptInt(&o, "pct", -1));
    return out;
  }
};

// The host's end of one member's line, played by the test: it reads what the member sends and
// writes the host's lines by hand, so nothing is echoed unless the test says so.
class ScriptedHost {
 public:
  // On a free port, or on port (a host that comes back where it was).
  explicit ScriptedHost(int port = 0) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(a.sin_port);
  }
  ~ScriptedHost() {
    if (conn_ >= 0) close(conn_);
    if (listen_ >= 0) close(listen_);
  }
  int port() const { return port_; }

  // Waits for the member's line and its hello, then welcomes it with the deck in deckId's hands;
  // the welcome carries the party's volume when vol is 0..100, and names hostId as the host.
  bool welcome(const std::string& deckId, int vol = -1,
               const std::string& hostId = "pc-00000000000000bb") {
    if (!accept()) return false;
    wire::Object w{{"type", "welcome"},
                   {"hostName", "Bob"},
                   {"djId", deckId},
                   {"members",
                    wire::List{wire::Object{{"id", hostId}, {"name", "Bob"}, {"isHost", true}},
                               wire::Object{{"id", deckId}, {"name", "Alice"}}}}};
    if (vol >= 0) w["vol"] = vol;
    write(w);
    return true;
  }
  // Waits up to waitMs for the member's next line and its hello, without answering; a line
  // taken before is closed. Every hello is kept.
  bool accept(int waitMs = static_cast<int>(testing::kWait.count())) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) return false;
    if (conn_ >= 0) close(conn_);
    buf_.clear();
    conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return false;
    std::optional<wire::Object> hello = next("hello");
    if (hello) hellos.push_back(*hello);
    return hello.has_value();
  }
  // The hellos of every line taken, oldest first.
  std::vector<wire::Object> hellos;
  void write(const wire::Object& line) { writeRaw(wire::Encode(line) + "\n"); }
  // Bytes as they stand, whole lines or not.
  void writeRaw(const std::string& text) {
    ASSERT_EQ(send(conn_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Ends the member's line from the host's side.
  void drop() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
    buf_.clear();
  }
  // Stops listening: the member's dials are refused from now on.
  void refuse() {
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
  }
  // The next line of that type from the member (others are passed over); none within waitMs.
  std::optional<wire::Object> next(const std::string& type,
                                   int waitMs = static_cast<int>(testing::kWait.count())) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      for (size_t end; (end = buf_.find('\n')) != std::string::npos;) {
        auto m = wire::Decode(buf_.substr(0, end));
        buf_.erase(0, end + 1);
        if (m.ok() && wire::OptString(&*m, "type", "") == type) return *m;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{conn_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
        return std::nullopt;
      char chunk[4096];
      const ssize_t n = recv(conn_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::string buf_;
};

// A member of a party whose host's end the test plays, welcomed with the deck in deck's hands
// (welcomed tells whether the welcome went out).
struct Welcomed : testing::Peer {
  explicit Welcomed(const std::string& deck = kMe) : Peer(kMe, "Alice") {
    join(host.port());
    welcomed = host.welcome(deck);
  }
  ScriptedHost host;
  bool welcomed = false;
};

}  // namespace palimbrosa::app::volumetest

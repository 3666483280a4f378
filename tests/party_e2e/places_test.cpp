// A remembered place between whole programs: a PC hosting with a place kept for a phone, and the
// phone (a raw party line from another namespace) joining fresh: it is offered its place in the
// welcome and put back there after its first tune, and the host's page is told.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <ctime>
#include <fstream>

#include "lab.h"

namespace palimbrosa::e2e {
namespace places_test {

using wire::Object;
using Clock = std::chrono::steady_clock;

// A phone's party line, made in namespace ns and dialled to ip:port.
class Phone {
 public:
  Phone(const std::string& ns, const std::string& ip, int port) {
    // Only this thread enters the namespace; the socket stays there once made.
    std::thread([&] {
      const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) return;
      close(nsFd);
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }).join();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Phone() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  bool say(const Object& line) {
    const std::string text = wire::Encode(line) + "\n";
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  // The next line of that type; the lines before it are read past. None within the lab's wait.
  std::optional<Object> next(const std::string& type) {
    const auto end = Clock::now() + kWait;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        base::Result<Object> m = wire::Decode(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        if (m.ok() && Peer::text(*m, "type") == type) return *m;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

TEST(PlacesE2E, AFreshPhoneIsOfferedItsPlaceAndPutBackThere) {
  Lab lab(2);
  ASSERT_TRUE(lab.ok()) << "could not make network namespaces (this test needs root and ip(8))";
  // No sound server here: the sound path is unknown, and the place is kept under the empty key.
  // Two marks a person left on the desk, the last an hour ago: their median is 50 ms.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string dir = lab.nextDataDir("Alice");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/settings.json")
      << R"({"places":[{"id":"phone-b","n":"Bea","ear":[{"r":60,"t":)" << now - 86400
      << R"(},{"r":40,"t":)" << now - 3600 << R"(}],"mic":[]}]})";
  Peer& a = lab.start(1, "Alice");
  a.send({{"m", "ready"}});
  ASSERT_TRUE(a.waitMsg("init", [](const Object&) { return true; }));
  a.send({{"m", "createParty"}, {"partyName", "Fun"}});
  ASSERT_TRUE(a.waitLog("party created: \"Fun\" on " + Lab::ip(1) + ":42901")) << a.dump();

  Phone phone(lab.ns(2), Lab::ip(1), 42901);
  ASSERT_TRUE(phone.ok());
  ASSERT_TRUE(phone.say({{"type", "hello"},
                         {"id", "phone-b"},
                         {"name", "Bea"},
                         {"ver", 44},
                         {"av", "6.65.1"},
                         {"en", 1},
                         {"kl", 1},
                         {"fj", 1}}));
  auto welcome = phone.next("welcome");
  ASSERT_TRUE(welcome) << a.dump();
  EXPECT_EQ(wire::OptInt64(&*welcome, "st", -1), 50);

  ASSERT_TRUE(phone.say({{"type", "tune"}, {"nu", 0}}));
  const auto said = Clock::now();
  auto set = phone.next("set_tune");
  ASSERT_TRUE(set) << a.dump();
  EXPECT_GE(Clock::now() - said, std::chrono::milliseconds(1150));
  EXPECT_EQ(wire::OptInt64(&*set, "nu", -1), 50);
  auto desk = a.waitMsg("deskAuto", [](const Object& o) { return Peer::text(o, "id") == "phone-b"; });
  ASSERT_TRUE(desk) << a.dump();
  EXPECT_EQ(wire::Encode(*desk), R"({"id":"phone-b","m":"deskAuto","nu":50,"was":0})");
  EXPECT_TRUE(a.waitLog("🎯 Bea starts at +50 ms (it joined at 0): where it played together"))
      << a.dump();
}

}  // namespace places_test
}  // namespace palimbrosa::e2e

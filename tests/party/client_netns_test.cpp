// The member's client inside network namespaces that the test makes itself: the address its
// hello gives on a real interface, and a dial on a network that has no route to the host.
// Making namespaces needs root and iproute2; without them these tests fail and say so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client_peer.h"
#include "party/client.h"
#include "wire/codec.h"
#include "../netns_thread.h"

extern char** environ;

namespace palimbrosa::party {
namespace client_netns_test {

using clienttest::CloseAndForget;
using clienttest::HostEnd;
using clienttest::Options;
using clienttest::Recording;

// Runs ip with the arguments (no shell); "" when it succeeded, else what it said.
std::string Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (rc != 0) return "cannot start ip (is iproute2 installed?)";
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return said.empty() ? "ip failed" : said;
}

// A network namespace of the test's own, removed when it goes.
class NetNs {
 public:
  NetNs() {
    static std::atomic<int> serial{0};
    name_ = "palimbrosa-member-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    failure_ = Ip({"netns", "add", name_});
    if (failure_.empty()) failure_ = In({"link", "set", "lo", "up"});
  }
  ~NetNs() {
    if (made()) Ip({"netns", "del", name_});
  }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  // Why the namespace could not be made, or "".
  const std::string& failure() const { return failure_; }
  bool made() const { return failure_.empty(); }

  // ip -n <namespace> ...
  std::string In(std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", name_});
    return Ip(std::move(args));
  }

  // Runs fn on a thread that has entered the namespace; threads it starts are in it too.
  void Run(const std::function<void()>& fn) {
    palimbrosa::testing::RunInNetns(name_, fn);
  }

 private:
  std::string name_;
  std::string failure_;
};

#define REQUIRE_NAMESPACE(ns)                                                                \
  ASSERT_TRUE((ns).made()) << "network namespaces cannot be made here (the test needs root " \
                              "and iproute2): "                                              \
                           << (ns).failure()

TEST(ClientNetnsTest, TheHelloCarriesTheConnectionsOwnAddress) {
  NetNs ns;
  REQUIRE_NAMESPACE(ns);
  for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
           {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
           {"addr", "add", "10.77.0.1/24", "dev", "v0"},
           {"link", "set", "v0", "up"},
           {"link", "set", "v1", "up"}}) {
    const std::string failed = ns.In(step);
    ASSERT_EQ(failed, "") << step[0] << " " << step[1];
  }
  ns.Run([] {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.1", &addr.sin_addr);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 4), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    Recording rec;
    std::shared_ptr<Client> client =
        Client::NewClient(Options(&rec, "10.77.0.1", ntohs(addr.sin_port)));
    client->SetAppVersion("6.65.1");
    client->Connect();
    HostEnd host(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    close(listener);
    std::optional<wire::Object> hello = host.ReadType("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(wire::OptString(&*hello, "ip", ""), "10.77.0.1");
    EXPECT_EQ(wire::OptInt(&*hello, "ver", 0), 44);
    EXPECT_EQ(wire::OptString(&*hello, "av", ""), "6.65.1");
    for (const char* flag : {"en", "wl", "vb", "vc", "gm", "nr"})
      EXPECT_EQ(wire::OptInt(&*hello, flag, 0), 1) << flag;
    EXPECT_EQ(client->LocalIp(), "10.77.0.1");
    EXPECT_TRUE(CloseAndForget(client));
  });
}

TEST(ClientNetnsTest, ANetworkWithoutARouteSaysNoRoute) {
  NetNs ns;
  REQUIRE_NAMESPACE(ns);
  ns.Run([] {
    Recording rec;
    std::shared_ptr<Client> client = Client::NewClient(Options(&rec, "10.99.0.1", 42901));
    client->Connect();
    ASSERT_TRUE(rec.WaitFor("OnDisconnected"));
    EXPECT_EQ(rec.Calls(), std::vector<std::string>{
                               "OnDisconnected(connect failed: dial tcp 10.99.0.1:42901: connect: "
                               "network is unreachable,no route)"});
    EXPECT_TRUE(client->NoRoute());
    EXPECT_TRUE(CloseAndForget(client));
  });
}

}  // namespace client_netns_test
}  // namespace palimbrosa::party

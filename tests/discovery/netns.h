// Network namespaces the discovery tests make for themselves, so that interface lists, broadcasts
// and multicast are real without touching the machine's own network; and child programs (the
// independent mDNS reader, UDP listeners) run inside them. Making namespaces needs root and
// iproute2; without them the tests fail and say so.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "../netns_thread.h"

extern char** environ;

namespace palimbrosa::discovery::testing {

// The script that speaks DNS through an independent library, run by the system's python, where
// that library is installed.
inline const std::string kPeerScript = std::string(TEST_SOURCE_DIR) + "/peer.py";
inline const char* const kPython = "/usr/bin/python3";

// A program started with its standard input and output on pipes; killed when it goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (std::string& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~Child() {
    closeInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fromChild_ >= 0) close(fromChild_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  void write(const std::string& s) {
    for (size_t at = 0; at < s.size();) {
      const ssize_t n = ::write(toChild_, s.data() + at, s.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  void closeInput() {
    if (toChild_ >= 0) close(toChild_);
    toChild_ = -1;
  }
  // The next line it printed; none at its end or when it stays silent for 30 s (a deadline for a
  // broken run, not a wait the test relies on).
  std::optional<std::string> readLine() {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fromChild_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Its exit status once it ended; -1 when it was not started or did not exit by itself.
  int wait() {
    closeInput();
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Everything it prints until it ends.
  std::string readAll() {
    std::string all;
    while (std::optional<std::string> line = readLine())
      all += *line + "\n";
    return all;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buf_;
};

// Runs the program to its end: "" when it succeeded, else what it said.
inline std::string Run(const std::vector<std::string>& argv) {
  Child c(argv);
  if (!c.started()) return "cannot start " + argv[0];
  c.closeInput();
  std::string said = c.readAll();
  if (c.wait() == 0) return "";
  return said.empty() ? argv[0] + " failed" : said;
}

// A network namespace of the test's own, with its loopback up; removed when it goes.
class NetNs {
 public:
  NetNs() {
    static std::atomic<int> serial{0};
    name_ = "pdisc-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    failure_ = ip({"netns", "add", name_});
    if (failure_.empty()) failure_ = in({"link", "set", "lo", "up"});
  }
  ~NetNs() { ip({"netns", "del", name_}); }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }
  // Why the namespace could not be made, or "".
  const std::string& failure() const { return failure_; }

  // ip with the arguments (no shell): "" when it succeeded, else what it said.
  static std::string ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return Run(args);
  }
  // ip -n <namespace> ...
  std::string in(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-n", name_});
    return ip(std::move(args));
  }
  // A veth pair inside the namespace whose named end is `name` (the pair's other end, which
  // takes the next index, stays down and bare), then its addresses, then up when asked.
  std::string addLink(const std::string& name, const std::vector<std::string>& cidrs, bool up) {
    const std::string other = "o" + std::to_string(links_++);
    std::string failed = in({"link", "add", other, "type", "veth", "peer", "name", name});
    for (const std::string& cidr : cidrs)
      if (failed.empty()) failed = in({"addr", "add", cidr, "dev", name});
    if (failed.empty() && up) failed = in({"link", "set", name, "up"});
    return failed.empty() ? "" : name + ": " + failed;
  }
  // Runs fn on a thread that has entered the namespace; threads it starts are in it too.
  void enter(const std::function<void()>& fn) const {
    palimbrosa::testing::RunInNetns(name_, fn);
  }
  // A program started inside the namespace.
  std::vector<std::string> exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return argv;
  }

 private:
  std::string name_;
  std::string failure_;
  int links_ = 0;
};

// A TCP listener on every address of the namespace (it never accepts); -1 when the port cannot
// be had there. The socket stays in the namespace; the caller closes it.
inline int ListenIn(const NetNs& ns, int port) {
  int fd = -1;
  ns.enter([&] {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 &&
        (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 64) != 0)) {
      close(fd);
      fd = -1;
    }
  });
  return fd;
}

#define REQUIRE_NAMESPACE(ns)                                                            \
  ASSERT_EQ((ns).failure(), "") << "network namespaces cannot be made here (the test needs " \
                                   "root and iproute2)"

// n namespaces on one bridge (in a hub namespace of its own): member i (from 1) has "eth0" with
// 10.43.0.i/24 and a default route on it, so 255.255.255.255 has a way out.
class Lan {
 public:
  explicit Lan(int n) {
    failure_ = hub_.failure();
    if (failure_.empty()) failure_ = hub_.in({"link", "add", "br0", "type", "bridge"});
    if (failure_.empty()) failure_ = hub_.in({"link", "set", "br0", "up"});
    for (int i = 1; i <= n && failure_.empty(); ++i) {
      members_.push_back(std::make_unique<NetNs>());
      NetNs& m = *members_.back();
      const std::string port = std::string("p").append(std::to_string(i));
      for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
               {"link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", m.name()},
               {"link", "set", port, "master", "br0", "up"}})
        if (failure_.empty()) failure_ = m.failure().empty() ? hub_.in(step) : m.failure();
      for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
               {"addr", "add", ip(i) + "/24", "dev", "eth0"},
               {"link", "set", "eth0", "up"},
               {"route", "add", "default", "dev", "eth0"}})
        if (failure_.empty()) failure_ = m.in(step);
    }
  }
  const std::string& failure() const { return failure_; }
  NetNs& member(int i) { return *members_.at(static_cast<size_t>(i - 1)); }
  static std::string ip(int i) { return "10.43.0." + std::to_string(i); }

 private:
  NetNs hub_;
  std::vector<std::unique_ptr<NetNs>> members_;
  std::string failure_;
};

#define REQUIRE_LAN(lan)                                                                     \
  ASSERT_EQ((lan).failure(), "") << "the test's LAN of namespaces cannot be made here (the " \
                                    "test needs root and iproute2)"

}  // namespace palimbrosa::discovery::testing

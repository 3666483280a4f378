// Two network namespaces joined by a veth pair, for tests and benchmarks that put two devices on
// one link: device 0 at <subnet>.1, device 1 at <subnet>.2. Names carry the caller's prefix and
// the pid, so parallel runs do not meet; both namespaces go with the object.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace palimbrosa::testing {

class NetPair {
 public:
  explicit NetPair(const std::string& prefix = "ps", std::string subnet = "10.43.0")
      : prefix_(prefix + std::to_string(getpid())), subnet_(std::move(subnet)) {
    const std::string h = ns(0), m = ns(1);
    ok_ = run("ip netns add " + h) && run("ip netns add " + m) &&
          run("ip link add " + end(0) + " type veth peer name " + end(1)) &&
          run("ip link set " + end(0) + " netns " + h) &&
          run("ip link set " + end(1) + " netns " + m) &&
          run("ip -n " + h + " addr add " + ip(0) + "/24 dev " + end(0)) &&
          run("ip -n " + m + " addr add " + ip(1) + "/24 dev " + end(1)) &&
          run("ip -n " + h + " link set " + end(0) + " up") &&
          run("ip -n " + m + " link set " + end(1) + " up") &&
          run("ip -n " + h + " link set lo up") && run("ip -n " + m + " link set lo up");
  }
  ~NetPair() {
    run("ip netns del " + ns(0));
    run("ip netns del " + ns(1));
  }
  NetPair(const NetPair&) = delete;
  NetPair& operator=(const NetPair&) = delete;

  bool ok() const { return ok_; }
  std::string ns(int i) const { return prefix_ + (i == 0 ? "h" : "m"); }
  // Device i's end of the veth pair, inside its namespace.
  std::string end(int i) const { return prefix_ + (i == 0 ? "a" : "b"); }
  std::string ip(int i) const { return subnet_ + (i == 0 ? ".1" : ".2"); }

  // Runs fn on a thread that entered namespace i first: every socket it opens, every thread and
  // process it starts, lives there. False when the namespace could not be entered.
  bool in(int i, const std::function<void()>& fn) const { return enter(ns(i), fn); }
  // The same in the namespace of that name.
  static bool enter(const std::string& name, const std::function<void()>& fn) {
    bool entered = false;
    std::thread inside([&] {
      const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (entered) fn();
    });
    inside.join();
    return entered;
  }

  static bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  std::string prefix_;
  std::string subnet_;
  bool ok_ = false;
};

// A third namespace on a link of its own to device 0 of a NetPair (a PC beside the member on
// the host's network): device 0 at <subnet>.1 on that link, the third device at <subnet>.2.
class NetBranch {
 public:
  NetBranch(const NetPair& pair, const std::string& prefix, std::string subnet)
      : prefix_(prefix + std::to_string(getpid())), subnet_(std::move(subnet)) {
    const std::string h = pair.ns(0), b = ns();
    ok_ = pair.ok() && NetPair::run("ip netns add " + b) &&
          NetPair::run("ip link add " + prefix_ + "a type veth peer name " + prefix_ + "b") &&
          NetPair::run("ip link set " + prefix_ + "a netns " + h) &&
          NetPair::run("ip link set " + prefix_ + "b netns " + b) &&
          NetPair::run("ip -n " + h + " addr add " + hostIp() + "/24 dev " + prefix_ + "a") &&
          NetPair::run("ip -n " + b + " addr add " + ip() + "/24 dev " + prefix_ + "b") &&
          NetPair::run("ip -n " + h + " link set " + prefix_ + "a up") &&
          NetPair::run("ip -n " + b + " link set " + prefix_ + "b up") &&
          NetPair::run("ip -n " + b + " link set lo up");
  }
  ~NetBranch() {
    // The host's end goes with the peer's.
    NetPair::run("ip netns del " + ns());
  }
  NetBranch(const NetBranch&) = delete;
  NetBranch& operator=(const NetBranch&) = delete;

  bool ok() const { return ok_; }
  std::string ns() const { return prefix_ + "n"; }
  // Device 0's address on this link, and the third device's.
  std::string hostIp() const { return subnet_ + ".1"; }
  std::string ip() const { return subnet_ + ".2"; }
  bool in(const std::function<void()>& fn) const { return NetPair::enter(ns(), fn); }

 private:
  std::string prefix_;
  std::string subnet_;
  bool ok_ = false;
};

}  // namespace palimbrosa::testing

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
  bool in(int i, const std::function<void()>& fn) const {
    bool entered = false;
    std::thread inside([&] {
      const int fd = open(("/run/netns/" + ns(i)).c_str(), O_RDONLY | O_CLOEXEC);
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

}  // namespace palimbrosa::testing

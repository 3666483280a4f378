// The host's side of call-back joins: a member that cannot reach the party port asks, on the
// discovery port, to be dialled on a port of its own; the host decides within its limits and
// dials, and the connection becomes a member line that has still to say hello.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/amp.h"

namespace palimbrosa::party {

// What one dial of a member's call-back port gave: the connected socket (the caller owns it) or
// -1 and why not.
struct dialBackConn {
  int fd = -1;
  std::string err;
};

using dialBackDialFn = std::function<dialBackConn(
    const std::string& local, const std::string& target, std::chrono::milliseconds timeout)>;

// One asker's call-backs.
struct dialBackRec {
  int64_t at = 0;        // host ms when the last call-back to it started
  std::vector<int> ns;   // the last 32 call numbers dialled
  bool flying = false;   // a dial to it is under way
};

// The host's book of call-backs; shared with the dial tasks, which may outlive the host.
struct dialBackState {
  std::mutex mu;
  std::map<std::string, dialBackRec, std::less<>> ids;  // under mu
  wire::Amp amp;                                         // its own lock
  // Tests: 127.0.0.1 counts as a party-network address.
  std::atomic<bool> loopbackOk{false};
  // Tests replace the dial; empty means dialBackDial. Under mu.
  dialBackDialFn dial;
};

// The dial tasks of one host, joined when it goes (a task that drops the host's last reference
// itself is let go instead of joining itself).
class dialBackTasks {
 public:
  dialBackTasks() = default;
  dialBackTasks(const dialBackTasks&) = delete;
  dialBackTasks& operator=(const dialBackTasks&) = delete;
  ~dialBackTasks();
  void go(std::function<void()> fn);

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<task> tasks_;
};

// A TCP dial of target ("ip:port") within timeout, from local as its source address when local
// is an IPv4 address.
dialBackConn dialBackDial(const std::string& local, const std::string& target,
                          std::chrono::milliseconds timeout);

}  // namespace palimbrosa::party

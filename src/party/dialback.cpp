// The host's call-backs: the checks on a request in a fixed order, the limits per asker and in
// all, and the dial whose connection goes through the door like any other line.
#include "party/dialback.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "party/dial.h"
#include "party/host.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

constexpr int32_t kDialBackBurst = 4;
constexpr int64_t kDialBackEveryMs = 1000;
constexpr int64_t kDialBackGapMs = 2000;
constexpr int64_t kDialBackForgetMs = 120000;
constexpr size_t kDialBackAskers = 32;
constexpr size_t kDialBackNumbers = 32;
constexpr std::chrono::milliseconds kDialBackTimeout{3000};
constexpr int64_t kLineUpMs = 3000;

}  // namespace

// The joins run on a local list, outside mu_. Dial tasks cannot be woken early, so this can wait
// until a dial under way connects, fails or times out.
dialBackTasks::~dialBackTasks() {
  std::list<task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (task& t : all) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else if (t.thread.joinable()) {
      t.thread.join();
    }
  }
}

// Threads that have ended are joined here, on the next call, so the list does not grow with each
// dial. done is set as the thread's last step, which keeps those joins short. An exception that
// escapes fn would end the process.
void dialBackTasks::go(std::function<void()> fn) {
  std::list<task> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        // it++ steps on before the splice moves the node; otherwise the loop would go on walking
        // the finished list.
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
    tasks_.push_back(task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }
  for (task& t : finished)
    t.thread.join();
}

dialBackConn dialBackDial(const std::string& local, const std::string& target,
                          std::chrono::milliseconds timeout) {
  dialBackConn out;
  std::string host = target;
  int port = 0;
  // The last colon splits off the port, so "[fe80::1]:42901" gives "[fe80::1]" and 42901. The
  // brackets come off below because DialTcp wants the bare digits. A missing or unreadable port
  // becomes 0 and fails the range check.
  const size_t colon = target.rfind(':');
  if (colon != std::string::npos) {
    host = target.substr(0, colon);
    try {
      port = std::stoi(target.substr(colon + 1));
    } catch (const std::exception&) {
      port = 0;
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (port < 1 || port > 65535) {
    out.err = "dial tcp " + target + ": no port";
    return out;
  }
  Dialed d = DialTcp(host, port, timeout, -1, local);
  if (d.fd < 0) {
    out.err = d.text;
    return out;
  }
  out.fd = d.fd;
  return out;
}

// Answers a code and its words without waiting for the dial: 0 means a dial was started, not that
// it connected. How the dial ended shows up later, in dialBackRun.
std::pair<int, std::string> Host::DialBackFrom(const std::string& id, int n,
                                               const std::string& fromIp, int port,
                                               const std::string& toHost) {
  if (!running.load()) return {4, "this PC hosts no party"};
  if (id.empty() || n <= 0 || port < 1 || port > 65535) return {4, "no PC or port named"};
  if (!wire::LanIp(fromIp) && !(db->loopbackOk.load() && fromIp == "127.0.0.1"))
    return {4, "not an address on the party's network: " + fromIp};
  // Done before db->mu is taken, since dialBackForget locks it itself.
  if (lineUp(id)) {
    dialBackForget(id);
    return {6, "its line is up"};
  }
  const int64_t t = now();
  dialBackDialFn dial;
  {
    std::lock_guard lock(db->mu);
    auto it = db->ids.find(id);
    if (it != db->ids.end()) {
      dialBackRec& r = it->second;
      if (!r.flying && t - r.at >= kDialBackForgetMs) r.ns.clear();
      // Tested ahead of the flying and gap checks, so a repeat of a dialled number gets 1 even
      // while that dial is still running.
      if (std::find(r.ns.begin(), r.ns.end(), n) != r.ns.end())
        return {1, "call #" + std::to_string(n) + " dialled already"};
      if (r.flying) return {5, "a call-back to it is under way"};
      // With the last start at 10000, a new number at 11500 is refused as 1500 ms ago; at 12000 it
      // passes.
      if (t - r.at < kDialBackGapMs) return {2, "dialled " + std::to_string(t - r.at) + " ms ago"};
    }
    // Spent before the count of askers below, which refuses with the token already gone.
    if (!db->amp.SpendRate(t, kDialBackBurst, kDialBackEveryMs))
      return {3, "too many call-backs at once"};
    if (it == db->ids.end()) {
      // A full book drops the idle asker with the oldest start. Records in flight are passed over,
      // because losing one would let the same id start a second dial beside the first.
      if (db->ids.size() >= kDialBackAskers) {
        auto oldest = db->ids.end();
        for (auto r = db->ids.begin(); r != db->ids.end(); ++r) {
          if (r->second.flying) continue;
          if (oldest == db->ids.end() || r->second.at < oldest->second.at) oldest = r;
        }
        if (oldest == db->ids.end()) return {3, "too many PCs asking at once"};
        db->ids.erase(oldest);
      }
      it = db->ids.emplace(id, dialBackRec{}).first;
    }
    dialBackRec& r = it->second;
    r.at = t;
    r.ns.push_back(n);
    if (r.ns.size() > kDialBackNumbers) r.ns.erase(r.ns.begin());
    // Set under the same lock as the check above, so two requests for one id cannot both start a
    // dial.
    r.flying = true;
    dial = db->dial ? db->dial : dialBackDialFn(dialBackDial);
  }
  // Dialling from the address the member asked for keeps the call on the network it reached.
  const std::string local = wire::PrivateIp(toHost) ? toHost : "";
  const std::string target = fromIp.find(':') != std::string::npos
                                 ? "[" + fromIp + "]:" + std::to_string(port)
                                 : fromIp + ":" + std::to_string(port);
  // The task holds the host only weakly but shares the state, so it can clear flying even when the
  // host has gone.
  dbTasks.go([self = weak_from_this(), state = db, id, n, fromIp, local, target, dial] {
    dialBackConn c;
    try {
      c = dial(local, target, kDialBackTimeout);
    } catch (const std::exception& e) {
      c = dialBackConn{-1, e.what()};
    }
    {
      std::lock_guard lock(state->mu);
      // Cleared after a failed dial too; left set, it would have every new call number from this
      // id answered with 5.
      if (auto it = state->ids.find(id); it != state->ids.end()) it->second.flying = false;
    }
    bool entered = false;
    enter(self, [&](Host& h) {
      entered = true;
      h.dialBackRun(id, n, fromIp, target, c);
    });
    // When the host could not be entered, nobody has taken the socket, so the task closes it.
    if (!entered && c.fd >= 0) ::close(c.fd);
  });
  return {0, "dialling " + target};
}

// Takes over c.fd: each path closes it or passes it to adoptConn. The running and address checks
// come after the dial because things may have changed while it was under way.
void Host::dialBackRun(const std::string& id, int n, const std::string& fromIp,
                       const std::string& target, const dialBackConn& c) {
  if (c.fd < 0) {
    hostNote("📞 the call-back to " + id + " at " + target + " (its call #" + std::to_string(n) +
             ") did not connect: " + c.err);
    return;
  }
  if (!running.load()) {
    ::close(c.fd);
    return;
  }
  const std::string why = acceptRefusal(fromIp);
  if (!why.empty()) {
    noteAcceptRefused(fromIp, why);
    ::close(c.fd);
    return;
  }
  hostNote("📞 called " + id + " back at " + target + " (its call #" + std::to_string(n) +
           "): the line is open — it says hello first");
  adoptConn(c.fd);
}

bool Host::lineUp(const std::string& id) const {
  if (id == hostId) return true;
  const auto [line, member] = lineFor(id);
  // A line silent for 3000 ms or more counts as down, so its member can be called back even though
  // the old line is still found.
  return line && member && now() - line->LastRxMs() < kLineUpMs;
}

void Host::dialBackForget(const std::string& id) {
  std::lock_guard lock(db->mu);
  auto it = db->ids.find(id);
  if (it == db->ids.end()) return;
  // A record in flight stays so that its flag keeps blocking a second dial; only its numbers go.
  // An idle one is erased, and the gap since its last dial with it.
  if (it->second.flying) {
    it->second.ns.clear();
  } else {
    db->ids.erase(it);
  }
}

}  // namespace palimbrosa::party

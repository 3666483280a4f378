// A small network of whole programs: each peer is the test driver in a network namespace of
// its own, every namespace joined to one bridge that lives in a hub namespace, so nothing of
// the machine's own network is touched. Namespace and link names carry the test's pid and a
// count, and each lab has its own data folders, so tests run side by side do not meet;
// everything is removed when the lab goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../pagewords.h"
#include "wire/codec.h"
#include "wire/value.h"

// A test that needs namespaces stops at once, saying why, when the machine cannot make them.
#define NEED_LAB(lab) \
  ASSERT_TRUE((lab).ok()) << "could not make network namespaces (this test needs root and ip(8))"

namespace palimbrosa::e2e {

// Deadlines are generous: a loaded machine with sanitizers can be slow, and a wait ends as soon
// as what it waits for arrives.
inline constexpr std::chrono::seconds kWait{30};

inline bool run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// One running driver: what it printed, and a way to send it page messages.
class Peer {
 public:
  // extra: more arguments for the driver (its tunables, "--joinGiveUpMs=14000").
  Peer(const std::string& ns, const std::string& dataDir, const std::string& name,
       const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"ip", "netns", "exec", ns, PALIMBROSA_DRIVER, dataDir, name};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv("/usr/sbin/ip", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
    reader_ = std::thread([this] { readLoop(); });
  }
  ~Peer() {
    if (toPeer_ >= 0) close(toPeer_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    close(fromPeer_);
  }

  // The program ends at once, as a program that crashed or was closed does: the kernel closes
  // its lines and its ports refuse.
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void send(const wire::Object& m) {
    std::string line = wire::Encode(m) + "\n";
    if (write(toPeer_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("the driver does not read its input");
  }

  // The first message from index `from` on that matches; nullopt after the deadline.
  std::optional<wire::Object> waitFor(const std::function<bool(const wire::Object&)>& match,
                                      size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<wire::Object> found;
    cv_.wait_for(lock, kWait, [&] {
      for (size_t i = from; i < got_.size(); i++)
        if (match(got_[i])) {
          found = got_[i];
          return true;
        }
      return eof_;
    });
    return found;
  }
  // A message "m" equal to name that also matches.
  std::optional<wire::Object> waitMsg(const std::string& name,
                                      const std::function<bool(const wire::Object&)>& match,
                                      size_t from = 0) {
    return waitFor([&](const wire::Object& o) { return text(o, "m") == name && match(o); }, from);
  }
  // A log line that holds the text.
  bool waitLog(const std::string& part, size_t from = 0) {
    return waitMsg(
               "log",
               [&](const wire::Object& o) {
                 return text(o, "line").find(part) != std::string::npos;
               },
               from)
        .has_value();
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // Every message from index `from` on, as printed so far.
  std::vector<wire::Object> since(size_t from = 0) {
    std::lock_guard lock(mu_);
    return {got_.begin() + static_cast<std::ptrdiff_t>(std::min(from, got_.size())), got_.end()};
  }
  std::string dump() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const wire::Object& o : got_)
      all += wire::Encode(o).substr(0, 300) + "\n";
    return all;
  }

  static std::string text(const wire::Object& o, const std::string& key) {
    auto it = o.find(key);
    if (it == o.end() || it->second.kind() != wire::Value::Kind::Text) return "";
    return it->second.text();
  }

 private:
  void readLoop() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fromPeer_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        base::Result<wire::Object> o = wire::Decode(line);
        if (!o.ok()) continue;
        std::lock_guard lock(mu_);
        got_.push_back(o.value());
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<wire::Object> got_;  // under mu_
  bool eof_ = false;               // under mu_
};

// Says "ready" as the page does and answers the id the program gives itself, "" when none came.
inline std::string readyId(Peer& p) {
  p.send({{"m", "ready"}});
  auto init = p.waitMsg("init", [](const wire::Object&) { return true; });
  return init ? Peer::text(*init, "myId") : "";
}

// n namespaces on one bridge: host i (from 1) has the address 10.42.0.i.
class Lab {
 public:
  explicit Lab(int n) : prefix_(freshPrefix()) {
    // A peer that died must fail the test, not kill it before the lab is cleaned up.
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/palimbrosa-lab-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ok_ = run("ip netns add " + hub()) && run("ip -n " + hub() + " link add br0 type bridge") &&
          run("ip -n " + hub() + " link set br0 up");
    for (int i = 1; ok_ && i <= n; i++) {
      std::string ns = this->ns(i), a = prefix_ + "a" + std::to_string(i),
                  b = prefix_ + "b" + std::to_string(i);
      ok_ = run("ip netns add " + ns) && run("ip link add " + a + " type veth peer name " + b) &&
            run("ip link set " + a + " netns " + hub()) &&
            run("ip link set " + b + " netns " + ns) &&
            run("ip -n " + hub() + " link set " + a + " master br0 up") &&
            run("ip -n " + ns + " addr add " + ip(i) + "/24 dev " + b) &&
            run("ip -n " + ns + " link set " + b + " up") && run("ip -n " + ns + " link set lo up") &&
            // A default route, as a PC on a LAN has: 255.255.255.255 and the link probe need one.
            run("ip -n " + ns + " route add default dev " + b);
      made_ = i;
    }
  }
  ~Lab() {
    peers_.clear();
    for (int i = 1; i <= made_; i++) {
      run("ip netns del " + ns(i));
      // A veth end left behind by a half-made lab is still in this namespace.
      run("ip link del " + prefix_ + "a" + std::to_string(i));
    }
    run("ip netns del " + hub());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  static std::string ip(int i) { return "10.42.0." + std::to_string(i); }
  // The address of namespace i on the second bridge.
  static std::string ip2(int i) { return "10.43.0." + std::to_string(i); }
  std::string ns(int i) const { return prefix_ + "n" + std::to_string(i); }
  // Namespace i's link as its namespace names it.
  std::string link(int i) const { return prefix_ + "b" + std::to_string(i); }

  // ---- link moves ----
  // Namespace i's cable pulled at the bridge, and put back.
  bool down(int i) { return run("ip -n " + hub() + " link set " + prefix_ + "a" + std::to_string(i) + " down"); }
  bool up(int i) { return run("ip -n " + hub() + " link set " + prefix_ + "a" + std::to_string(i) + " up"); }
  // Namespace i's only link moves onto the second bridge (10.43.0.0/24), as 10.43.0.i.
  bool moveToSecond(int i) { return second() && moveOnto(i, "br1", ip2(i)); }
  // And back onto the first, as 10.42.0.i again.
  bool moveToFirst(int i) { return moveOnto(i, "br0", ip(i)); }
  // Namespace i gets a second link, on the second bridge, as 10.43.0.i.
  bool secondLeg(int i) {
    const std::string n = ns(i), c = prefix_ + "c" + std::to_string(i),
                      d = prefix_ + "d" + std::to_string(i);
    return second() && run("ip link add " + c + " type veth peer name " + d) &&
           run("ip link set " + c + " netns " + hub()) && run("ip link set " + d + " netns " + n) &&
           run("ip -n " + hub() + " link set " + c + " master br1 up") &&
           run("ip -n " + n + " addr add " + ip2(i) + "/24 dev " + d) &&
           run("ip -n " + n + " link set " + d + " up");
  }
  // Runs a command in namespace i (iptables, ss); its standard output, or nullopt on failure.
  std::optional<std::string> in(int i, const std::string& cmd) {
    FILE* p = popen(("ip netns exec " + ns(i) + " " + cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
    if (pclose(p) != 0) return std::nullopt;
    return out;
  }

  // The data folder the next driver started gets, for a test that fills it first.
  std::string nextDataDir(const std::string& name) const {
    return dir_ + "/" + std::to_string(peers_.size()) + "-" + name;
  }
  // A driver in namespace i, with its own data folder.
  Peer& start(int i, const std::string& name, const std::vector<std::string>& extra = {}) {
    std::string data = nextDataDir(name);
    peers_.push_back(std::make_unique<Peer>(ns(i), data, name, extra));
    return *peers_.back();
  }

 private:
  // "pb<pid>x<k>" for this process's k-th lab, passing over a name whose hub namespace is still
  // there: a test killed at its time-out never removes its namespaces, and pids come round again.
  static std::string freshPrefix() {
    static int k = 0;
    for (;;) {
      std::string p = "pb" + std::to_string(getpid()) + "x" + std::to_string(k++);
      if (!std::filesystem::exists("/run/netns/" + p + "h")) return p;
    }
  }
  std::string hub() const { return prefix_ + "h"; }
  bool moveOnto(int i, const std::string& bridge, const std::string& addr) {
    const std::string n = ns(i), b = link(i);
    return run("ip -n " + hub() + " link set " + prefix_ + "a" + std::to_string(i) + " master " +
               bridge) &&
           run("ip -n " + n + " addr flush dev " + b) &&
           run("ip -n " + n + " addr add " + addr + "/24 dev " + b) &&
           run("ip -n " + n + " route replace default dev " + b);
  }
  // The second bridge, made on first use.
  bool second() {
    if (!second_)
      second_ = run("ip -n " + hub() + " link add br1 type bridge") &&
                run("ip -n " + hub() + " link set br1 up");
    return second_;
  }

  std::string prefix_;
  std::string dir_;
  bool ok_ = false;
  bool second_ = false;
  int made_ = 0;
  std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace palimbrosa::e2e

// The door: every connection to the party port is checked here before it becomes a line, so
// that a flood of connections cannot take the party's lines or the host's threads. Connections
// that only knock (discovery on other devices opens the port and closes it without a word) get
// their attempt back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>

#include "party/host.h"

namespace palimbrosa::party {
namespace {

constexpr size_t kMaxBucketAddresses = 256;
constexpr size_t kMaxNoteAddresses = 64;
constexpr int32_t kKnockBurst = 10;
constexpr int64_t kKnockEveryMs = 1000;
constexpr int64_t kNoteEveryMs = 10000;
// After a failing accept: long enough that a broken socket cannot spin the task.
constexpr std::chrono::milliseconds kAcceptRetry{300};

}  // namespace

void Host::acceptLoop(std::stop_token stop) {
  // Set before this task started and closed only after it has ended.
  const int fd = ln;
  while (running.load() && !stop.stop_requested()) {
    const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (!running.load() || stop.stop_requested()) return;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, kAcceptRetry, [] { return false; });
      continue;
    }
    // Read once: every check below and the refusal note speak of this address.
    const std::string ip = PeerIpOf(conn);
    const std::string why = acceptRefusal(ip);
    if (!why.empty()) {
      noteAcceptRefused(ip, why);
      ::close(conn);
      continue;
    }
    adoptConn(conn);
  }
}

std::string Host::acceptRefusal(const std::string& ip) {
  if (connCount() >= kMaxLines)
    return "the party's lines are full (" + std::to_string(kMaxLines) + ")";
  if (tooManyFrom(ip)) {
    return "that address already holds " + std::to_string(kMaxLinesPerAddress) +
           " lines (its old ones may still be open)";
  }
  // Last, so that a connection refused for the counts above spends nothing.
  if (!acceptAllowed(ip)) {
    return "too many attempts from that address (one more every " +
           std::to_string(kAcceptEveryMs / 1000) + " s)";
  }
  return "";
}

void Host::noteAcceptRefused(const std::string& ip, const std::string& why) {
  const std::string key = ip.empty() ? "?" : ip;
  const int64_t t = now();
  std::string suffix;
  {
    std::lock_guard lock(acceptMu);
    if (acceptNotes.size() > kMaxNoteAddresses) acceptNotes.clear();
    // A new address's first refusal is always written.
    auto [it, fresh] = acceptNotes.try_emplace(key, acceptNote{t - kNoteEveryMs, 0});
    acceptNote& note = it->second;
    if (t - note.at < kNoteEveryMs) {
      ++note.missed;
      return;
    }
    if (note.missed > 0) {
      suffix = " (and " + std::to_string(note.missed) + " more from there in the last " +
               std::to_string((t - note.at) / 1000) + " s)";
    }
    note.at = t;
    note.missed = 0;
  }
  hostNote("🚫 a line from " + key + " turned away at the door: " + why + suffix);
}

void Host::adoptConn(int fd) {
  std::weak_ptr<Host> self = weak_from_this();
  LineOptions lineOptions;
  lineOptions.clock = clock;
  std::shared_ptr<LineConn> line = LineConn::NewLineConn(
      fd, kReadTimeout,
      [self](LineConn& l, const std::string& text) {
        enter(self, [&](Host& host) { host.onLine(l, text); });
      },
      [self](LineConn& l) { enter(self, [&](Host& host) { host.onClosed(l); }); }, lineOptions);

  std::weak_ptr<LineConn> weakLine = line;
  line->SetHelloWait(timers.After(kHelloWaitMs, [self, weakLine] {
    std::shared_ptr<LineConn> l = weakLine.lock();
    if (!l || l->HasTag()) return;
    enter(self, [&](Host& host) { host.helloTimeUp(*l); });
  }));
  bool adopted = false;
  {
    std::unique_lock lock(connsMu);
    // Stop may have walked the lines already; a line added after it would never be closed.
    if (running.load()) {
      conns.push_back(line);
      adopted = true;
    }
  }
  if (!adopted) {
    line->Close();
    return;
  }
  line->Start();
}

void Host::helloDone(LineConn& line) {
  if (std::shared_ptr<Timer> wait = line.TakeHelloWait()) wait->Stop();
}

void Host::helloTimeUp(LineConn& line) {
  {
    std::lock_guard lock(helloMu);
    if (auto it = hellosInHand.find(&line); it != hellosInHand.end()) {
      it->second = true;
      return;
    }
  }
  if (!line.HasTag()) line.Close();
}

void Host::helloInHand(const LineConn& line) {
  std::lock_guard lock(helloMu);
  hellosInHand.emplace(&line, false);
}

void Host::helloOutOfHand(LineConn& line) {
  bool timeUp = false;
  {
    std::lock_guard lock(helloMu);
    if (auto it = hellosInHand.find(&line); it != hellosInHand.end()) {
      timeUp = it->second;
      hellosInHand.erase(it);
    }
  }
  if (timeUp && !line.HasTag()) line.Close();
}

int Host::connCount() const {
  std::shared_lock lock(connsMu);
  return static_cast<int>(conns.size());
}

bool Host::tooManyFrom(const std::string& ip) const {
  if (ip.empty()) return false;
  int open = 0;
  std::shared_lock lock(connsMu);
  for (const std::shared_ptr<LineConn>& line : conns) {
    if (line->PeerIp() == ip) ++open;
  }
  return open >= kMaxLinesPerAddress;
}

bool Host::acceptAllowed(const std::string& ip) {
  const int64_t t = now();
  std::lock_guard lock(acceptMu);
  if (acceptFrom.size() > kMaxBucketAddresses) acceptFrom.clear();
  return acceptFrom[ip].SpendRate(t, kAcceptBurst, kAcceptEveryMs);
}

bool Host::acceptRefundKnock(const std::string& ip) {
  if (ip.empty()) return false;
  const int64_t t = now();
  std::lock_guard lock(acceptMu);
  auto bucket = acceptFrom.find(ip);
  if (bucket == acceptFrom.end()) return false;
  if (knockFree.size() > kMaxBucketAddresses) knockFree.clear();
  if (!knockFree[ip].SpendRate(t, kKnockBurst, kKnockEveryMs)) return false;
  bucket->second.Refund();
  return true;
}

}  // namespace palimbrosa::party

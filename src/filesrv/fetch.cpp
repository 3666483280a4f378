/*
 * Receives one song from another device and gives it its final name only once every byte has
 * arrived. fetch checks the address, port and id, connects through dial, sends the request, reads
 * the size line, streams the bytes into a .part file, then flushes and renames it. One buffer
 * serves the size line and the song, because a single read can bring both. The address rule and
 * dial are process-wide; the buffer, counters and descriptors belong to one call. Failures travel
 * back as values, and a requested stop takes the place of the failure it caused.
 */
#include "filesrv/fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/slot.h"
#include "filesrv/io.h"
#include "jrt/text.h"
#include "wire/guard.h"

namespace palimbrosa::filesrv {

using detail::In;
using detail::Ready;
using detail::SysError;
using namespace std::chrono_literals;

namespace {

constexpr auto kDialTimeout = 5s;
constexpr auto kIoTimeout = 20s;
constexpr size_t kPiece = 65536;
constexpr size_t kSizeLineMax = 64;

bool isIpv4(std::string_view ip) {
  in_addr a{};
  return inet_pton(AF_INET, std::string(ip).c_str(), &a) == 1;
}

bool defaultRule(std::string_view ip) {
  return isIpv4(ip) && wire::LanIp(ip);
}

base::Slot<AddrRule>& ruleSlot() {
  static base::Slot<AddrRule> slot;
  // The initialiser runs once, on the first call, so the default rule is in the slot before any
  // caller gets a reference to it.
  static const bool seeded = (slot.store(std::make_shared<const AddrRule>(defaultRule)), true);
  (void)seeded;
  return slot;
}

// The connection of one copy: closed on every way out, and shut down at once when the copy is
// cancelled, which wakes any wait on it.
class Conn {
 public:
  Conn(int fd, std::stop_token stop) : fd_(fd), onStop_(stop, [fd] { shutdown(fd, SHUT_RDWR); }) {}
  ~Conn() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::stop_callback<std::function<void()>> onStop_;
};

// One read of at most max bytes that brings data within 20 s: the bytes read, 0 at the end of
// the stream, or -1 with the failure.
ssize_t recvSome(int fd, char* buf, size_t max, const std::string& peer, Failure& failure) {
  // The deadline starts afresh with each call, so it limits how long the peer may stay silent, not
  // how long the whole copy takes. Waiting through EINTR does not extend it.
  const auto deadline = In(kIoTimeout);
  for (;;) {
    const ssize_t n = recv(fd, buf, max, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      failure = Other(SysError("read from " + peer, errno));
      return -1;
    }
    const Ready r = detail::WaitFor(fd, POLLIN, deadline);
    if (r == Ready::kTimedOut) {
      failure = Other(SysError("read from " + peer, ETIMEDOUT));
      return -1;
    }
    if (r == Ready::kFailed) {
      failure = Other(SysError("read from " + peer, errno));
      return -1;
    }
  }
}

std::optional<Failure> writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    // write may take only part of the bytes, so the pointer and the count move on by what it took
    // until nothing is left.
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Other(SysError("write " + path, errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return std::nullopt;
}

// The size the sharing device announced, or the fixed failure its line stands for.
Outcome<int64_t> parseSize(std::string_view line) {
  line = jrt::Trim(line);
  // from_chars accepts a minus sign but no plus, so the plus is removed first: "+500" gives 500.
  if (line.starts_with('+')) line.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
  // The number must fill the whole line. "12ab" stops at the a, and a value too large for int64_t
  // sets ec; both give kNoSize.
  if (line.empty() || ec != std::errc() || end != line.data() + line.size()) {
    return Fixed(Fault::kNoSize);
  }
  // A negative size is a valid answer with its own meaning, so "-1" gives kGone rather than
  // kNoSize. At the other end, exactly 83886080 bytes still pass and one more is kTooBig.
  if (n < 0) return Fixed(Fault::kGone);
  if (n == 0) return Fixed(Fault::kEmpty);
  if (n > kMaxFileBytes) return Fixed(Fault::kTooBig);
  return n;
}

}  // namespace

DialFn dial = DialTcp;

Failure Cancelled() {
  return Other("the copy was cancelled");
}

AddrRule SetAddrRule(AddrRule rule) {
  // Calling an empty std::function throws, so the slot must never hold one.
  if (!rule) rule = defaultRule;
  auto old = ruleSlot().exchange(std::make_shared<const AddrRule>(std::move(rule)));
  return *old;
}

bool AddrAllowed(std::string_view ip) {
  return (*ruleSlot().load())(ip);
}

int ProgressRule::Next(int64_t written, int64_t size) {
  if (size <= 0) return -1;
  const int pct = static_cast<int>(written * 100 / size);
  // last_ starts at -1, so if every percentage came by, the reports would be 4, 9, 14 and so on to
  // 99. The second condition then lets 100 through although it is only one point higher, and stops
  // it from being reported twice.
  if (pct >= last_ + 5 || (pct == 100 && last_ != 100)) {
    last_ = pct;
    return pct;
  }
  return -1;
}

base::Result<int> DialTcp(std::stop_token stop, const std::string& ip, int port) {
  const std::string peer = ip + ":" + std::to_string(port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) {
    return base::Fail("dial " + peer + ": not an IPv4 address");
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError("dial " + peer, errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  if (errno != EINPROGRESS) {
    // errno is saved before close, which may change it.
    const int err = errno;
    close(fd);
    return base::Fail(SysError("dial " + peer, err));
  }
  // Waited in short steps so that a cancelled copy stops dialling at once.
  const auto deadline = In(kDialTimeout);
  for (;;) {
    if (stop.stop_requested()) {
      close(fd);
      return base::Fail("dial " + peer + ": cancelled");
    }
    // A timeout here may only mean that the 50 ms step is over, so the loop gives up only once the
    // clock has reached the full deadline.
    const Ready r = detail::WaitFor(fd, POLLOUT, std::min(deadline, In(50ms)));
    if (r == Ready::kYes) break;
    if (r == Ready::kFailed || std::chrono::steady_clock::now() >= deadline) {
      const int err = r == Ready::kFailed ? errno : ETIMEDOUT;
      close(fd);
      return base::Fail(SysError("dial " + peer, err));
    }
  }
  // A refused or unreachable connection also makes the socket writable. SO_ERROR tells whether
  // connect really succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    close(fd);
    return base::Fail(SysError("dial " + peer, err));
  }
  return fd;
}

Received fetch(std::stop_token stop, std::string_view ip, int port, std::string_view id,
               const std::string& dest, const Progress& progress, const FirstBytesCheck& check) {
  // The IPv4 form is tested apart from the rule, because a rule put in by SetAddrRule may accept
  // other text.
  if (!isIpv4(ip) || !AddrAllowed(ip)) return {0, Fixed(Fault::kBadAddress)};
  // DialTcp narrows the port to 16 bits, where 65536 would turn into 0, so the range is checked
  // before dialling.
  if (port < 1 || port > 65535) return {0, Fixed(Fault::kBadPort)};
  if (!OkId(id)) return {0, Fixed(Fault::kBadId)};

  const std::string peer = std::string(ip) + ":" + std::to_string(port);
  auto dialled = dial(stop, std::string(ip), port);
  if (!dialled) return {0, stop.stop_requested() ? Cancelled() : Other(dialled.error())};
  Conn conn(*dialled, stop);
  const int fd = conn.fd();
  // dial can be replaced and may return a blocking socket. The deadlines in SendAll and recvSome
  // need EAGAIN to come back instead of a call that blocks.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  // A stop shuts the socket down, which looks like an ordinary read or write error or an early
  // end. Asking the token here reports it as a cancellation instead.
  auto outcome = [&](int64_t got, Failure failure) {
    return Received{got, stop.stop_requested() ? Cancelled() : std::move(failure)};
  };
  if (const int err = detail::SendAll(fd, "GET " + std::string(id) + "\n", In(kIoTimeout))) {
    return outcome(0, Other(SysError("write to " + peer, err)));
  }

  std::vector<char> buf(kPiece);
  size_t have = 0, at = 0;  // buffered bytes, and how many of them the size line took
  std::string line;
  bool lineEnded = false;
  while (!lineEnded && line.size() < kSizeLineMax) {
    // The buffer is refilled only when it is used up. After the line feed, the bytes from at to
    // have are already the start of the song, and the copy loop takes them first.
    if (at == have) {
      Failure failure;
      const ssize_t n = recvSome(fd, buf.data(), buf.size(), peer, failure);
      if (n < 0) return outcome(0, failure);
      if (n == 0) {
        if (line.empty()) return outcome(0, Other("read from " + peer + ": the connection ended"));
        break;
      }
      have = static_cast<size_t>(n);
      at = 0;
    }
    const char c = buf[at++];
    if (c == '\n') {
      lineEnded = true;
    } else {
      line += c;
    }
  }
  std::erase(line, '\r');
  const auto size = parseSize(line);
  if (!size) return outcome(0, size.failure());

  const std::string part = dest + ".part";
  const int out = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return outcome(0, Other(SysError("create " + part, errno)));

  ProgressRule rule;
  std::string first;
  bool checked = !check;
  int64_t got = 0;
  std::optional<Failure> failure;
  const int64_t want = size.value();
  while (got < want) {
    const char* piece = buf.data() + at;
    size_t n = have - at;
    if (n == 0) {
      Failure f;
      const ssize_t r = recvSome(
          fd, buf.data(), static_cast<size_t>(std::min<int64_t>(kPiece, want - got)), peer, f);
      if (r < 0) {
        failure = f;
        break;
      }
      // An early end is no failure yet; the comparison of got with want after the loop turns it
      // into one.
      if (r == 0) break;
      piece = buf.data();
      n = static_cast<size_t>(r);
    }
    // Reads are already limited to what is missing, but bytes that came with the size line are
    // not. If 15 are buffered and want is 10, only 10 are used.
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), want - got));
    at = have = 0;
    got += static_cast<int64_t>(n);
    if (!checked) {
      first.append(piece, std::min(n, kSniffBytes - first.size()));
      // The check runs once, when 4096 bytes have gathered or the whole of a shorter file has: a
      // 1000-byte song is checked at 1000. Small reads add up in first until then.
      if (first.size() == kSniffBytes || static_cast<int64_t>(first.size()) == want) {
        checked = true;
        if (auto f = check(first)) {
          failure = *f;
          break;
        }
      }
    }
    if (auto f = writeAll(out, piece, n, part)) {
      failure = *f;
      break;
    }
    if (progress) {
      if (const int pct = rule.Next(got, want); pct >= 0) progress(pct);
    }
  }
  if (!failure && got == want) {
    // The flush comes before the rename, so the final name is not given to bytes that failed to
    // reach the disk.
    if (const int err = detail::flush(out)) failure = Other(SysError("flush " + part, err));
  }
  // close runs after a failure too, so the descriptor is not leaked, but its own error never
  // replaces an earlier one.
  if (close(out) != 0 && !failure) failure = Other(SysError("close " + part, errno));
  if (!failure && got < want) {
    failure = Other("transfer interrupted (" + std::to_string(got) + "/" + std::to_string(want) +
                    " bytes)");
  }
  if (failure) {
    unlink(part.c_str());
    return outcome(got, *failure);
  }
  unlink(dest.c_str());
  if (rename(part.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    unlink(part.c_str());
    return {got, Other(std::string("could not save the song: ") + std::strerror(err))};
  }
  return {want, std::nullopt};
}

}  // namespace palimbrosa::filesrv

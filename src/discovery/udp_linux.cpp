/*
 * Opens, reads, writes and closes UDP sockets with poll and an eventfd. Open returns a bound
 * socket, openMdns adds the group membership to one, and readLoop drives a udpConn, setting a
 * fresh deadline before each read. Close only raises a flag and makes the socket's StopEvent
 * readable, which wakes a reader's poll; the destructor closes the descriptor, so a reader must
 * hold its shared_ptr for the whole read.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "discovery/mdns.h"
#include "discovery/system.h"
#include "discovery/udp.h"
#include "mono/mono.h"

namespace palimbrosa::discovery {

namespace {

sockaddr_in sockaddrOf(const IPv4& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The four address bytes are already in network order and are copied as they stand; only the
  // port needs htons.
  std::copy(ip.begin(), ip.end(), reinterpret_cast<uint8_t*>(&a.sin_addr));
  return a;
}

int setOn(int fd, int level, int opt) {
  const int on = 1;
  return setsockopt(fd, level, opt, &on, sizeof on);
}

// Reads errno, so it must run before another call can overwrite it.
base::Error sysFail(const std::string& what) {
  return base::Fail(what + ": " + strerror(errno));
}

bool joinGroup(int fd, int ifIndex) {
  ip_mreqn m{};
  std::copy(mdnsGroup.begin(), mdnsGroup.end(), reinterpret_cast<uint8_t*>(&m.imr_multiaddr));
  m.imr_ifindex = ifIndex;
  return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

}  // namespace

// Nobody reads the counter back, so once written the descriptor stays readable and wakes every
// waiter, late ones included. If eventfd fails, fd_ is -1 and waits fall back to checking the
// flag.
StopEvent::StopEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopEvent::~StopEvent() {
  if (fd_ >= 0) close(fd_);
}

void StopEvent::Set() {
  // The flag goes up before the write, so a waiter woken by the event finds it set. Only the first
  // call writes.
  if (set_.exchange(true)) return;
  const uint64_t one = 1;
  if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
}

bool StopEvent::Wait(int64_t ms) const {
  // The end is fixed once, so a poll cut short by a signal waits only for the rest.
  const int64_t until = mono::NowMs() + ms;
  while (!IsSet()) {
    const int64_t left = until - mono::NowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0) {
      // Without an event descriptor the flag is looked at again after at most 10 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 10)));
    } else {
      poll(&p, 1, static_cast<int>(left));
    }
  }
  return true;
}

UdpSocket::UdpSocket(int fd, int localPort) : fd_(fd), localPort_(localPort) {}

UdpSocket::~UdpSocket() {
  close(fd_);
}

base::Result<std::shared_ptr<UdpSocket>> UdpSocket::Open(std::string_view ip, int port,
                                                         bool reuse) {
  auto addr = ParseIPv4(ip);
  if (!addr || port < 0 || port > 65535)
    return base::Fail("udp: cannot bind " + std::string(ip) + ":" + std::to_string(port) +
                      ": not an IPv4 address and port");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysFail("udp: socket");
  // Takes the error text before close, which may change errno, and keeps the descriptor from
  // leaking on each failed step.
  auto fail = [&](const std::string& what) {
    base::Error e = sysFail(what);
    close(fd);
    return e;
  };
  if (setOn(fd, SOL_SOCKET, SO_BROADCAST) != 0) return fail("udp: SO_BROADCAST");
  // A refused SO_REUSEADDR fails the open, while the result of SO_REUSEPORT is ignored.
  if (reuse) {
    if (!setReuseAddr(fd)) return fail("udp: SO_REUSEADDR");
    // Beside a system mDNS responder that set it too.
    setOn(fd, SOL_SOCKET, SO_REUSEPORT);
  }
  const sockaddr_in a = sockaddrOf(*addr, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return fail("udp: bind " + std::string(ip) + ":" + std::to_string(port));
  sockaddr_in got{};
  socklen_t len = sizeof got;
  // With port 0 the kernel picks the port at the bind; this reads back the real one for LocalPort.
  getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd, ntohs(got.sin_port)));
}

ReadResult UdpSocket::ReadFromUDP(char* buf, size_t cap) {
  for (;;) {
    if (closed_.load()) return {ReadStatus::Closed, 0, {}};
    const int64_t left = deadline_.load() - mono::NowMs();
    if (left <= 0) return {ReadStatus::Timeout, 0, {}};
    pollfd p[2] = {{fd_, POLLIN, 0}, {closer_.fd_, POLLIN, 0}};
    // Waits in slices of at most 250 ms: with 1000 ms left it polls for 250 and goes round. That
    // picks up a deadline moved by another thread, and a Close when there is no event descriptor.
    const int r = poll(p, closer_.fd_ >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, 250)));
    if (r < 0 && errno != EINTR) return {ReadStatus::Error, 0, {}};
    // A slice that ran out, a signal or the closer's event alone goes back to the top, where the
    // flag and the deadline decide. POLLERR goes on to recvfrom, which collects the pending error.
    if (r <= 0 || !(p[0].revents & (POLLIN | POLLERR))) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_TRUNC makes n the datagram's full length, so N can exceed cap and the caller must cut
    // it. MSG_DONTWAIT matters because a datagram that poll announced may be dropped before the
    // read, which would then block past the deadline.
    const ssize_t n = recvfrom(fd_, buf, cap, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return {ReadStatus::Error, 0, {}};
    }
    ReadResult out{ReadStatus::Ok, static_cast<size_t>(n), {}};
    std::copy_n(reinterpret_cast<const uint8_t*>(&from.sin_addr), 4, out.From.IP.begin());
    out.From.Port = ntohs(from.sin_port);
    return out;
  }
}

bool UdpSocket::WriteToUDP(std::string_view bytes, const UdpAddr& to) {
  if (closed_.load()) return false;
  const sockaddr_in a = sockaddrOf(to.IP, to.Port);
  // Never waits for room: datagrams to neighbours that do not answer ARP stay charged to the
  // socket for seconds, and a sweep of a /24 fills its buffer; a wait there would hold every
  // other send of the socket (a scan's probes, its TCP sweep) with it. A full buffer drops the
  // datagram, as a busy network would.
  return sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                reinterpret_cast<const sockaddr*>(&a),
                sizeof a) == static_cast<ssize_t>(bytes.size());
}

void UdpSocket::Close() {
  // The flag comes first: a reader woken by the event checks it at the top of its loop, and would
  // spin on the readable event if it were not yet set.
  closed_.store(true);
  closer_.Set();
}

base::Result<std::shared_ptr<UdpSocket>> openMdns(const std::optional<Interface>& iface) {
  auto s = UdpSocket::Open("0.0.0.0", kMdnsPort, true);
  if (!s) return s;
  const int fd = (*s)->fd();
  bool joined = false;
  // Index 0 would leave the choice of interface to the kernel, so it goes to the fallback below.
  if (iface && iface->Index > 0 && joinGroup(fd, iface->Index)) {
    joined = true;
    ip_mreqn m{};
    m.imr_ifindex = iface->Index;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
  }
  if (!joined) {
    if (auto list = detail::readInterfaces()) {
      for (const IfaceEntry& e : *list)
        if (e.Iface.Up && e.Iface.Multicast && joinGroup(fd, e.Iface.Index)) joined = true;
    }
  }
  if (!joined) return base::Fail("mdns: no interface joined the group");
  const int ttl = 255;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  setOn(fd, IPPROTO_IP, IP_MULTICAST_LOOP);
  return s;
}

std::string systemHostName() {
  // The last byte is never offered to gethostname, so the text always ends in a zero.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void readLoop(udpConn& conn, const StopEvent& stop, int64_t waitMs, size_t bufSize,
              const std::function<void(std::string_view, const UdpAddr&)>& fn) {
  std::vector<char> buf(bufSize);
  errorPacer pacer;
  while (!stop.IsSet()) {
    // The read does not watch stop, so waitMs also bounds how long a quiet socket delays noticing
    // it.
    conn.SetReadDeadline(mono::NowMs() + waitMs);
    const ReadResult r = conn.ReadFromUDP(buf.data(), buf.size());
    if (r.Status == ReadStatus::Timeout) continue;
    if (r.Status == ReadStatus::Closed) return;
    if (r.Status == ReadStatus::Error) {
      pacer.failed();
      continue;
    }
    pacer.ok();
    // A datagram that arrives while stop is being set is dropped, not handed on.
    if (stop.IsSet()) return;
    // The view points into buf, which the next read overwrites: fn must copy what it wants to
    // keep.
    fn(std::string_view(buf.data(), std::min(r.N, buf.size())), r.From);
  }
}

void errorPacer::failed() {
  if (++n_ < 64) return;
  n_ = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace palimbrosa::discovery

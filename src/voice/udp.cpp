/*
 * Wraps IPv4 UDP sockets and a stop flag in poll-based waits that end on data, a time limit or a
 * stop. Addresses stay in host byte order in UdpAddr and are swapped only where they meet the
 * system's calls. A reader passes its StopSignal to Recv, which polls the socket and the signal's
 * eventfd together, so Set ends the wait from another thread. RecvRetrying builds on Recv for
 * loops that must outlast socket errors.
 */
#include "voice/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "mono/mono.h"
#include "voice/frame.h"

namespace palimbrosa::voice::detail {
namespace {

sockaddr_in sockaddrOfUdp(const UdpAddr& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  s.sin_addr.s_addr = htonl(a.ip);
  return s;
}

UdpAddr udpAddrOf(const sockaddr_in& s) {
  return UdpAddr{ntohl(s.sin_addr.s_addr), ntohs(s.sin_port)};
}

}  // namespace

std::string UdpAddr::IpText() const {
  // Shifts bind tighter than &, so each term is one byte: 0x7F000001 gives 127.0.0.1.
  return std::to_string(ip >> 24) + "." + std::to_string(ip >> 16 & 255) + "." +
         std::to_string(ip >> 8 & 255) + "." + std::to_string(ip & 255);
}

std::string UdpAddr::Text() const {
  return IpText() + ":" + std::to_string(port);
}

bool ParseIp(std::string_view text, uint32_t& ip) {
  in_addr a{};
  // inet_pton needs a terminated string, which a string_view does not promise. ip is written only
  // on success.
  if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return false;
  ip = ntohl(a.s_addr);
  return true;
}

base::Result<UdpAddr> ResolveUdp(std::string_view text, int defaultPort) {
  if (text.empty()) return UdpAddr{0, static_cast<uint16_t>(defaultPort)};
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return base::Fail("address " + std::string(text) + ": missing port");
  const std::string_view host = text.substr(0, colon), portText = text.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The end check refuses trailing text such as "80x", and an empty port already fails in
  // from_chars. Port 0 passes.
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535)
    return base::Fail("address " + std::string(text) + ": invalid port");
  UdpAddr a{0, static_cast<uint16_t>(port)};
  // An empty host keeps ip 0, and ParseIp fills in a dotted address, so only other names reach the
  // lookup, which can block.
  if (host.empty() || ParseIp(host, a.ip)) return a;
  addrinfo hints{};
  // Asking for AF_INET alone is what makes the sockaddr_in cast below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr)
    return base::Fail("lookup " + std::string(host) + ": " + gai_strerror(rc));
  a.ip = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return a;
}

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

void StopSignal::Set() {
  // Nothing here reads the counter back, so once written the descriptor stays readable, and waits
  // that begin later return at once too.
  const uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

bool StopSignal::IsSet() const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

bool StopSignal::Wait(int64_t ms) const {
  // The deadline is fixed up front, so an interrupted poll resumes with what is left: 100 ms
  // interrupted after 30 goes on for 70.
  const int64_t until = mono::NowMs() + ms;
  for (;;) {
    const int64_t left = std::max<int64_t>(0, until - mono::NowMs());
    pollfd p{fd_, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc == 0 || left == 0) return false;  // else interrupted: wait on
  }
}

base::Result<std::shared_ptr<const UdpSocket>> UdpSocket::Open(const UdpAddr& bind) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(std::string("socket: ") + strerror(errno));
  const sockaddr_in s = sockaddrOfUdp(bind);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s) != 0) {
    // The message is built before close, which may change errno.
    base::Error e = base::Fail("bind " + bind.Text() + ": " + strerror(errno));
    close(fd);
    return e;
  }
  voicePriority(fd);
  // The constructor is private, out of make_shared's reach.
  return std::shared_ptr<const UdpSocket>(new UdpSocket(fd));
}

UdpSocket::~UdpSocket() {
  close(fd_);
}

UdpAddr UdpSocket::Local() const {
  sockaddr_in s{};
  socklen_t len = sizeof s;
  // After a bind to port 0, this is how the port the system picked becomes known.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
  return udpAddrOf(s);
}

bool UdpSocket::SendTo(std::span<const uint8_t> bytes, const UdpAddr& to) const {
  const sockaddr_in s = sockaddrOfUdp(to);
  return sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&s),
                sizeof s) == static_cast<ssize_t>(bytes.size());
}

RecvResult UdpSocket::Recv(std::span<uint8_t> buf, int64_t timeoutMs, const StopSignal& stop,
                           size_t& n, UdpAddr& from, std::string& error) const {
  pollfd p[2] = {{fd_, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  const int rc = poll(p, 2, static_cast<int>(timeoutMs));
  if (rc < 0) {
    // A signal can end the wait early, so kTimeout does not prove that timeoutMs has passed.
    if (errno == EINTR) return RecvResult::kTimeout;
    error = strerror(errno);
    return RecvResult::kError;
  }
  // Tested before the data, so a stop wins even when a datagram is waiting.
  if (p[1].revents != 0) return RecvResult::kStopped;
  if (rc == 0) return RecvResult::kTimeout;
  sockaddr_in s{};
  socklen_t len = sizeof s;
  // MSG_DONTWAIT because on Linux poll can report a datagram that is then dropped for a bad
  // checksum, and a blocking read would hang past the stop. A datagram longer than buf is cut to
  // its size.
  const ssize_t got =
      recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&s), &len);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return RecvResult::kTimeout;
    error = strerror(errno);
    return RecvResult::kError;
  }
  n = static_cast<size_t>(got);
  from = udpAddrOf(s);
  return RecvResult::kData;
}

RecvResult UdpSocket::RecvRetrying(std::span<uint8_t> buf, int64_t timeoutMs,
                                   const StopSignal& stop, size_t& n, UdpAddr& from) const {
  std::string error;
  const RecvResult got = Recv(buf, timeoutMs, stop, n, from, error);
  if (got != RecvResult::kError) return got;
  // The pause keeps a lasting error from turning the caller's loop into a busy one.
  return stop.Wait(50) ? RecvResult::kStopped : RecvResult::kTimeout;
}

}  // namespace palimbrosa::voice::detail

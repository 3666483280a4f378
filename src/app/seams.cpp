/*
 * Supplies the call-back listener, the lookup from a local address to its network interface, and
 * the default values behind the replaceable seams. The seams for listening and for the interface
 * lookup start out pointing at the two functions defined here, while the hooks start as no-ops and
 * the share address as an empty string.
 */
#include "app/seams.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace palimbrosa::app {

// Closes the descriptor held so far before taking the other's, which is left at -1 so that its
// destructor closes nothing. The self-check keeps a self-move from closing the live socket.
TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<TcpListener> listenAnyIPv4() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(std::string("call-back listener: socket: ") + std::strerror(errno));
  // Owns the descriptor from here on, so each failing return below closes it.
  TcpListener l(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return base::Fail(std::string("call-back listener on 0.0.0.0: ") + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return base::Fail(std::string("call-back listener: getsockname: ") + std::strerror(errno));
  }
  return TcpListener(l.release(), ntohs(a.sin_port));
}

// Returns an empty string for an unparsable address, a failed listing or no match.
std::string interfaceOf(const std::string& ip) {
  in_addr want{};
  if (inet_pton(AF_INET, ip.c_str(), &want) != 1) {
    in6_addr six{};
    if (inet_pton(AF_INET6, ip.c_str(), &six) != 1 || !IN6_IS_ADDR_V4MAPPED(&six)) return "";
    std::memcpy(&want.s_addr, &six.s6_addr[12], 4);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string name;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == want.s_addr) {
      name = i->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  return name;
}

seam<int> seamDiscoveryPort{42902};
seam<int> seamPartyPort{42901};
seam<std::function<base::Result<TcpListener>()>> seamCallBackListen{listenAnyIPv4};
seam<std::function<void(int64_t)>> seamCallBackTaken{[](int64_t) {}};
seam<std::function<void(int64_t)>> seamCallBackJoined{[](int64_t) {}};
seam<std::function<std::string(const std::string&)>> seamIfaceOf{interfaceOf};
seam<std::function<void()>> seamMoveHook{[] {}};
seam<std::function<std::string()>> shareAddrSeam{[] { return std::string(); }};

}  // namespace palimbrosa::app

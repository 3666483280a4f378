#include "party/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "party/noroute.h"

namespace palimbrosa::party {
namespace {

using Steady = std::chrono::steady_clock;

// The system's words for the error, starting in lower case as they read inside a sentence.
std::string errnoWords(int err) {
  std::string words = std::system_category().message(err);
  if (!words.empty())
    words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
  return words;
}

EndKind kindOf(int err) {
  if (err == ECONNREFUSED) return EndKind::Refused;
  if (err == ETIMEDOUT) return EndKind::Timeout;
  if (noRouteErr(err)) return EndKind::NoRoute;
  return EndKind::Failed;
}

Dialed failed(const std::string& addr, std::string_view op, int err) {
  Dialed d;
  d.kind = kindOf(err);
  d.err = err;
  d.text = "dial tcp " + addr + ": " + std::string(op) + ": " + errnoWords(err);
  return d;
}

Dialed timedOut(const std::string& addr) {
  Dialed d;
  d.kind = EndKind::Timeout;
  d.text = "dial tcp " + addr + ": i/o timeout";
  return d;
}

// Waits for the connect on fd to finish; 0 on success, else the error number, ETIME for the
// deadline and ECANCELED when woken.
int awaitConnect(int fd, Steady::time_point deadline, int wakeFd) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return ETIME;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    const int ready = poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (ready == 0) continue;
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) return ECANCELED;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

// The local address as an IPv4 source, any port; false when it is no IPv4 address.
bool sourceV4(const std::string& local, sockaddr_in& src) {
  if (local.empty()) return false;
  src = sockaddr_in{};
  src.sin_family = AF_INET;
  if (inet_pton(AF_INET, local.c_str(), &src.sin_addr) == 1) return true;
  in6_addr six{};
  if (inet_pton(AF_INET6, local.c_str(), &six) != 1 || !IN6_IS_ADDR_V4MAPPED(&six)) return false;
  std::memcpy(&src.sin_addr.s_addr, &six.s6_addr[12], 4);
  return true;
}

}  // namespace

std::string DialAddress(std::string_view host, int port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  const std::string addr = v6 ? std::string("[").append(host).append("]") : std::string(host);
  return addr + ":" + std::to_string(port);
}

Dialed DialTcp(const std::string& host, int port, std::chrono::milliseconds timeout, int wakeFd,
               const std::string& local) {
  const std::string addr = DialAddress(host, port);
  const auto deadline = Steady::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The host's address comes from discovery or the person as digits; a name lookup could block
  // far beyond the dial's time-out with no way to cut it short.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    Dialed d;
    d.text = "dial tcp " + addr + ": not an address (" + gai_strerror(rc) + ")";
    return d;
  }

  Dialed result = failed(addr, "connect", EADDRNOTAVAIL);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      result = failed(addr, "socket", errno);
      continue;
    }
    int err = 0;
    sockaddr_in src{};
    if (ai->ai_family == AF_INET && sourceV4(local, src) &&
        bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
      result = failed(addr, "bind", errno);
      close(fd);
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno == EINPROGRESS ? awaitConnect(fd, deadline, wakeFd) : errno;
    }
    if (err == 0) {
      // The line reads and writes with deadlines of its own.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      freeaddrinfo(found);
      Dialed ok;
      ok.fd = fd;
      return ok;
    }
    close(fd);
    if (err == ECANCELED) {
      result = Dialed{};
      result.cut = true;
      break;
    }
    if (err == ETIME) {
      result = timedOut(addr);
      break;
    }
    result = failed(addr, "connect", err);
  }
  freeaddrinfo(found);
  return result;
}

}  // namespace palimbrosa::party

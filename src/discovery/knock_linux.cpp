/*
 * Turns one TCP connection attempt into a verdict. Knock turns bad arguments into kNoAnswer and
 * passes the parsed address on to dialOnce, whose non-blocking socket lets poll, not the kernel,
 * limit the wait. The outcome gathers in err, from connect itself or from the socket once poll
 * reports it.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "discovery/knock.h"
#include "mono/mono.h"

namespace palimbrosa::discovery {

int Knock(const std::string& ip, int port, int timeoutMs) {
  if (ip.empty() || port < 1 || port > 65535 || timeoutMs <= 0) return kNoAnswer;
  std::optional<IPv4> to = ParseIPv4(ip);
  if (!to) return kNoAnswer;
  return dialOnce(*to, port, timeoutMs, true);
}

int dialOnce(const IPv4& ip, int port, int timeoutMs, bool oneSyn) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoAnswer;
  if (oneSyn) {
    // The kernel's least is one retry, and that comes 1 s later, past every knock's wait.
    const int syns = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &syns, sizeof syns);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::copy(ip.begin(), ip.end(), reinterpret_cast<uint8_t*>(&a.sin_addr));
  int err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      // A fixed deadline, so that a poll interrupted by a signal resumes with the time left, not
      // with the whole time-out.
      const int64_t until = mono::NowMs() + timeoutMs;
      err = ETIMEDOUT;
      for (;;) {
        const int64_t left = until - mono::NowMs();
        if (left <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        int soErr = 0;
        socklen_t len = sizeof soErr;
        // Poll reports a failed connection as well as a made one; SO_ERROR tells them apart, 0 or
        // a code such as ECONNREFUSED.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        err = soErr;
        break;
      }
    }
  }
  close(fd);
  if (err == 0) return kOpen;
  return err == ECONNREFUSED ? kRefused : kNoAnswer;
}

}  // namespace palimbrosa::discovery

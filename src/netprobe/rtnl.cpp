/*
 * Carries one request over a netlink socket of its own and hands the kernel's answers to a
 * callback, and walks the attributes inside them. Each call opens, binds and closes its own
 * socket, so calls share no state. The caller builds the request in buf, and its callback can use
 * forEachAttr on a message and forEachNested on an attribute that holds others.
 */
#include "netprobe/rtnl.h"

#include <libmnl/libmnl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace palimbrosa::netprobe::detail {

namespace {

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

// Bridges libmnl's C callback to the caller's function, passed through data. It returns MNL_CB_OK
// every time, so the callback cannot end the exchange early.
int eachAnswer(const nlmsghdr* nlh, void* data) {
  (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(nlh);
  return MNL_CB_OK;
}

}  // namespace

void forEachAttr(const nlmsghdr* nlh, size_t extra, const std::function<void(const nlattr*)>& fn) {
  // A payload shorter than the fixed header would put the first attribute past the tail.
  if (mnl_nlmsg_get_payload_len(nlh) < extra) return;
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, extra));
       mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)));
       a = static_cast<const nlattr*>(mnl_attr_next(a)))
    fn(a);
}

void forEachNested(const nlattr* a, const std::function<void(const nlattr*)>& fn) {
  const char* begin = static_cast<const char*>(mnl_attr_get_payload(a));
  const char* end = begin + mnl_attr_get_payload_len(a);
  // Steps are padded to 4 bytes, so the last one may pass the end: a final attribute of 5 bytes
  // advances 8, leaving -3. The signed length makes mnl_attr_ok stop there.
  for (auto* n = reinterpret_cast<const nlattr*>(begin);
       mnl_attr_ok(n, static_cast<int>(end - reinterpret_cast<const char*>(n)));
       n = static_cast<const nlattr*>(mnl_attr_next(n)))
    fn(n);
}

std::string rtnlAsk(char* buf, const std::function<void(const nlmsghdr*)>& each) {
  return nlAsk(NETLINK_ROUTE, buf, each);
}

std::string nlAsk(int protocol, char* buf, const std::function<void(const nlmsghdr*)>& each) {
  std::unique_ptr<mnl_socket, SocketCloser> nl(mnl_socket_open(protocol));
  if (!nl) return std::string("netlink socket: ") + std::strerror(errno);
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0)
    return std::string("netlink bind: ") + std::strerror(errno);
  // A read that the kernel never answers must not hold the caller for good.
  timeval tv{2, 0};
  setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf);
  const unsigned seq = static_cast<unsigned>(time(nullptr));
  // Overwrites the caller's sequence number; mnl_cb_run checks answers against this one and the
  // port id.
  nlh->nlmsg_seq = seq;
  const unsigned portid = mnl_socket_get_portid(nl.get());
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0)
    return std::string("netlink send: ") + std::strerror(errno);
  std::vector<char> rx(MNL_SOCKET_BUFFER_SIZE * 4);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl.get(), rx.data(), rx.size());
    if (n < 0) return std::strerror(errno);
    const int rc = mnl_cb_run(rx.data(), static_cast<size_t>(n), seq, portid, eachAnswer,
                              const_cast<std::function<void(const nlmsghdr*)>*>(&each));
    if (rc < 0) return std::strerror(errno);
    // Only an acknowledgement or the end of a dump gives MNL_CB_STOP, so the request needs
    // NLM_F_ACK or NLM_F_DUMP; otherwise the loop reads on until the timeout and returns its
    // error.
    if (rc == MNL_CB_STOP) return "";
  }
}

}  // namespace palimbrosa::netprobe::detail

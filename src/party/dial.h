// Dialling the host's party line: a TCP connect with a time-out that its owner can cut short.
// The failure texts are the ones the join code reads: a time-out ends in "i/o timeout".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "party/client_listener.h"

namespace palimbrosa::party {

struct Dialed {
  int fd = -1;  // the connected socket, blocking, owned by the caller; -1 on failure
  EndKind kind = EndKind::Failed;
  int err = 0;       // the system error number behind a failure, 0 when none
  std::string text;  // "dial tcp 10.0.0.5:42901: i/o timeout"
  bool cut = false;  // the owner cut the dial short; no failure to report
};

// "[fe80::1]:42901" for an IPv6 address, "10.0.0.5:42901" otherwise.
std::string DialAddress(std::string_view host, int port);

// Connects to the numeric address host and port within timeout. Returns early, with cut set,
// as soon as wakeFd (when not -1) becomes readable. A local IPv4 address (an IPv4-mapped IPv6
// form counts) is bound as the source of an IPv4 dial; any other local text binds nothing.
Dialed DialTcp(const std::string& host, int port, std::chrono::milliseconds timeout, int wakeFd,
               const std::string& local = "");

}  // namespace palimbrosa::party

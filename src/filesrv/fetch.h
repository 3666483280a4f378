// Copying a party file from the device that shares it: "GET " + id + line feed over TCP, answered
// by the size on a line of its own and the bytes. Every way out leaves either the whole, checked
// file at its destination or nothing (no ".part" file).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "filesrv/ids.h"

namespace palimbrosa::filesrv {

// A test of a sharing device's IPv4 address, written in dotted form.
using AddrRule = std::function<bool(std::string_view ip)>;

// Puts rule (the default when empty) into the one slot that copies and the server consult, and
// answers the rule that was there. The default takes only the private ranges 10/8, 172.16/12 and
// 192.168/16: no loopback, no link-local, no IPv6.
AddrRule SetAddrRule(AddrRule rule);
// Whether the slot's rule takes ip.
bool AddrAllowed(std::string_view ip);

// Given a percentage of the bytes written.
using Progress = std::function<void(int percent)>;
// Given the first bytes received; a failure stops the copy before they are written.
using FirstBytesCheck = std::function<std::optional<Failure>(std::string_view first)>;

// When a copy reports its progress: at least 5 points above the last report, and 100 once.
class ProgressRule {
 public:
  // The percentage to report after written of size bytes, or -1 for none.
  int Next(int64_t written, int64_t size);

 private:
  int last_ = -1;
};

struct Received {
  int64_t bytes = 0;  // on a failure, what arrived before it
  std::optional<Failure> failure;
  bool ok() const { return !failure; }
};

// What a copy, or a wait for one, answers when its caller stops it.
Failure Cancelled();

// Copies the file id from ip:port into dest (received as dest + ".part"). A stop request ends
// the copy at once with Cancelled(). Runs on the caller's thread.
Received fetch(std::stop_token stop, std::string_view ip, int port, std::string_view id,
               const std::string& dest, const Progress& progress, const FirstBytesCheck& check);

// The connection a copy dials: a connected TCP socket to ip:port (IPv4), or the failure. Tests
// replace it to count dials.
using DialFn =
    std::function<base::Result<int>(std::stop_token stop, const std::string& ip, int port)>;
extern DialFn dial;
// The dial the program uses: a non-blocking connect that waits at most 5 s.
base::Result<int> DialTcp(std::stop_token stop, const std::string& ip, int port);

}  // namespace palimbrosa::filesrv

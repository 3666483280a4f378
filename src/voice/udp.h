// The voice's UDP plumbing, shared by the relay, the listener and the sender: IPv4 addresses read
// from text, a socket that waits for a datagram no longer than a deadline or a stop, and the stop
// itself. Private to the voice package.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace palimbrosa::voice::detail {

// An IPv4 address and port, both in host byte order.
struct UdpAddr {
  uint32_t ip = 0;
  uint16_t port = 0;
  // "a.b.c.d:port".
  std::string Text() const;
  // The address alone, "a.b.c.d".
  std::string IpText() const;
  auto operator<=>(const UdpAddr&) const = default;
};

// "host:port" as an IPv4 UDP address; an empty host is every interface, an empty text is
// defaultPort on every interface. A host name is looked up.
base::Result<UdpAddr> ResolveUdp(std::string_view text, int defaultPort);
// A dotted IPv4 address; false for anything else.
bool ParseIp(std::string_view text, uint32_t& ip);

// A stop that wakes every wait on it at once. Any thread.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void Set();
  bool IsSet() const;
  // Waits ms or until set; true when set.
  bool Wait(int64_t ms) const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class RecvResult { kData, kTimeout, kStopped, kError };

// One IPv4 UDP socket, closed when the last holder lets it go. Sending and receiving are const:
// the socket is shared read-only between the tasks that use it.
class UdpSocket {
 public:
  // Bound to the address, with the voice priority.
  static base::Result<std::shared_ptr<const UdpSocket>> Open(const UdpAddr& bind);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  UdpAddr Local() const;
  // False when the platform refused the datagram.
  bool SendTo(std::span<const uint8_t> bytes, const UdpAddr& to) const;
  // One datagram into buf within timeoutMs, unless stop is set first. n and from are set for
  // kData; error holds the platform's words for kError.
  RecvResult Recv(std::span<uint8_t> buf, int64_t timeoutMs, const StopSignal& stop, size_t& n,
                  UdpAddr& from, std::string& error) const;
  // As Recv, for a task that reads until stopped: an error other than a time-out waits 50 ms
  // (or until stopped) and counts as a time-out, so the task reads again.
  RecvResult RecvRetrying(std::span<uint8_t> buf, int64_t timeoutMs, const StopSignal& stop,
                          size_t& n, UdpAddr& from) const;
  int fd() const { return fd_; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace palimbrosa::voice::detail

// The sockets discovery reads and writes: UDP over IPv4 with broadcasts allowed, the mDNS socket
// joined to its group, and a stop event every waiting task of one start shares. On this system a
// close does not wake a blocked read and the descriptor number is soon reused, so nothing closes a
// descriptor under a reader: Close marks the socket closed and wakes its readers through an event,
// and the descriptor goes when the last holder of the socket lets go.
// Any thread may call any of these; one socket may be read by one task while others write to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "discovery/ip.h"
#include "discovery/localnet.h"

namespace palimbrosa::discovery {

struct UdpAddr {
  IPv4 IP{};
  int Port = 0;
};

// Set once, wakes every wait on it.
class StopEvent {
 public:
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  void Set();
  bool IsSet() const { return set_.load(); }
  // Waits ms or until set; true when set.
  bool Wait(int64_t ms) const;

 private:
  friend class UdpSocket;
  int fd_ = -1;
  std::atomic<bool> set_{false};
};

enum class ReadStatus { Ok, Timeout, Closed, Error };

struct ReadResult {
  ReadStatus Status = ReadStatus::Error;
  size_t N = 0;
  UdpAddr From;
};

// What the respond loop reads and writes through, so that another source of datagrams can stand
// in for the socket.
class udpConn {
 public:
  virtual ~udpConn() = default;
  // The next read ends with a time-out at this NowMs time.
  virtual void SetReadDeadline(int64_t atMs) = 0;
  virtual ReadResult ReadFromUDP(char* buf, size_t cap) = 0;
  virtual bool WriteToUDP(std::string_view bytes, const UdpAddr& to) = 0;
};

class UdpSocket final : public udpConn {
 public:
  // A UDP socket bound to ip:port ("0.0.0.0" for every address, port 0 for any), broadcasts
  // allowed; with reuse, address and port reuse are set before the bind.
  static base::Result<std::shared_ptr<UdpSocket>> Open(std::string_view ip, int port, bool reuse);
  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void SetReadDeadline(int64_t atMs) override { deadline_.store(atMs); }
  ReadResult ReadFromUDP(char* buf, size_t cap) override;
  bool WriteToUDP(std::string_view bytes, const UdpAddr& to) override;
  // Reads end with Closed from now on and sends fail.
  void Close();
  bool Closed() const { return closed_.load(); }
  int LocalPort() const { return localPort_; }
  int fd() const { return fd_; }

 private:
  UdpSocket(int fd, int localPort);
  const int fd_;
  const int localPort_;
  StopEvent closer_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_{0};
};

// The mDNS socket: port 5353 of every IPv4 address with address reuse, a member of 224.0.0.251
// on the interface (its sending interface too), or on every up multicast interface without one or
// when that join fails; TTL 255, loopback on.
base::Result<std::shared_ptr<UdpSocket>> openMdns(const std::optional<Interface>& iface);

// The computer's host name as the system gives it; empty when it cannot be read.
std::string systemHostName();

// A read loop: reads conn with a deadline of waitMs ahead until stop is set or the socket closes,
// reading again on a time-out and pacing errors, and hands each datagram (cut to the buffer) to
// fn with its sender.
void readLoop(udpConn& conn, const StopEvent& stop, int64_t waitMs, size_t bufSize,
              const std::function<void(std::string_view, const UdpAddr&)>& fn);

// Counts a read loop's errors in a row (time-outs are no errors) and pauses the loop 10 ms at the
// 64th, so that a socket failing at once on every read does not spin a core.
class errorPacer {
 public:
  void ok() { n_ = 0; }
  void failed();

 private:
  int n_ = 0;
};

}  // namespace palimbrosa::discovery

// Loopback helpers of the discovery tests: a UDP socket on a chosen 127.0.0.x address, what it
// hears, and a datagram source that stands in for a socket.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discovery/udp.h"
#include "mono/mono.h"

namespace palimbrosa::discovery::testing {

inline UdpAddr At(const std::string& ip, int port) {
  return UdpAddr{*ParseIPv4(ip), port};
}

// A UDP socket bound to ip on a free port.
inline std::shared_ptr<UdpSocket> Bound(const std::string& ip) {
  auto s = UdpSocket::Open(ip, 0, false);
  return s ? *s : nullptr;
}

struct Heard {
  std::string bytes;
  UdpAddr from;
  int64_t at = 0;  // NowMs
};

// The next datagram the socket hears within waitMs.
inline std::optional<Heard> Hear(UdpSocket& s, int64_t waitMs) {
  char buf[9000];
  s.SetReadDeadline(mono::NowMs() + waitMs);
  const ReadResult r = s.ReadFromUDP(buf, sizeof buf);
  if (r.Status != ReadStatus::Ok) return std::nullopt;
  return Heard{std::string(buf, std::min(r.N, sizeof buf)), r.From, mono::NowMs()};
}

// Hands out the datagrams given to it, then reports itself closed; keeps what was written.
class FakeConn : public udpConn {
 public:
  void Add(std::string bytes, UdpAddr from) {
    std::lock_guard lock(mu_);
    in_.push_back({std::move(bytes), from});
  }
  void SetReadDeadline(int64_t) override {}
  ReadResult ReadFromUDP(char* buf, size_t cap) override {
    std::lock_guard lock(mu_);
    if (in_.empty()) return {ReadStatus::Closed, 0, {}};
    auto [bytes, from] = std::move(in_.front());
    in_.pop_front();
    const size_t n = std::min(bytes.size(), cap);
    std::copy_n(bytes.data(), n, buf);
    return {ReadStatus::Ok, bytes.size(), from};
  }
  bool WriteToUDP(std::string_view bytes, const UdpAddr& to) override {
    std::lock_guard lock(mu_);
    out.push_back({std::string(bytes), to});
    return true;
  }
  std::vector<std::pair<std::string, UdpAddr>> out;

 private:
  std::mutex mu_;
  std::deque<std::pair<std::string, UdpAddr>> in_;
};

}  // namespace palimbrosa::discovery::testing

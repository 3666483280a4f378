// A device on loopback for the voice tests: one UDP socket on an address of 127/8 that sends
// datagrams and waits for the next one, and a wait for what another thread will have done.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "voice/frame.h"
#include "voice/udp.h"

namespace palimbrosa::voice::udptest {

struct UdpPeer {
  std::shared_ptr<const detail::UdpSocket> sock;
  detail::StopSignal never;

  explicit UdpPeer(const std::string& ip = "127.0.0.1") {
    detail::UdpAddr a{0, 0};
    detail::ParseIp(ip, a.ip);
    sock = *detail::UdpSocket::Open(a);
  }
  detail::UdpAddr Addr() const { return sock->Local(); }
  void SendTo(const std::vector<uint8_t>& bytes, const detail::UdpAddr& to) const {
    (void)sock->SendTo(bytes, to);
  }
  void SendTo(const std::vector<uint8_t>& bytes, const std::string& to) const {
    SendTo(bytes, *detail::ResolveUdp(to, VoicePort));
  }
  // The next datagram within ms, with where it came from; empty on a time-out.
  std::vector<uint8_t> Next(int64_t ms, detail::UdpAddr* from = nullptr) {
    std::vector<uint8_t> buf(2048);
    size_t n = 0;
    detail::UdpAddr f;
    std::string err;
    if (sock->Recv(buf, ms, never, n, f, err) != detail::RecvResult::kData) return {};
    buf.resize(n);
    if (from) *from = f;
    return buf;
  }
};

// True once done() holds, false when it still does not after 5 s.
inline bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 2500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace palimbrosa::voice::udptest

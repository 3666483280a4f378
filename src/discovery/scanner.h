// The member side of discovery: a Scanner looks for parties on this PC's LAN by four roads at
// once (probes to the broadcasts and the gateway every 1.2 s, two UDP sweeps of the /24 at 3 and
// 4.5 s, a TCP sweep of the party port at 5.5 s, and an mDNS browse) and reports each host once,
// with the road that reached it first. While it scans, an idle app announces itself to the hosts
// that answered and passes their invitations on; with nothing found by 8 s it says so once.
//
// Only hosts at a LAN address are reported (private, not loopback or link-local, not a network
// or broadcast address of this PC): whatever a device on the LAN answers or announces, a find
// never points the owner outside this network. A scan keeps kReportedBook finds; when more come,
// the mDNS find reported longest ago makes room, since any device may announce made-up parties,
// while a host that answered a hello or the sweep's dial keeps its place, also when mDNS
// reported it first.
//
// The owner calls Start, Stop, SetPresence, SetSweepSkip and Report from any thread; a stopped
// Scanner is finished and never starts again. Listeners are called from the scan's threads
// without any lock of the Scanner; once Stop returns none is called, so the listeners may go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "discovery/udp.h"

namespace palimbrosa::discovery {

class FoundListener {
 public:
  virtual ~FoundListener() = default;
  virtual void OnFound(const std::string& name, const std::string& ip, int port) = 0;
  virtual void OnScanQuiet() = 0;
};

// Optional on a FoundListener: finds with their road.
class FoundHowListener {
 public:
  virtual ~FoundHowListener() = default;
  virtual void OnFoundHow(const std::string& name, const std::string& ip, int port,
                          const std::string& how) = 0;
};

class InviteListener {
 public:
  virtual ~InviteListener() = default;
  virtual void OnInvite(const std::string& party, const std::string& hostName,
                        const std::string& ip, int port) = 0;
};

// The roads of a find.
inline constexpr const char* kByHello = "its host answered a hello";
inline constexpr const char* kBySweep = "the subnet sweep found its party port open";
inline constexpr const char* kByMdns = "mDNS";

// Replacements for tests; unset in normal use.
struct ScannerHooks {
  std::function<int64_t()> clock;  // the scan's timeline
  // Sends the mDNS question; true when the socket took it.
  std::function<bool(UdpSocket& sock, std::string_view question, const UdpAddr& to)> mdnsAsk = {};
  // Reads one datagram from the probe socket.
  std::function<ReadResult(UdpSocket& sock, char* buf, size_t cap)> probeRead = {};
};

// The finds one scan keeps at once: as many as the first screen lists.
inline constexpr size_t kReportedBook = 64;

class Scanner {
 public:
  explicit Scanner(FoundListener* listener, InviteListener* invite = nullptr,
                   ScannerHooks hooks = {});
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // What this idle app announces to the hosts that answer; cleaned as discovery names.
  void SetPresence(const std::string& name, const std::string& model);
  // Addresses the TCP sweep leaves out; an empty function clears it.
  void SetSweepSkip(std::function<bool(const std::string& ip)> skip);
  // Does nothing once the Scanner was stopped.
  void Start();
  // Finishes the Scanner, even before Start; ends the scan without waiting for its threads; no
  // listener is called after it returns.
  void Stop();
  // "<own> mask <mask> gw <gw> · probes N · replies M · sweep B · tcp B hits N · mDNS N".
  std::string Report() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace palimbrosa::discovery

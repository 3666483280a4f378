// The hosting PC's side of discovery: while this PC hosts, the Advertiser answers probes on the
// discovery port with the party's name and line port, books the idle apps that announce
// themselves, invites them when the person asks, passes members' call-back requests on, and
// answers, announces and says goodbye to the party service on mDNS. Also the other end of a
// probe: the unicast hello a member says to one host.
//
// The owner calls Start, Stop, SetDialMe, IdlePhones and Invite from any thread. The tasks of a
// start (the respond loop, the mDNS loop, the announcer, invites, the goodbye) hold the state they
// use themselves, so they may outlive the Advertiser; what they find after Stop goes nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/datagrams.h"
#include "discovery/localnet.h"
#include "discovery/udp.h"

namespace palimbrosa::discovery {

inline constexpr int kDiscoveryPort = 42902;
inline constexpr std::string_view kServiceType = "_palimbrosa._tcp.local";
inline constexpr std::string_view kServiceMatch = "_palimbrosa._tcp";
inline constexpr int kProtocolVersion = 44;

// An idle app heard on the discovery port.
struct Idle {
  std::string Name;
  std::string Model;
  std::string IP;
  int Port = 0;
  std::string Nonce;

  friend bool operator==(const Idle&, const Idle&) = default;
};

// Receives an accepted call-back request and its sender's address, on the respond loop.
using DialMeHandler = std::function<void(const DialMe& d, const std::string& ip)>;

// Replacements for tests; unset in normal use. Set before Start.
struct AdvertiserHooks {
  std::function<int64_t()> clock;              // the idle book's and the rate window's clock
  bool loopbackLan = false;                    // 127/8 peers count as LAN peers
  std::function<bool(std::string_view)> own;   // this PC's own IPv4 addresses
};

class Advertiser {
 public:
  // name is announced as given (the owner cleans it); port is the party line's.
  Advertiser(std::string name, int port, AdvertiserHooks hooks = {});
  ~Advertiser();
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;

  // (discovery socket open, mDNS running) on the discovery port of every address; while already
  // running, what runs, and nothing is opened.
  std::pair<bool, bool> Start();
  // The same on another bind address ("ip:port", port 0 for any), with mDNS or without.
  std::pair<bool, bool> start(std::string_view bind, bool withMdns);
  // Ends every task, says goodbye on mDNS twice, closes the sockets; nothing when stopped.
  void Stop();
  // Waits up to ms for the second goodbye of the last Stop (a closing program lets it out);
  // true when it went or there was none.
  bool WaitGoodbye(int64_t ms) const;
  // With an id and a handler, call-back requests naming that id reach the handler and the
  // service's TXT record says "cb=1"; otherwise both are cleared.
  void SetDialMe(std::string hostId, DialMeHandler handler);
  // The idle apps heard in the last 15 s, one per IP, in order of first sighting.
  std::vector<Idle> IdlePhones() const;
  // Sends the idle app up to 3 invites from the discovery socket, 350 ms apart, each to the
  // newest port and nonce booked for that IP; false when stopped or the address or port is not
  // usable.
  bool Invite(const std::string& ip, int port, const std::string& nonce,
              const std::string& partyName, int partyPort, const std::string& hostName);

  bool Running() const;
  // The discovery socket's port; 0 without one.
  int DiscoveryPort() const;
  // The mDNS host name of the last start ("label.local").
  std::string HostName() const;

  // Handles one datagram of the discovery port as the respond loop does; reply writes back to
  // the sender.
  void onDatagram(std::string_view bytes, const UdpAddr& from,
                  const std::function<void(std::string_view)>& reply);
  // Reads conn until it closes or the Advertiser stops, handling each datagram.
  void respondLoop(udpConn& conn);
  // The mDNS loop's handling of one message from `from`: the answer and where it goes, or none.
  // view is the loop's own LAN.
  std::optional<std::pair<std::string, UdpAddr>> onMdns(std::string_view msg, const UdpAddr& from,
                                                        const std::optional<Net>& view);
  // The party service's mDNS answer with ID 0 and the TTL.
  std::string answerBytes(uint32_t ttl) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The mDNS host label of a system host name: up to the first ".", lower case, else
// "palimbrosa-pc"; then ".local".
std::string mdnsHostName(std::string_view system);

struct HelloAnswer {
  std::string Name;
  int Port = 0;
  int64_t At = 0;  // NowMs when it arrived
  int64_t Ms = 0;  // from the hello to its answer
};

// One hello in flight; it belongs to the task that waits on it.
class HelloCall {
 public:
  // Waits up to waitMs for the host's answer to this hello; closes the call's socket.
  std::optional<HelloAnswer> Answer(int64_t waitMs);

 private:
  friend std::optional<HelloCall> SayHello(const std::string& ip, int port);
  std::shared_ptr<UdpSocket> c;
  IPv4 dst{};
  std::string nonce;
  int64_t sent = 0;
};

// Sends one probe to the host from a fresh socket; none on a bad address or port, or when the
// socket or the send fails.
std::optional<HelloCall> SayHello(const std::string& ip, int port);
// SayHello, then Answer when waitMs is positive.
std::optional<HelloAnswer> Hello(const std::string& ip, int port, int64_t waitMs);

}  // namespace palimbrosa::discovery

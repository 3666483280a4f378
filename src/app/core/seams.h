// The network and system operations that the join, link, move, call-back and DJ code reach
// through one replaceable hook each, and the waits those features take. Every hook holds its
// default from the start and the program never changes it; the hooks exist so that each
// operation can be swapped in one place (by a test) without touching any of its callers.
//
// Any thread may read any hook or wait at any time: a hook is an atomic pointer to its value,
// loaded afresh at every use, so a replacement takes effect at the next use.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "discovery/advertiser.h"
#include "discovery/datagrams.h"
#include "discovery/knock.h"
#include "discovery/localnet.h"
#include "netprobe/link.h"
#include "netprobe/neighbor.h"

namespace palimbrosa::midi {
class midiSystem;
}  // namespace palimbrosa::midi

namespace palimbrosa::party {
class Client;
class Host;
}  // namespace palimbrosa::party

namespace palimbrosa::app {

// One replaceable value (a function or a number). Never empty.
template <typename T>
class seam {
 public:
  explicit seam(T value) : p(std::make_shared<const T>(std::move(value))) {}
  seam(const seam&) = delete;
  seam& operator=(const seam&) = delete;

  // The value in place now.
  T get() const { return *p.load(); }
  // Calls the function in place now. The call keeps that function alive even when it is
  // replaced meanwhile.
  template <typename... Args>
  decltype(auto) operator()(Args&&... args) const {
    std::shared_ptr<const T> fn = p.load();
    return (*fn)(std::forward<Args>(args)...);
  }
  // Puts value in place and gives back the one it replaced, so a test can restore it.
  T replace(T value) {
    std::shared_ptr<const T> old = p.exchange(std::make_shared<const T>(std::move(value)));
    return *old;
  }

 private:
  std::atomic<std::shared_ptr<const T>> p;
};

// A value made on its first use, exactly once however many tasks ask at the same moment (the
// others wait for it). When making it fails, that first failure is the answer of every later
// call too: a probe that could not be made once is not retried behind the callers' backs.
template <typename T>
class lazy {
 public:
  using Made = base::Result<std::shared_ptr<T>>;
  explicit lazy(std::function<Made()> make) : make_(std::move(make)) {}
  lazy(const lazy&) = delete;
  lazy& operator=(const lazy&) = delete;

  Made get() {
    std::call_once(once_, [this] {
      try {
        made_.emplace(make_());
      } catch (const std::exception& e) {
        made_.emplace(base::Fail(e.what()));
      } catch (...) {
        made_.emplace(base::Fail("a failure that is not a std::exception"));
      }
    });
    return *made_;
  }

 private:
  std::function<Made()> make_;
  std::once_flag once_;
  std::optional<Made> made_;
};

// A listening TCP socket, closed when the object goes.
class TcpListener {
 public:
  TcpListener(int fd, int port) : fd_(fd), port_(port) {}
  TcpListener(TcpListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  TcpListener& operator=(TcpListener&& o) noexcept;
  ~TcpListener();
  int fd() const { return fd_; }
  int port() const { return port_; }
  // Hands the socket over; the object no longer closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A join's watch of its host's mDNS answers; any thread.
class joinEar {
 public:
  virtual ~joinEar() = default;
  // Sends one question for the party service at once.
  virtual void Ask() = 0;
  // The host's mDNS answer carried the call-back flag.
  virtual bool CallsBack() const = 0;
  // No answer is reported after it returns.
  virtual void Stop() = 0;
};

// ---- the hooks ----

// The discovery port and the party port.
extern seam<int> seamDiscoveryPort;
extern seam<int> seamPartyPort;
// A unicast hello to a host's discovery port, and a hello that waits for its answer.
extern seam<std::function<std::optional<discovery::HelloCall>(const std::string& ip, int port)>>
    seamSayHello;
extern seam<std::function<std::optional<discovery::HelloAnswer>(const std::string& ip, int port,
                                                                int64_t waitMs)>>
    seamHello;
// A member's call-back request, broadcast on the net (when given) and to 255.255.255.255.
extern seam<std::function<bool(const discovery::DialMe& d, const std::optional<discovery::Net>& net,
                               int port)>>
    seamSendDialMe;
// The host's decision on a call-back request: (code, words).
extern seam<std::function<std::pair<int, std::string>(
    const std::shared_ptr<party::Host>& host, const std::string& id, int n,
    const std::string& fromIp, int port, const std::string& toHost)>>
    seamDialBack;
// Follows the host's mDNS answers, reporting each as (party name, party port); none when the
// watch cannot start.
extern seam<std::function<std::shared_ptr<joinEar>(
    const std::string& ip, std::function<void(const std::string& name, int port)> seen)>>
    seamWatchMdns;
// This PC's neighbour entry for an address, and every row of the table for it.
extern seam<std::function<netprobe::Neighbor(const std::string& ip)>> seamNeighbor;
extern seam<std::function<netprobe::NeighborTable(const std::string& ip)>> seamNeighborTable;
// This PC's LAN address as dotted text ("" without one); the link probe has a hook of its own.
extern seam<std::function<std::string()>> seamOwnIp;
extern seam<std::function<std::string()>> seamLinkOwnIp;
// The LAN's gateway as text, "" without a LAN or a gateway.
extern seam<std::function<std::string()>> seamGateway;
// This PC's link for its own address, through one probe made on first use.
extern seam<std::function<netprobe::Link(const std::string& ownIp)>> seamLinkRead;
// The report loop's link probe for one party: a reader of this PC's link by its party address.
extern seam<std::function<std::function<netprobe::Link(const std::string& key)>()>> seamNetProbe;
// A door knock (a verdict of discovery's knocks), and the knocks at once that settle whether
// the host or this PC's own link is there.
extern seam<std::function<int(const std::string& ip, int port, int waitMs)>> seamKnock;
extern seam<std::function<discovery::KnockVerdicts(
    const std::string& own, const std::string& host, int hostPort,
    const std::vector<std::string>& others, int port, const std::string& gateway, int waitMs)>>
    seamKnockAll;
// The address is on one of this PC's networks.
extern seam<std::function<bool(const std::string& ip)>> seamOnSubnet;
// The member client's last dial failed for lack of a route.
extern seam<std::function<bool(const std::shared_ptr<party::Client>& c)>> seamNoRoute;
// Starts a scan that reports each party it finds; gives back the function that stops it.
extern seam<std::function<std::function<void()>(
    std::function<void(const std::string& name, const std::string& ip, int port)> found)>>
    seamMoveScan;
// The LAN address of a named interface that is up (for an empty name, of LocalNet's own
// address), by the move's LAN-address test; "" when there is none.
extern seam<std::function<std::string(const std::string& iface)>> seamIfaceAddr;
// A listener for a call-back line: TCP over IPv4 on every address, any free port.
extern seam<std::function<base::Result<TcpListener>()>> seamCallBackListen;
// A call-back line of the join of that generation was taken, or joined; nothing by default.
extern seam<std::function<void(int64_t generation)>> seamCallBackTaken;
extern seam<std::function<void(int64_t generation)>> seamCallBackJoined;
// The name of the first network interface that holds the IPv4 address (an IPv4-mapped IPv6
// address counts as IPv4); empty when the text is no IPv4 address or no interface holds it.
extern seam<std::function<std::string(const std::string& ip)>> seamIfaceOf;
// Called just before the move on a new network dials a candidate; nothing by default.
extern seam<std::function<void()>> seamMoveHook;
// Called by the welcome watch between ending a silent line and handing that line to the ladder;
// nothing by default.
extern seam<std::function<void()>> seamSilentLineHook;
// The address this PC shares its music files on; empty by default (the file server sets none).
extern seam<std::function<std::string()>> shareAddrSeam;
// The MIDI system the console's inputs are listed and opened through: this PC's own.
extern seam<std::shared_ptr<midi::midiSystem>> midiSysSeam;

// ---- the waits, in milliseconds ----

// A join gives up when it is older; an advertised port is followed only before it, and the
// call-back listener closes at that age of the join.
inline std::atomic<int64_t> joinGiveUpMs{120000};
// The period of the join's neighbour-table watch during a dial.
inline std::atomic<int64_t> joinNeighborEveryMs{400};
// How long a host that answered a dial may take to welcome this PC before it knocks again.
inline std::atomic<int64_t> welcomeWaitMs{8000};
// The pause between closing the line and dialling the host again.
inline std::atomic<int64_t> knockAgainMs{1500};
// The wait after the host's refusal before knocking again, and after a failed line of the move.
inline std::atomic<int64_t> refusalWaitMs{3500};
// The period of the first screen's door knocks.
inline std::atomic<int64_t> doorEveryMs{3000};
// The scan for the party on a new network: at least this long, longer while candidates are
// still being tried, and 30 s at most.
inline std::atomic<int64_t> moveScanMs{8000};

// −6 dB, 10^(−0.3): what the karaoke voice's mixing takes a voice down by.
inline constexpr double gainMinus6dB = 0.5011872336272722;

// The defaults behind the hooks above.
base::Result<TcpListener> listenAnyIPv4();
std::string interfaceOf(const std::string& ip);
// An address as its IPv4 text when it is a usable LAN address (IPv4 or IPv4-mapped, not
// loopback, not link-local, strictly private), else "".
std::string moveLanAddr(const std::string& ip);
std::string interfaceLanAddr(const std::string& iface);

}  // namespace palimbrosa::app

/*
 * Provides the real network and system operations that stand behind the replaceable hooks, and
 * gives each hook defined here its default. The socket and interface functions come first, then
 * small adapters that fit discovery's watch and scanner to the callbacks the hooks use, then the
 * hook objects themselves. Most defaults forward straight to the discovery, netprobe or party
 * code; the lambdas add null checks, text conversion or shared ownership. Addresses travel as
 * text, and an empty string means that none was found.
 */
#include "app/core/seams.h"

#include "party/client.h"
#include "party/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "discovery/scanner.h"
#include "midi/midi.h"
#include "wire/guard.h"

namespace palimbrosa::app {

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  // Without this test a self-assignment would close the very socket it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor a second time.
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<TcpListener> listenAnyIPv4() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(std::string("call-back listener: socket: ") + std::strerror(errno));
  // From here l owns the descriptor, so each failure return below closes it. The error text is
  // built before that close runs, so the close cannot change the errno being reported.
  TcpListener l(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return base::Fail(std::string("call-back listener on 0.0.0.0: ") + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return base::Fail(std::string("call-back listener: getsockname: ") + std::strerror(errno));
  }
  // release empties l first, leaving the returned object as the socket's one owner, now with the
  // real port in host byte order.
  return TcpListener(l.release(), ntohs(a.sin_port));
}

std::string interfaceOf(const std::string& ip) {
  in_addr want{};
  if (inet_pton(AF_INET, ip.c_str(), &want) != 1) {
    in6_addr six{};
    if (inet_pton(AF_INET6, ip.c_str(), &six) != 1 || !IN6_IS_ADDR_V4MAPPED(&six)) return "";
    std::memcpy(&want.s_addr, &six.s6_addr[12], 4);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string name;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs can list an interface without an address, so the pointer is tested before its
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == want.s_addr) {
      // Copied into a string because the name belongs to the list freed below.
      name = i->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  return name;
}

std::string moveLanAddr(const std::string& ip) {
  uint8_t a[4];
  if (!netprobe::detail::parseV4(ip, a)) return "";
  if (a[0] == 127 || (a[0] == 169 && a[1] == 254)) return "";
  const std::string text = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                           std::to_string(a[2]) + "." + std::to_string(a[3]);
  return wire::PrivateIp(text) ? text : "";
}

std::string interfaceLanAddr(const std::string& iface) {
  if (iface.empty()) {
    std::optional<discovery::Net> net = discovery::LocalNet();
    return net ? moveLanAddr(discovery::IPText(net->OwnIP)) : "";
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || iface != i->ifa_name) continue;
    if (!(i->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
              sizeof text);
    found = moveLanAddr(text);
  }
  freeifaddrs(list);
  return found;
}

namespace {

// Forwards each call to a shared MdnsWatch without testing it, so it must be built on a watch that
// exists; seamWatchMdns sees to that.
class mdnsEar final : public joinEar {
 public:
  explicit mdnsEar(std::shared_ptr<discovery::MdnsWatch> w) : w_(std::move(w)) {}
  void Ask() override { w_->Ask(); }
  bool CallsBack() const override { return w_->CallsBack(); }
  void Stop() override { w_->Stop(); }

 private:
  std::shared_ptr<discovery::MdnsWatch> w_;
};

// A scanner's finds handed to one callback; quiet scans and roads are not asked for.
class foundTo final : public discovery::FoundListener {
 public:
  // The callback must not be empty, as OnFound calls it untested and an empty std::function
  // throws.
  explicit foundTo(std::function<void(const std::string&, const std::string&, int)> f)
      : f_(std::move(f)) {}
  void OnFound(const std::string& name, const std::string& ip, int port) override {
    f_(name, ip, port);
  }
  void OnScanQuiet() override {}

 private:
  std::function<void(const std::string&, const std::string&, int)> f_;
};

// Asks LocalNet afresh at each call and keeps nothing here.
std::string ownIpOfLocalNet() {
  std::optional<discovery::Net> net = discovery::LocalNet();
  return net ? discovery::IPText(net->OwnIP) : "";
}

// The link probe behind seamLinkRead, made on its first use and shared by every later read.
lazy<netprobe::Probe> sharedProbe{[]() -> lazy<netprobe::Probe>::Made { return netprobe::New(); }};

}  // namespace

seam<int> seamDiscoveryPort{42902};
seam<int> seamPartyPort{42901};
seam<std::function<base::Result<TcpListener>()>> seamCallBackListen{listenAnyIPv4};
// The default does nothing but is still a real function, because calling an empty std::function
// would throw. The same holds for the other do-nothing hooks here.
seam<std::function<void(int64_t)>> seamCallBackTaken{[](int64_t) {}};
seam<std::function<void(int64_t)>> seamCallBackJoined{[](int64_t) {}};
seam<std::function<std::string(const std::string&)>> seamIfaceOf{interfaceOf};
seam<std::function<void()>> seamMoveHook{[] {}};
seam<std::function<std::optional<discovery::HelloCall>(const std::string&, int)>> seamSayHello{
    discovery::SayHello};
seam<std::function<std::optional<discovery::HelloAnswer>(const std::string&, int, int64_t)>>
    seamHello{discovery::Hello};
seam<std::function<bool(const discovery::DialMe&, const std::optional<discovery::Net>&, int)>>
    seamSendDialMe{discovery::SendDialMe};
seam<std::function<std::pair<int, std::string>(const std::shared_ptr<party::Host>&,
                                               const std::string&, int, const std::string&, int,
                                               const std::string&)>>
    seamDialBack{[](const std::shared_ptr<party::Host>& h, const std::string& id, int n,
                    const std::string& fromIp, int port, const std::string& toHost) {
      // Without a host the request is answered here with code 4 and a reason, and DialBackFrom is
      // not called.
      if (!h) return std::pair<int, std::string>(4, "this PC hosts no party");
      return h->DialBackFrom(id, n, fromIp, port, toHost);
    }};
seam<std::function<std::shared_ptr<joinEar>(const std::string&,
                                            std::function<void(const std::string&, int)>)>>
    seamWatchMdns{
        [](const std::string& ip,
           std::function<void(const std::string&, int)> seen) -> std::shared_ptr<joinEar> {
          std::shared_ptr<discovery::MdnsWatch> w = discovery::WatchMdns(ip, std::move(seen));
          // A watch that did not start is passed on as null, so callers have to test the result
          // before using it.
          if (!w) return nullptr;
          return std::make_shared<mdnsEar>(std::move(w));
        }};
seam<std::function<netprobe::Neighbor(const std::string&)>> seamNeighbor{netprobe::NeighborOf};
seam<std::function<netprobe::NeighborTable(const std::string&)>> seamNeighborTable{
    netprobe::NeighborTableOf};
seam<std::function<std::string()>> seamOwnIp{ownIpOfLocalNet};
seam<std::function<std::string()>> seamLinkOwnIp{ownIpOfLocalNet};
seam<std::function<std::string()>> seamGateway{[] {
  std::optional<discovery::Net> net = discovery::LocalNet();
  return net ? discovery::IPText(net->Gateway) : std::string();
}};
// Each call makes a new probe, unlike seamLinkRead, which shares one. The returned reader holds
// the probe, so it lives as long as the reader or a copy of it.
seam<std::function<std::function<netprobe::Link(const std::string&)>()>> seamNetProbe{[] {
  std::shared_ptr<netprobe::Probe> p = netprobe::New();
  return std::function<netprobe::Link(const std::string&)>(
      [p](const std::string& key) { return p->Read(key); });
}};
seam<std::function<netprobe::Link(const std::string&)>> seamLinkRead{[](const std::string& ip) {
  lazy<netprobe::Probe>::Made p = sharedProbe.get();
  // If the shared probe could not be made, the answer is an empty Link. lazy keeps that first
  // failure, so later reads get the same answer without another try.
  return p ? (*p)->Read(ip) : netprobe::Link{};
}};
seam<std::function<int(const std::string&, int, int)>> seamKnock{discovery::Knock};
seam<std::function<discovery::KnockVerdicts(const std::string&, const std::string&, int,
                                            const std::vector<std::string>&, int,
                                            const std::string&, int)>>
    seamKnockAll{discovery::KnockAll};
seam<std::function<bool(const std::string&)>> seamOnSubnet{
    [](const std::string& ip) { return discovery::OnSubnetOf(ip); }};
// A null client counts as having no routing failure.
seam<std::function<bool(const std::shared_ptr<party::Client>&)>> seamNoRoute{
    [](const std::shared_ptr<party::Client>& c) { return c && c->NoRoute(); }};
seam<std::function<std::function<void()>(
    std::function<void(const std::string&, const std::string&, int)>)>>
    seamMoveScan{[](std::function<void(const std::string&, const std::string&, int)> found) {
      // Held as the interface: the stop's closure belongs to a seam other files share, so it
      // carries no type private to this file.
      std::shared_ptr<discovery::FoundListener> listener =
          std::make_shared<foundTo>(std::move(found));
      // The scanner receives a bare pointer and so does not own the listener. Copies of the
      // returned stop function all refer to this same scanner.
      auto scanner = std::make_shared<discovery::Scanner>(listener.get());
      scanner->Start();
      // The stop keeps the listener alive until the scanner has let go of it.
      return std::function<void()>([scanner, listener] { scanner->Stop(); });
    }};
// Filters through moveLanAddr, whereas seamOwnIp gives LocalNet's address as it is; the two can
// differ, for instance on a link-local address.
seam<std::function<std::string(const std::string&)>> seamIfaceAddr{interfaceLanAddr};
seam<std::function<std::string()>> shareAddrSeam{[] { return std::string(); }};
// midiOS is called while the program's globals are being built, not on first use. Readers get a
// shared pointer, so a system they hold outlives its replacement in the hook.
seam<std::shared_ptr<midi::midiSystem>> midiSysSeam{midi::midiOS()};

}  // namespace palimbrosa::app

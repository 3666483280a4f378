/*
 * Makes this computer findable on the local network and keeps a book of the idle apps that report
 * to it. One detached thread answers probes and takes notes and call-back requests on the
 * discovery socket, and another answers mDNS questions. The threads share a State through shared
 * pointers, so they may outlive the Advertiser, and each run has its own stop event. Stop ends the
 * run, waits for a running call-back handler and sends mDNS goodbyes. SayHello and Answer are the
 * asking side: a probe with a nonce, then a wait for the reply that carries it.
 */
#include "discovery/advertiser.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "discovery/mdns.h"
#include "discovery/ratewindow.h"
#include "jrt/text.h"
#include "mono/mono.h"

namespace palimbrosa::discovery {

namespace {

constexpr uint32_t kAnswerTtl = 20;
constexpr int kPerWindow = 30;
// Serves both as the age at which a note stops counting and as the gap that ends a run of notes.
constexpr int64_t kIdleFreshMs = 15000;
constexpr size_t kIdleBook = 32;
constexpr size_t kIdleFirstIPs = 64;
constexpr int kInvites = 3;
constexpr int64_t kInviteGapMs = 350;
constexpr int64_t kReadWaitMs = 2000;
constexpr int64_t kGoodbyeGapMs = 150;
constexpr size_t kDiscoveryBuffer = 512;
constexpr size_t kMdnsBuffer = 9000;

const UdpAddr kMdnsGroupAddr{{224, 0, 0, 251}, kMdnsPort};

// Reads "address:port". The port must be digits to the very end, so "80x" and an empty port are
// refused; 0 is accepted, which lets the system choose one.
std::optional<UdpAddr> parseBind(std::string_view bind) {
  const size_t colon = bind.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = ParseIPv4(bind.substr(0, colon));
  int port = -1;
  const std::string_view p = bind.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (!ip || ec != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535)
    return std::nullopt;
  return UdpAddr{*ip, port};
}

}  // namespace

// An idle app's presence note and when it came. Outside the anonymous namespace: the
// advertiser's State, a member of a class other files see, holds a book of them.
struct idleEntry {
  Idle idle;
  int64_t at = 0;
};

// What the threads and the Advertiser share. mu guards the fields from name to dialMe, idleMu the
// book and its runs, rateMu the windows. The code never holds two of these three at once, so there
// is no lock order to keep.
struct Advertiser::State {
  explicit State(std::string n, int p, AdvertiserHooks h)
      : hooks(std::move(h)), name(std::move(n)), port(p) {}

  const AdvertiserHooks hooks;

  mutable std::mutex mu;
  std::string name;
  int port = 0;
  std::shared_ptr<UdpSocket> udp;
  std::shared_ptr<UdpSocket> mdns;
  // Replaced at each start. A thread left from an earlier run keeps the event it was given, which
  // stays set, and cannot be revived by the new run.
  std::shared_ptr<StopEvent> stop = std::make_shared<StopEvent>();
  std::shared_ptr<StopEvent> goodbyeDone;  // set once the last Stop's goodbyes went
  std::string host = "palimbrosa-pc.local";
  std::optional<Net> net;
  std::string dialMeHost;
  DialMeHandler dialMe;

  std::atomic<bool> running{false};
  // Swapped whole at start, so isLan can read it without taking mu.
  std::atomic<std::shared_ptr<const hostSet>> notHost{std::make_shared<const hostSet>()};

  mutable std::mutex idleMu;
  std::vector<idleEntry> idle;
  std::map<std::string, std::pair<int64_t, int64_t>> idleFirst;  // IP → (run began, last note)

  std::mutex rateMu;
  rateWindow<2> udpRate{kPerWindow};  // [0] probes, [1] everything else
  rateWindow<1> mdnsRate{kPerWindow};  // [0] every question read

  // Held shared while a call-back handler runs; Stop takes it alone, so that no handler runs
  // after Stop returns and the handler's owner may go.
  std::shared_mutex handlerGate;

  int64_t clock() const { return hooks.clock ? hooks.clock() : mono::NowMs(); }
  bool isOwn(std::string_view ip) const { return hooks.own ? hooks.own(ip) : ownIPv4(ip); }
  bool isLan(const std::string& ip) const {
    if (notHost.load()->count(ip)) return false;
    return lanIp(ip, hooks.loopbackLan);
  }

  // The caller holds mu. A ttl of 0 makes the answer a goodbye, which tells mDNS listeners to drop
  // the service; cb=1 appears only while a call-back handler is set.
  std::string answerBytesLocked(uint32_t ttl) const {
    std::vector<std::string> txt = {"app=palimbrosa", "ver=" + std::to_string(kProtocolVersion)};
    if (dialMe) txt.push_back("cb=1");
    const std::string instance = dnsEscapeInstance(name) + "." + std::string(kServiceType);
    return serviceAnswer(0, instance, kServiceType, host, port, ttl, net ? net->OwnIP : IPBytes{},
                         txt);
  }

  void noteIdle(const Presence& p, const std::string& ip, int fromPort) {
    if (ip.empty() || !isLan(ip) || fromPort < 1) return;
    std::lock_guard lock(idleMu);
    const int64_t now = clock();
    auto same = std::find_if(idle.begin(), idle.end(), [&](const idleEntry& e) {
      return e.idle.IP == ip && e.idle.Port == fromPort;
    });
    // Removing the old note and appending the new one keeps the book in order of arrival, so the
    // front is the oldest and a search from the back meets the newest first.
    if (same != idle.end()) idle.erase(same);
    idle.push_back({Idle{p.Name, p.Model, ip, fromPort, p.Nonce}, now});
    auto [it, fresh] = idleFirst.try_emplace(ip, now, now);
    if (!fresh) {
      // Notes at 0, 10000 and 20000 ms form one run that began at 0. If the next comes at 40000,
      // the gap exceeds 15000 and a new run begins there.
      if (now - it->second.second <= kIdleFreshMs) {
        it->second.second = now;
      } else {
        it->second = {now, now};
      }
    }
    while (idle.size() > kIdleBook)
      idle.erase(idle.begin());
    // Bounds the map however many addresses send notes. Ended runs go first; if that is not enough
    // all go, and IdlePhones falls back on the time of the note itself.
    if (idleFirst.size() > kIdleFirstIPs) {
      std::erase_if(idleFirst, [&](const auto& kv) { return now - kv.second.second > kIdleFreshMs; });
      if (idleFirst.size() > kIdleFirstIPs) idleFirst.clear();
    }
  }

  // The newest fresh note of the IP: its port and nonce.
  std::optional<std::pair<int, std::string>> idleNow(const std::string& ip) const {
    std::lock_guard lock(idleMu);
    const int64_t now = clock();
    for (auto e = idle.rbegin(); e != idle.rend(); ++e)
      if (e->idle.IP == ip && now - e->at <= kIdleFreshMs)
        return std::make_pair(e->idle.Port, e->idle.Nonce);
    return std::nullopt;
  }

  void onDialMe(std::string_view bytes, const UdpAddr& from) {
    std::optional<DialMe> d = ParseDialMe(bytes);
    if (!d) return;
    std::string want;
    DialMeHandler handler;
    int own = 0;
    {
      std::lock_guard lock(mu);
      want = dialMeHost;
      handler = dialMe;
      own = port;
    }
    if (!handler) return;
    // A request that names no host is accepted; one that names a host must match the id given to
    // SetDialMe.
    if (!d->Host.empty() && d->Host != want) return;
    std::optional<HostPort> to = SplitDialMeTo(d->To);
    // The address to dial must be one of this computer's own, with the advertised port.
    if (!to || to->Port != own || !isOwn(to->Host)) return;
    const std::string ip = IPText(from.IP);
    if (!isLan(ip)) return;
    // Stop clears running before it takes the gate alone. So either this check sees false, or Stop
    // waits until the handler is done. For the same reason a handler must not call Stop itself.
    std::shared_lock gate(handlerGate);
    if (!running.load()) return;
    handler(*d, ip);
  }

  // Sorts a datagram into probe, call-back request or presence note. Probes have their own rate
  // slot, so a flood of other datagrams cannot use up their share. The reply goes out after the
  // locks are released.
  void onDatagram(std::string_view bytes, const UdpAddr& from,
                  const std::function<void(std::string_view)>& reply) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(kMaxTextDatagram)) return;
    const int64_t now = clock();
    const std::string text = jrt::DecodeUTF8(bytes);
    if (std::optional<std::string> nonce = ParseProbe(text)) {
      {
        std::lock_guard lock(rateMu);
        if (!udpRate.take(0, now)) return;
      }
      std::string answer;
      {
        std::lock_guard lock(mu);
        answer = BuildReply(name, port, *nonce);
      }
      reply(answer);
      return;
    }
    {
      std::lock_guard lock(rateMu);
      if (!udpRate.take(1, now)) return;
    }
    if (bytes[0] == '{') {
      onDialMe(bytes, from);
      return;
    }
    if (std::optional<Presence> p = ParsePresence(text)) noteIdle(*p, IPText(from.IP), from.Port);
  }

  void respondLoop(udpConn& conn, const std::shared_ptr<StopEvent>& stopped) {
    readLoop(conn, *stopped, kReadWaitMs, kDiscoveryBuffer,
             [&](std::string_view bytes, const UdpAddr& from) {
               onDatagram(bytes, from,
                          [&](std::string_view answer) { conn.WriteToUDP(answer, from); });
             });
  }

  std::optional<std::pair<std::string, UdpAddr>> onMdns(std::string_view msg, const UdpAddr& from,
                                                        const std::optional<Net>& view) {
    // It only answers questions: a response is dropped on its header's QR bit, before it can
    // cost a decode or use up the window that questions need.
    if (headerSaysResponse(msg)) return std::nullopt;
    {
      std::lock_guard lock(rateMu);
      if (!mdnsRate.take(0, clock())) return std::nullopt;
    }
    base::Result<dnsMessage> m = decodeMessage(msg);
    if (!m || m->Response) return std::nullopt;
    // One matching question is enough, and a message with several still gets a single answer.
    auto q = std::find_if(m->Questions.begin(), m->Questions.end(), [](const dnsQuestion& q) {
      return (q.Type == kTypePTR || q.Type == kTypeANY) && TypeMatches(q.Name, kServiceMatch);
    });
    if (q == m->Questions.end()) return std::nullopt;
    std::string answer;
    {
      std::lock_guard lock(mu);
      // Stop sets the event under the same lock, so no answer with a normal lifetime is built
      // after the goodbye.
      if (stop->IsSet()) return std::nullopt;
      answer = answerBytesLocked(kAnswerTtl);
    }
    // The top bit of the class asks for a unicast reply, and a source port other than the mDNS one
    // marks a simple resolver that does not listen to the group. Such a sender is answered
    // directly only when it is inside the local subnet; otherwise the group gets the answer.
    const bool unicastWanted = (q->Class & kClassTopBit) || from.Port != kMdnsPort;
    if (unicastWanted && view && view->Contains(Bytes(from.IP))) return std::make_pair(answer, from);
    return std::make_pair(answer, kMdnsGroupAddr);
  }

  void mdnsLoop(const std::shared_ptr<UdpSocket>& sock, const std::shared_ptr<StopEvent>& stopped) {
    const std::optional<Net> view = LocalNet();
    readLoop(*sock, *stopped, kReadWaitMs, kMdnsBuffer,
             [&](std::string_view msg, const UdpAddr& from) {
               if (auto answer = onMdns(msg, from, view))
                 sock->WriteToUDP(answer->first, answer->second);
             });
  }

  // Sends while holding mu, which Stop needs before it can say goodbye, so an announcement cannot
  // follow the goodbye. Comparing the sockets turns away a thread from an earlier run.
  void announceIfRunning(const std::shared_ptr<UdpSocket>& sock) {
    std::lock_guard lock(mu);
    if (stop->IsSet() || sock != mdns) return;
    sock->WriteToUDP(answerBytesLocked(kAnswerTtl), kMdnsGroupAddr);
  }
};

// Keeps the first label in lower case: "Office-PC.example" becomes "office-pc.local". An empty
// label gets a fixed name.
std::string mdnsHostName(std::string_view system) {
  std::string label(system.substr(0, system.find('.')));
  // tolower is undefined for negative values, hence the unsigned char.
  std::transform(label.begin(), label.end(), label.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (label.empty()) label = "palimbrosa-pc";
  return label + ".local";
}

Advertiser::Advertiser(std::string name, int port, AdvertiserHooks hooks)
    : s_(std::make_shared<State>(std::move(name), port, std::move(hooks))) {}

Advertiser::~Advertiser() {
  Stop();
}

std::pair<bool, bool> Advertiser::Start() {
  return start("0.0.0.0:" + std::to_string(kDiscoveryPort), true);
}

// Returns whether the discovery and the mDNS socket are open. Either may fail without stopping the
// other, and the Advertiser counts as running even when both did. A call while running opens
// nothing and reports the present state.
std::pair<bool, bool> Advertiser::start(std::string_view bind, bool withMdns) {
  std::shared_ptr<State> s = s_;
  std::lock_guard lock(s->mu);
  if (s->running.load()) return {s->udp != nullptr, s->mdns != nullptr};
  s->running.store(true);
  auto stopped = std::make_shared<StopEvent>();
  s->stop = stopped;
  s->net = LocalNet();
  s->notHost.store(std::make_shared<const hostSet>(localNotHosts()));
  s->host = mdnsHostName(systemHostName());

  if (std::optional<UdpAddr> at = parseBind(bind)) {
    if (auto udp = UdpSocket::Open(IPText(at->IP), at->Port, true)) {
      s->udp = *udp;
      // The thread's own copies of s and sock keep both alive until its loop ends.
      std::thread([s, sock = *udp, stopped] { s->respondLoop(*sock, stopped); }).detach();
    }
  }
  if (withMdns && s->net) {
    if (auto m = openMdns(s->net->Iface)) {
      s->mdns = *m;
      std::thread([s, sock = *m, stopped] { s->mdnsLoop(sock, stopped); }).detach();
      std::thread([s, sock = *m, stopped] {
        // The waits add up, so the announcements go out about 250, 750 and 1500 ms after the
        // start.
        for (int64_t wait : {250, 500, 750}) {
          if (stopped->Wait(wait)) return;
          s->announceIfRunning(sock);
        }
      }).detach();
    }
  }
  return {s->udp != nullptr, s->mdns != nullptr};
}

// The state is taken apart under mu, which is then released before waiting for the handler, since
// that handler may need mu. A second call finds running false and returns at once. The reading
// threads are told to end but not joined.
void Advertiser::Stop() {
  std::shared_ptr<UdpSocket> udp, mdns;
  std::shared_ptr<StopEvent> done;
  std::string goodbye;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->running.exchange(false)) return;
    s_->stop->Set();
    udp = std::exchange(s_->udp, nullptr);
    mdns = std::exchange(s_->mdns, nullptr);
    // Built while mu is held, from the same name, host and port that were advertised.
    if (mdns) goodbye = s_->answerBytesLocked(0);
    s_->goodbyeDone = std::make_shared<StopEvent>();
    done = s_->goodbyeDone;
  }
  // A handler already under way finishes before the owner is told the Advertiser stopped.
  { std::unique_lock gate(s_->handlerGate); }
  if (mdns) {
    mdns->WriteToUDP(goodbye, kMdnsGroupAddr);
    // Repeats the goodbye in case the first datagram was lost. The mDNS socket therefore stays
    // open a little longer than the discovery socket, and the thread spares the caller the delay.
    std::thread([mdns, goodbye, done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(kGoodbyeGapMs));
      mdns->WriteToUDP(goodbye, kMdnsGroupAddr);
      mdns->Close();
      done->Set();
    }).detach();
  } else {
    done->Set();
  }
  if (udp) udp->Close();
}

// Lets a process put off its exit until the second goodbye is out, as a detached thread would end
// with it. True at once when nothing was ever stopped. The event is copied first so that mu is not
// held during the wait.
bool Advertiser::WaitGoodbye(int64_t ms) const {
  std::shared_ptr<StopEvent> done;
  {
    std::lock_guard lock(s_->mu);
    done = s_->goodbyeDone;
  }
  return !done || done->Wait(ms);
}

// Host id and handler are set or cleared together, so a set handler always has an id to compare
// with. A request already being handled may still use the earlier handler; Stop is what waits for
// it.
void Advertiser::SetDialMe(std::string hostId, DialMeHandler handler) {
  std::lock_guard lock(s_->mu);
  if (hostId.empty() || !handler) {
    s_->dialMeHost.clear();
    s_->dialMe = nullptr;
    return;
  }
  s_->dialMeHost = std::move(hostId);
  s_->dialMe = std::move(handler);
}

// One row for each address with a fresh note, ordered by when its run of notes began. Repeated
// notes therefore do not shuffle the list.
std::vector<Idle> Advertiser::IdlePhones() const {
  struct row {
    Idle idle;
    int64_t first = 0;
  };
  std::vector<row> rows;
  {
    std::lock_guard lock(s_->idleMu);
    const int64_t now = s_->clock();
    std::map<std::string, size_t> at;
    for (const idleEntry& e : s_->idle) {
      if (now - e.at > kIdleFreshMs) continue;
      auto [it, fresh] = at.try_emplace(e.idle.IP, rows.size());
      if (!fresh) {
        // The book runs from oldest to newest, so a later note from the same address, perhaps with
        // another port, replaces the row's contents but not its place.
        rows[it->second].idle = e.idle;
        continue;
      }
      auto first = s_->idleFirst.find(e.idle.IP);
      rows.push_back({e.idle, first != s_->idleFirst.end() ? first->second.first : e.at});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
    if (a.first != b.first) return a.first < b.first;
    // Addresses whose runs began in the same millisecond are ordered by their text, so the result
    // does not depend on the book's order.
    return jrt::Compare(a.idle.IP, b.idle.IP) < 0;
  });
  std::vector<Idle> out;
  for (row& r : rows)
    out.push_back(std::move(r.idle));
  return out;
}

// True means that sending has begun, not that anything arrived. Up to three invites go out, about
// 350 ms apart, from a thread that owns copies of all it needs.
bool Advertiser::Invite(const std::string& ip, int port, const std::string& nonce,
                        const std::string& partyName, int partyPort, const std::string& hostName) {
  std::shared_ptr<State> s = s_;
  std::shared_ptr<UdpSocket> udp;
  std::shared_ptr<StopEvent> stopped;
  {
    std::lock_guard lock(s->mu);
    if (!s->running.load() || !s->udp) return false;
    udp = s->udp;
    stopped = s->stop;
  }
  std::optional<IPv4> to = ParseIPv4(ip);
  if (!s->isLan(ip) || port < 1 || port > 65535 || !to) return false;
  std::thread([s, udp, stopped, to = *to, ip, port, nonce, partyName, partyPort, hostName] {
    for (int i = 0; i < kInvites; i++) {
      if (stopped->IsSet()) return;
      int sendPort = port;
      std::string sendNonce = nonce;
      // The app may have sent a newer note since the last try, so each invite uses its latest port
      // and nonce, and the caller's values only when no fresh note exists.
      if (auto now = s->idleNow(ip)) std::tie(sendPort, sendNonce) = *now;
      udp->WriteToUDP(BuildInvite(partyName, partyPort, hostName, sendNonce), {to, sendPort});
      if (i + 1 == kInvites || stopped->Wait(kInviteGapMs)) return;
    }
  }).detach();
  return true;
}

bool Advertiser::Running() const {
  return s_->running.load();
}

// The port in use, which matters when the bind asked for port 0; 0 while no discovery socket is
// open.
int Advertiser::DiscoveryPort() const {
  std::lock_guard lock(s_->mu);
  return s_->udp ? s_->udp->LocalPort() : 0;
}

std::string Advertiser::HostName() const {
  std::lock_guard lock(s_->mu);
  return s_->host;
}

void Advertiser::onDatagram(std::string_view bytes, const UdpAddr& from,
                            const std::function<void(std::string_view)>& reply) {
  s_->onDatagram(bytes, from, reply);
}

void Advertiser::respondLoop(udpConn& conn) {
  std::shared_ptr<StopEvent> stopped;
  {
    std::lock_guard lock(s_->mu);
    stopped = s_->stop;
  }
  s_->respondLoop(conn, stopped);
}

std::optional<std::pair<std::string, UdpAddr>> Advertiser::onMdns(std::string_view msg,
                                                                  const UdpAddr& from,
                                                                  const std::optional<Net>& view) {
  return s_->onMdns(msg, from, view);
}

std::string Advertiser::answerBytes(uint32_t ttl) const {
  std::lock_guard lock(s_->mu);
  return s_->answerBytesLocked(ttl);
}

// Sends the probe from a socket of its own and returns without waiting, so a caller can probe
// several addresses before collecting answers.
std::optional<HelloCall> SayHello(const std::string& ip, int port) {
  std::optional<IPv4> dst = ParseIPv4(ip);
  if (!dst || port < 1 || port > 65535) return std::nullopt;
  auto sock = UdpSocket::Open("0.0.0.0", 0, false);
  if (!sock) return std::nullopt;
  HelloCall call;
  call.c = *sock;
  call.dst = *dst;
  call.nonce = newNonce();
  // Taken before the write, so the round trip includes the send.
  call.sent = mono::NowMs();
  if (!call.c->WriteToUDP("BROX1|Q|" + call.nonce, {*dst, port})) {
    call.c->Close();
    return std::nullopt;
  }
  return call;
}

// Works once: the socket is moved out here and closed at the end, and a second call returns
// nothing.
std::optional<HelloAnswer> HelloCall::Answer(int64_t waitMs) {
  std::shared_ptr<UdpSocket> sock = std::exchange(c, nullptr);
  if (!sock) return std::nullopt;
  // A fixed end time, so stray datagrams and read errors cannot prolong the wait.
  const int64_t deadline = mono::NowMs() + waitMs;
  std::vector<char> buf(kDiscoveryBuffer);
  errorPacer pacer;
  std::optional<HelloAnswer> out;
  while (waitMs > 0 && mono::NowMs() < deadline) {
    sock->SetReadDeadline(deadline);
    const ReadResult r = sock->ReadFromUDP(buf.data(), buf.size());
    if (r.Status == ReadStatus::Timeout || r.Status == ReadStatus::Closed) break;
    if (r.Status == ReadStatus::Error) {
      pacer.failed();
      continue;
    }
    pacer.ok();
    // Datagrams from other addresses, and replies whose nonce does not fit, are passed over and
    // the wait goes on.
    if (r.From.IP != dst || r.N < 1 || r.N > static_cast<size_t>(kMaxTextDatagram)) continue;
    auto reply = ParseReply(jrt::DecodeUTF8(std::string_view(buf.data(), r.N)), nonce);
    if (!reply) continue;
    const int64_t now = mono::NowMs();
    // The round trip ends when the reply is read, so time spent between SayHello and this call
    // counts towards it.
    out = HelloAnswer{reportName(reply->Name), reply->Port, now, now - sent};
    break;
  }
  sock->Close();
  return out;
}

std::optional<HelloAnswer> Hello(const std::string& ip, int port, int64_t waitMs) {
  std::optional<HelloCall> call = SayHello(ip, port);
  if (!call) return std::nullopt;
  return call->Answer(waitMs);
}

}  // namespace palimbrosa::discovery

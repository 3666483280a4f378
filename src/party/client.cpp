#include "party/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/threads.h"
#include "party/dial.h"
#include "party/host.h"  // kWireVersion, the protocol both ends speak
#include "party/noroute.h"
#include "party/timing_lines.h"
#include "wire/codec.h"
#include "wire/guard.h"
#include "wire/member.h"

namespace palimbrosa::party {
namespace {

// The client whose listener call the current thread is making, if any.
thread_local const Client* tlsCallingOut = nullptr;

// The connection's own IPv4 address when it is one a peer could reach: not loopback and not
// unspecified; "" otherwise.
std::string reachableIpv4(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  in_addr v4{};
  if (addr.ss_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in&>(addr).sin_addr;
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&in6)) return "";
    std::copy_n(&in6.s6_addr[12], 4, reinterpret_cast<unsigned char*>(&v4.s_addr));
  } else {
    return "";
  }
  const uint32_t host = ntohl(v4.s_addr);
  if (host == 0 || (host >> 24) == 127) return "";
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
}

}  // namespace

// Holds a listener call open against Close; false when the client is stopped.
class Client::Callout {
 public:
  explicit Callout(Client& c) : c_(c) {
    std::lock_guard lock(c_.calloutMu_);
    ok_ = !c_.stopped_.load();
    if (!ok_) return;
    ++c_.callouts_;
    outer_ = tlsCallingOut;
    tlsCallingOut = &c_;
  }
  ~Callout() {
    if (!ok_) return;
    tlsCallingOut = outer_;
    std::lock_guard lock(c_.calloutMu_);
    if (--c_.callouts_ == 0) c_.calloutDone_.notify_all();
  }
  Callout(const Callout&) = delete;
  Callout& operator=(const Callout&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  Client& c_;
  bool ok_ = false;
  const Client* outer_ = nullptr;
};

std::shared_ptr<Client> Client::NewClient(ClientOptions options) {
  return std::make_shared<Client>(Key{}, std::move(options));
}

Client::Client(Key, ClientOptions options)
    : o_(std::move(options)), listener_(o_.listener), wakeFd_(eventfd(0, EFD_CLOEXEC)) {}

Client::~Client() {
  stopped_.store(true);
  if (std::shared_ptr<LineConn> line = conn_.load()) line->Close();
  // The tasks hold the client while they run, so this runs after their work, perhaps on one of
  // them; a thread cannot join itself.
  base::JoinUnlessSelf(task_);
  base::JoinUnlessSelf(pinger_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Client::SetAppVersion(std::string version) {
  appVersion_.Store(std::move(version));
}
void Client::SetStageAware(bool on) {
  stageAware_.store(on);
}
void Client::SetWelcomeFirst(bool on) {
  welcomeFirst_.store(on);
}

void Client::start(std::function<void(Client&)> task) {
  task_ = std::jthread([self = shared_from_this(), task = std::move(task)] { task(*self); });
}

void Client::Connect() {
  if (started_.exchange(true)) return;
  start([](Client& c) {
    Dialed d = DialTcp(c.o_.hostIp, c.o_.port, c.o_.dialTimeout, c.wakeFd_);
    if (d.cut) return;  // closed meanwhile: nothing to report
    if (d.fd < 0) {
      c.noRoute_.store(noRouteErr(d.err));
      c.notifyDisconnected("connect failed: " + d.text, d.kind);
      return;
    }
    c.runOn(d.fd);
  });
}

void Client::ConnectOn(int fd) {
  if (started_.exchange(true)) {
    ::close(fd);
    return;
  }
  start([fd](Client& c) { c.runOn(fd); });
}

void Client::Close() {
  {
    std::lock_guard lock(calloutMu_);
    stopped_.store(true);
  }
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    // A full counter is already a wake-up, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  wakePings();
  if (std::shared_ptr<LineConn> line = conn_.load()) line->Close();
  // The pings read the clock the owner gave; once Close returns the owner may let it go.
  std::jthread pinger;
  {
    std::lock_guard lock(pingerMu_);
    pinger = std::move(pinger_);
  }
  if (pinger.joinable()) pinger.join();
  // A listener method that closes its own client must not wait for itself.
  const int own = tlsCallingOut == this ? 1 : 0;
  std::unique_lock lock(calloutMu_);
  calloutDone_.wait(lock, [&] { return callouts_ <= own; });
}

void Client::runOn(int fd) {
  const std::string ownIp = reachableIpv4(fd);
  std::weak_ptr<Client> weak = weak_from_this();
  std::shared_ptr<LineConn> line = LineConn::NewLineConn(
      fd, kReadTimeout,
      [weak](LineConn&, const std::string& text) {
        if (std::shared_ptr<Client> c = weak.lock()) c->onLine(text);
      },
      [weak](LineConn&) {
        if (std::shared_ptr<Client> c = weak.lock()) c->onClosed();
      });
  conn_.store(line);
  line->Start();
  // Close stores stopped before it looks for the line, and the line is stored before this
  // look, so one of the two closes it.
  if (stopped_.load()) {
    line->Close();
    return;
  }
  if (!ownIp.empty()) localIp_.Store(ownIp);
  send(hello(ownIp));
  std::lock_guard lock(pingerMu_);
  // Close sets stopped before it takes the pings' thread: either it finds one, or none starts.
  if (!stopped_.load()) pinger_ = std::jthread([self = shared_from_this()] { self->pingLoop(); });
}

wire::Object Client::hello(const std::string& ownIp) {
  wire::Object h{{"type", "hello"}, {"id", o_.myId}, {"name", o_.myName}, {"ver", kWireVersion},
                 {"en", 1},         {"wl", 1},       {"vb", 1},           {"vc", 1},
                 {"gm", 1},         {"nr", 1}};
  if (!o_.device.empty()) h["dev"] = o_.device;
  if (stageAware_.load()) h["kl"] = 1;
  if (o_.freshTok && !o_.freshTok->Spent()) {
    h["fj"] = 1;
    o_.freshTok->said.store(true);
    saidFj_.store(true);
  }
  if (std::string av = wire::AppVersion(appVersion_.Load()); !av.empty()) h["av"] = av;
  const std::string& ip = ownIp.empty() ? o_.myIp : ownIp;
  if (!ip.empty()) h["ip"] = ip;
  return h;
}

void Client::pingLoop() {
  int sent = 0;
  while (!stopped_.load()) {
    std::shared_ptr<LineConn> line = conn_.load();
    if (!line || line->IsClosed()) return;
    send(wire::Object{{"type", "ping"}, {"t0", now()}});
    pingWait(clock::PingGapMs(++sent, clock_));
  }
}

void Client::wakePings() {
  // Passing through the lock orders this wake-up after a waiter's look at its condition, so
  // the wake-up cannot fall between that look and the wait.
  { std::lock_guard lock(waitMu_); }
  waitCv_.notify_all();
}

void Client::pingWait(int64_t ms) {
  if (o_.pingWait) {
    o_.pingWait(ms);
    return;
  }
  std::unique_lock lock(waitMu_);
  waitCv_.wait_for(lock, std::chrono::milliseconds(ms),
                   [&] { return stopped_.load() || lineEnded_.load(); });
}

void Client::onLine(const std::string& text) {
  base::Result<wire::Object> decoded = wire::Decode(text);
  if (!decoded.ok()) return;
  heard_.store(true);
  Callout call(*this);
  if (!call || goodbye_.load()) return;
  const wire::Object& m = *decoded;
  const std::string type = wire::OptString(&m, "type", "");
  if (welcomeFirst_.load() && !welcomed_.load() && type != "welcome" && type != "deny" &&
      type != "pong")
    return;
  if (const Handler h = handlerFor(type)) (this->*h)(m);
}

void Client::onClosed() {
  lineEnded_.store(true);
  wakePings();
  notifyDisconnected("connection closed", EndKind::Closed);
}

void Client::notifyDisconnected(const std::string& why, EndKind kind) {
  Callout call(*this);
  if (!call || disconnectNotified_.exchange(true)) return;
  listener_->OnDisconnected(why, kind);
}

int64_t Client::partyNow() {
  int64_t t = 0;
  if (__builtin_add_overflow(now(), clock_.OffsetMs(), &t))
    return clock_.OffsetMs() > 0 ? std::numeric_limits<int64_t>::max()
                                 : std::numeric_limits<int64_t>::min();
  return t;
}

bool Client::LineOpen() const {
  // A dial that completes after Close still stores its line for a moment before it sees the
  // close and ends it; a closed client's line is no line, or a redial would stand down for it.
  if (stopped_.load()) return false;
  std::shared_ptr<LineConn> line = conn_.load();
  return line && !line->IsClosed();
}

// ---- sending ----

bool Client::send(wire::Object o) {
  if (stopped_.load()) return false;
  std::shared_ptr<LineConn> line = conn_.load();
  if (!line) return false;
  std::optional<std::string> text = wire::EncodeValue(wire::Value(std::move(o)));
  if (!text) return false;
  return line->Send(std::move(*text));
}

void Client::sendSimple(std::string_view type) {
  send(wire::Object{{"type", type}});
}

void Client::SendNet(wire::Object report) {
  report["type"] = "net";
  send(std::move(report));
}

void Client::SendLabel(const std::string& id, const std::string& name) {
  send(wire::Object{{"type", "cmd_label"}, {"id", id}, {"name", wire::Text(name, 24)}});
}

void Client::SendKaraoke(const wire::Object& command) {
  wire::Object line = command;
  line["type"] = "cmd_karaoke";
  send(std::move(line));
}

void Client::SendSingRequestKind(bool speech) {
  wire::Object line{{"type", "sing_request"}, {"kw", 2}};
  if (speech) line["sp"] = 1;
  send(std::move(line));
}

void Client::SendSingDone(bool handBack) {
  wire::Object line{{"type", "sing_request"}, {"done", true}};
  if (handBack) line["hb"] = 1;
  send(std::move(line));
}

void Client::SendCmdLive(bool quiet, int64_t windowMs, int64_t lagMs, bool beep, int64_t leadMs) {
  wire::Object line{{"type", "cmd_live"}, {"quiet", quiet}};
  if (windowMs > 0) line["ms"] = windowMs;
  if (lagMs > 0) line["lag"] = lagMs;
  if (beep) line["beep"] = true;
  if (leadMs > 0) line["lead"] = leadMs;
  send(std::move(line));
}

void Client::SendEnv(const std::string& id, int64_t t0, const std::string& data, int64_t c0) {
  send(wire::Object{{"type", "env"}, {"id", id}, {"t0", t0}, {"data", data}, {"c0", c0}});
}

void Client::SendSongStart(const engine::SongStart& report) {
  wire::Object line = report.ToJSON();
  line["type"] = "songstart";
  send(std::move(line));
}

void Client::SendTunePM(int64_t tuneMs, bool locked, int64_t fineMs, bool ca, bool pm) {
  SendTuneAll(tuneMs, locked, fineMs, ca, pm, 0, false);
}

void Client::SendTuneAll(int64_t tuneMs, bool locked, int64_t fineMs, bool ca, bool pm,
                         int64_t proposalMs, bool hasProposal) {
  TuneLine tune;
  tune.nu = tuneMs;
  tune.locked = locked;
  tune.fine = RoundFine(fineMs);
  tune.answer = ca;
  tune.pathMoved = pm;
  send(TuneLineOf(tune, hasProposal ? std::optional<int64_t>(proposalMs) : std::nullopt));
}

void Client::SendSongEnd(int64_t seq, const std::string& videoId, int64_t lenMs) {
  send(wire::Object{{"type", "song_end"}, {"seq", seq}, {"vid", videoId}, {"len", lenMs}});
}

void Client::SendCmdLoadFile(const std::string& fileId, const std::string& fileName,
                             int64_t fileSize, const std::string& srvIp, int32_t srvPort,
                             bool preloaded) {
  wire::Object line{{"type", "cmd_load_file"},
                    {"fileId", fileId},
                    {"fileName", fileName.empty() ? "Song" : fileName},
                    {"fileSize", fileSize},
                    {"srvIp", srvIp},
                    {"srvPort", srvPort}};
  if (preloaded) line["pre"] = true;
  send(std::move(line));
}

bool Client::SendQueueAdd(const wire::QueueItem& item) {
  return send(wire::Object{{"type", "cmd_queue_add"}, {"item", item.ToJSON()}});
}

void Client::SendHeard(const std::optional<std::vector<double>>& at,
                       const std::optional<std::vector<double>>& sc) {
  if (!at) return;
  auto list = [](const std::vector<double>& xs) {
    wire::List l;
    l.reserve(xs.size());
    for (double x : xs)
      l.push_back(std::isnan(x) ? wire::Value() : wire::Value(x));
    return l;
  };
  wire::Object line{{"type", "heard"}, {"at", list(*at)}};
  if (sc) line["sc"] = list(*sc);
  send(std::move(line));
}

void Client::SendCmdCalAdj(const MsById& adj) {
  wire::Object byId;
  for (const auto& [id, ms] : adj)
    byId[id] = ms;
  send(wire::Object{{"type", "cmd_cal_adj"}, {"adj", std::move(byId)}});
}

}  // namespace palimbrosa::party

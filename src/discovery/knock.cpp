/*
 * Finds out whether a host can be reached, in two ways. KnockAll tries several addresses at once
 * on detached threads, which post their verdicts on a shared board until settled finds them enough
 * or time runs out. MdnsWatch listens on a thread of its own for the party service at one address
 * and reports its name and port through seen. Both kinds of thread share ownership of their state,
 * so they may outlive the caller.
 */
#include <chrono>
#include <condition_variable>
#include <thread>

#include "discovery/advertiser.h"
#include "discovery/knock.h"
#include "discovery/localnet.h"
#include "discovery/mdns.h"
#include "discovery/mdnsbook.h"
#include "discovery/ratewindow.h"
#include "jrt/text.h"
#include "mono/mono.h"

namespace palimbrosa::discovery {

namespace {

constexpr int kUnderWay = -1;
constexpr int kGraceMs = 400;
constexpr int kDnsPort = 53;
constexpr int64_t kWatchReadMs = 1000;

// The verdicts of one KnockAll; knocks that outlive the call still write here.
struct knockBoard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> v;
};

// Whether the verdicts (own, host, then the others) settle the question.
bool settled(const std::vector<int>& v) {
  // An open host decides at once; otherwise both own and host must be in. The others matter only
  // when neither of those two settles it, and then one open or refused among them is enough, or
  // all of them finished.
  const int own = v[0], host = v[1];
  if (host == kOpen) return true;
  if (own == kUnderWay || host == kUnderWay) return false;
  if (own == kOpen || own == kNoAnswer) return true;
  if (host == kRefused) return true;
  bool pending = false;
  for (size_t i = 2; i < v.size(); i++) {
    if (v[i] == kOpen || v[i] == kRefused) return true;
    if (v[i] == kUnderWay) pending = true;
  }
  return !pending;
}

}  // namespace

KnockVerdicts KnockAll(const std::string& own, const std::string& host, int hostPort,
                       const std::vector<std::string>& others, int port,
                       const std::string& gateway, int timeoutMs) {
  struct target {
    std::string ip;
    int port;
  };
  // The order is fixed: settled and the verdicts below read own at 0, host at 1 and the rest from
  // 2.
  std::vector<target> targets = {{own, port}, {host, hostPort}};
  for (const std::string& o : others)
    targets.push_back({o, port});
  if (!gateway.empty()) targets.push_back({gateway, kDnsPort});

  auto board = std::make_shared<knockBoard>();
  board->v.assign(targets.size(), kUnderWay);
  for (size_t i = 0; i < targets.size(); i++) {
    if (targets[i].ip.empty()) {
      // Needs no lock: no thread has this index, and the wait has not begun.
      board->v[i] = kNoAnswer;
      continue;
    }
    // The target is copied in because targets ends with the call. The knock itself runs outside
    // the lock, so knocks do not wait for each other.
    std::thread([board, i, t = targets[i], timeoutMs] {
      const int verdict = Knock(t.ip, t.port, timeoutMs);
      std::lock_guard lock(board->mu);
      board->v[i] = verdict;
      board->cv.notify_all();
    }).detach();
  }

  std::vector<int> v;
  {
    std::unique_lock lock(board->mu);
    // With timeoutMs 1000 this waits at most 1400 ms, the extra time letting knocks that use their
    // full timeout still post.
    board->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs + kGraceMs),
                       [&] { return settled(board->v); });
    v = board->v;
  }
  KnockVerdicts out;
  out.own = v[0] == kUnderWay ? kNoAnswer : v[0];
  out.host = v[1] == kUnderWay ? kNoAnswer : v[1];
  // Counts the others and the gateway, empty addresses included. Since the wait may end early,
  // answered can be lower than what would have come in later.
  out.count = static_cast<int>(targets.size()) - 2;
  for (size_t i = 2; i < v.size(); i++)
    if (v[i] == kOpen || v[i] == kRefused) out.answered++;
  return out;
}

struct MdnsWatch::State {
  IPv4 ip{};
  std::shared_ptr<UdpSocket> ms;
  Seen seen;
  StopEvent stop;
  std::atomic<bool> cb{false};
  // Held shared while seen runs; Stop takes it alone, unless seen itself stops the watch.
  std::shared_mutex gate;
  std::atomic<std::thread::id> loop{};

  // The first live SRV of the party service whose target is booked at the watched address; its
  // party name and port, and whether its TXT record says "cb=1".
  void onResponse(const dnsMessage& m, const mdnsBook& book) {
    for (const auto* section : {&m.Answers, &m.Extra, &m.Authority}) {
      for (const dnsRecord& srv : *section) {
        if (srv.Type != kTypeSRV || srv.TTL == 0 || srv.Port == 0 ||
            !TypeMatches(srv.Name, kServiceMatch))
          continue;
        std::optional<IPv4> at = book.addressOf(srv.Target);
        if (!at || *at != ip) continue;
        const std::string name = reportName(jrt::DecodeUTF8(instanceLabel(srv.Name)));
        // Stored before seen runs, so a handler that asks CallsBack gets this message's answer.
        cb.store(callsBack(m, srv.Name));
        std::shared_lock lock(gate);
        // Tested under the gate: either Stop's flag is noticed here, or Stop waits until seen
        // returns.
        if (!stop.IsSet()) seen(name, srv.Port);
        return;
      }
    }
  }

  static bool callsBack(const dnsMessage& m, const std::string& instance) {
    // DNS names ignore case, so both sides are compared in lower case.
    const std::string want = lowerName(instance);
    for (const auto* section : {&m.Answers, &m.Extra, &m.Authority})
      for (const dnsRecord& r : *section)
        if (r.Type == kTypeTXT && r.TTL > 0 && lowerName(r.Name) == want &&
            std::find(r.Txt.begin(), r.Txt.end(), "cb=1") != r.Txt.end())
          return true;
    return false;
  }

  void readLoop() {
    loop.store(std::this_thread::get_id());
    mdnsBook book;
    senderWindows windows(kMdnsResponsesPerWindow);
    discovery::readLoop(*ms, stop, kWatchReadMs, 9000,
                        [&](std::string_view bytes, const UdpAddr& from) {
                          // The order matters: queries are dropped before they use up the sender's
                          // window, and responses over the limit before the cost of decoding.
                          if (!headerSaysResponse(bytes) || !windows.take(from.IP, mono::NowMs()))
                            return;
                          base::Result<dnsMessage> m = decodeMessage(bytes);
                          if (!m || !m->Response) return;
                          // Booked before the sender is checked, so addresses from other senders
                          // count too, and an SRV can be matched with an address from its own
                          // message.
                          book.take(*m);
                          if (from.IP == ip) onResponse(*m, book);
                        });
  }
};

std::shared_ptr<MdnsWatch> WatchMdns(const std::string& ip, MdnsWatch::Seen seen) {
  std::optional<IPv4> v4 = ParseIPv4(ip);
  if (!v4 && ip.starts_with("::ffff:")) v4 = ParseIPv4(std::string_view(ip).substr(7));
  if (!v4 || !seen) return nullptr;
  std::optional<Net> net = LocalNet();
  auto sock = openMdns(net ? std::optional<Interface>(net->Iface) : std::nullopt);
  if (!sock) return nullptr;
  auto s = std::make_shared<MdnsWatch::State>();
  s->ip = *v4;
  s->ms = *sock;
  s->seen = std::move(seen);
  // Started only after the state is filled in, since the loop reads ip, ms and seen without a
  // lock.
  std::thread([s] { s->readLoop(); }).detach();
  return std::shared_ptr<MdnsWatch>(new MdnsWatch(s));
}

MdnsWatch::~MdnsWatch() {
  Stop();
}

void MdnsWatch::Ask() {
  // Only sends the question; an answer arrives later through the read loop and seen.
  if (!s_ || s_->stop.IsSet()) return;
  s_->ms->WriteToUDP(encodeQuery(0, {{std::string(kServiceType), kTypePTR, kClassIN}}, false),
                     UdpAddr{{224, 0, 0, 251}, kMdnsPort});
}

bool MdnsWatch::CallsBack() const {
  return s_ && s_->cb.load();
}

void MdnsWatch::Stop() {
  if (!s_) return;
  s_->stop.Set();
  s_->ms->Close();
  // Taking the gate and releasing it at once waits out a running seen, so none runs after Stop
  // returns. On the loop's own thread seen holds the gate, and waiting would deadlock.
  if (s_->loop.load() != std::this_thread::get_id()) std::unique_lock lock(s_->gate);
}

}  // namespace palimbrosa::discovery

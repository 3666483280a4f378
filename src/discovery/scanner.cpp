/*
 * Runs one scan of the LAN on detached threads and hands each new host to the listener. Start
 * builds a scanRun and gives copies to probeLoop and mdnsBrowse; the threads share State by
 * shared_ptr, so it outlives the Scanner while they wind down. Hello answers, sweep hits and mDNS
 * instances all end in found(), which filters and deduplicates before the call. mu guards the
 * books and the socket slots, gate holds Stop back during a listener call, and mu is released
 * before gate is taken.
 */
#include "discovery/scanner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "discovery/advertiser.h"
#include "discovery/datagrams.h"
#include "discovery/knock.h"
#include "discovery/localnet.h"
#include "discovery/mdns.h"
#include "discovery/mdnsbook.h"
#include "discovery/ratewindow.h"
#include "discovery/reported.h"
#include "discovery/udp.h"
#include "jrt/text.h"
#include "mono/mono.h"

namespace palimbrosa::discovery {

namespace {

constexpr int kPartyPort = 42901;
constexpr int64_t kProbeEveryMs = 1200;
constexpr int64_t kFirstSweepMs = 3000;
constexpr int64_t kSecondSweepMs = 4500;
constexpr int64_t kTcpSweepMs = 5500;
constexpr int64_t kQuietMs = 8000;
// Longest wait of one probe read, and so roughly how late a scheduled step or a due hit can run.
constexpr int64_t kPassMs = 250;
constexpr int64_t kHitGraceMs = 700;
constexpr size_t kAnsweredBook = 8;
constexpr int kInvitesPerWindow = 10;
constexpr int64_t kInviteWindowMs = 1000;
// A sweep pauses 15 ms after every 32 sends: 200 targets make 6 pauses, about 90 ms in all.
constexpr int kBurst = 32;
constexpr int64_t kBurstGapMs = 15;
constexpr int kDialSlots = 48;
constexpr int kDialMs = 200;
constexpr int64_t kMdnsReadMs = 1000;

using skipFn = std::function<bool(const std::string&)>;

std::string maskText(const IPBytes& b) {
  const std::string t = IPText(b);
  return t.empty() ? "<nil>" : t;
}

}  // namespace

// The name and model this PC's probes carry. Outside the anonymous namespace, as scanRun: the
// scanner's State, a member of a class other files see, holds it.
struct presence {
  std::string name;
  std::string model;
};

// What one Start hands its threads.
struct scanRun {
  // Shared by the copies of a run, so one Set ends the waits of all its threads.
  std::shared_ptr<StopEvent> stop;
  std::string nonce;
  int64_t startAt = 0;
  // Empty without a LAN address: no mDNS thread starts then, and probeLoop reads but sends no
  // probes or sweeps.
  std::optional<Net> net;
};

struct Scanner::State {
  State(FoundListener* l, InviteListener* i, ScannerHooks h)
      : listener(l), invite(i), hooks(std::move(h)) {}

  FoundListener* const listener;
  InviteListener* const invite;
  const ScannerHooks hooks;

  mutable std::mutex mu;
  reportedBook reported{kReportedBook};
  std::map<std::string, int64_t> pending;  // TCP hits waiting for an answer, IP → due
  std::shared_ptr<UdpSocket> probe;
  std::shared_ptr<UdpSocket> mdns;
  // The first kAnsweredBook hosts to answer a hello while a presence was set: they get our
  // presence, and only their invites are passed on.
  std::vector<std::string> answered;
  int64_t invAt = 0;
  int invN = 0;
  std::optional<scanRun> run;  // the current or last start
  bool finished = false;       // stopped once: never starts (again)

  std::atomic<bool> running{false};
  std::atomic<int64_t> probesSent{0}, repliesSeen{0}, tcpHits{0}, mdnsFound{0};
  std::atomic<bool> sweepRan{false}, tcpRan{false}, quietFired{false};
  // These three are swapped whole as immutable objects, so a reader keeps a consistent copy
  // without taking mu.
  std::atomic<std::shared_ptr<const presence>> pres;
  std::atomic<std::shared_ptr<const skipFn>> sweepSkip;
  std::atomic<std::shared_ptr<const hostSet>> notHost{std::make_shared<const hostSet>()};

  // Held shared while a listener is called; Stop takes it alone.
  std::shared_mutex gate;

  int64_t clock() const { return hooks.clock ? hooks.clock() : mono::NowMs(); }

  // Stores the socket in slot for Stop to close; closes it instead when the scan already
  // stopped.
  bool keep(std::shared_ptr<UdpSocket>& slot, const std::shared_ptr<UdpSocket>& sock,
            const scanRun& r) {
    // Stop sets the event and closes the slots under this same lock, so a socket opened during a
    // Stop is closed either there or here.
    std::lock_guard lock(mu);
    if (r.stop->IsSet()) {
      sock->Close();
      return false;
    }
    slot = sock;
    return true;
  }

  bool lanHost(const std::string& ip) const {
    return !notHost.load()->count(ip) && lanIp(ip, false);
  }

  void sendTo(UdpSocket& sock, std::string_view bytes, const std::string& ip, bool count) {
    std::optional<IPv4> to = ParseIPv4(ip);
    if (!to) return;
    // Presence datagrams pass count as false, so the probe total holds only questions the socket
    // took.
    if (sock.WriteToUDP(bytes, {*to, kDiscoveryPort}) && count) probesSent++;
  }

  std::string presenceBytes(const std::string& nonce) const {
    std::shared_ptr<const presence> p = pres.load();
    // Empty tells probeLoop that no presence is set; a presence with an empty name still goes out,
    // as "Phone".
    if (!p) return "";
    return BuildPresence(p->name.empty() ? "Phone" : p->name, p->model, nonce);
  }

  void found(const std::string& rawName, const std::string& ip, int port, const char* how) {
    if (ip.empty() || port < 1 || port > 65535 || !running.load() || !lanHost(ip)) return;
    const std::string name = reportName(rawName);
    {
      std::lock_guard lock(mu);
      // An mDNS answer may name any address; a hello's answer and the sweep's dial came from
      // the host itself. A host already reported is confirmed in the book, not reported again.
      if (reported.take(ip, how != std::string_view(kByMdns)) != reportedBook::Verdict::New) return;
      // The host has just been reported, so its TCP hit must not come due later under the generic
      // name.
      pending.erase(ip);
    }
    std::shared_lock lock(gate);
    // Checked again under gate: Stop may have cleared running since the first test, and once it
    // holds gate no new call may begin.
    if (!running.load()) return;
    // A cross-cast to another interface of the same object. A null listener gives null here and
    // fails the next test too, so the find is booked without a call.
    if (auto* h = dynamic_cast<FoundHowListener*>(listener)) {
      h->OnFoundHow(name, ip, port, how);
    } else if (listener) {
      listener->OnFound(name, ip, port);
    }
  }

  void onDatagram(UdpSocket& sock, std::string_view bytes, const UdpAddr& from,
                  const scanRun& r) {
    // Dropped before any decoding; what passes is tried as a reply first and as an invite only if
    // that fails.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(kMaxTextDatagram)) return;
    const std::string text = jrt::DecodeUTF8(bytes);
    const std::string ip = IPText(from.IP);
    if (std::optional<Reply> a = ParseReply(text, r.nonce)) {
      repliesSeen++;
      if (pres.load() && lanHost(ip)) {
        bool added = false;
        {
          std::lock_guard lock(mu);
          // A ninth host is still reported below, but gets no presence and cannot invite.
          if (answered.size() < kAnsweredBook &&
              std::find(answered.begin(), answered.end(), ip) == answered.end()) {
            answered.push_back(ip);
            added = true;
          }
        }
        // Sent outside mu, and only on the first answer; probeLoop repeats the presence with each
        // round of probes.
        if (added) sendTo(sock, presenceBytes(r.nonce), ip, false);
      }
      found(a->Name, ip, a->Port, kByHello);
      return;
    }
    if (!pres.load()) return;
    std::optional<Invite> inv = ParseInvite(text, r.nonce);
    if (!inv || !lanHost(ip) || !running.load()) return;
    {
      std::lock_guard lock(mu);
      if (std::find(answered.begin(), answered.end(), ip) == answered.end()) return;
      const int64_t now = clock();
      // One budget for all hosts together. If an invite at 5000 opens the window, ten pass up to
      // 6000 and the eleventh is dropped; one at 6001 starts a new window.
      if (now - invAt > kInviteWindowMs) {
        invAt = now;
        invN = 0;
      }
      if (++invN > kInvitesPerWindow) return;
    }
    std::shared_lock lock(gate);
    if (invite && running.load()) invite->OnInvite(inv->Party, inv->HostName, ip, inv->Port);
  }

  // The hit is counted once its wait for an answer is set: whoever reads the count knows the
  // 700 ms run from a time already read.
  void hit(const std::string& ip) {
    std::shared_ptr<UdpSocket> sock;
    std::string nonce;
    {
      std::lock_guard lock(mu);
      const bool known = reported.has(ip) || pending.count(ip) > 0;
      // A host already waiting keeps its first deadline. A hit at 5600 comes due at 6300, which
      // leaves time for a hello to bring the real name and port.
      if (!known) pending[ip] = clock() + kHitGraceMs;
      tcpHits++;
      if (known) return;
      // Copied under the lock because Stop clears the slot; the copy keeps the socket object alive
      // for the sends, and a null one ends the hit here.
      sock = probe;
      nonce = run ? run->nonce : "";
    }
    if (!sock) return;
    const std::string q = "BROX1|Q|" + nonce;
    // Sent twice, so that one lost datagram does not cost the host its hello.
    sendTo(*sock, q, ip, true);
    sendTo(*sock, q, ip, true);
  }

  // Reports the TCP hits whose grace ran out without an answer. They are gathered under mu and
  // reported after it is released, because found() locks mu itself and the mutex is not recursive.
  void dueHits() {
    std::vector<std::string> due;
    {
      std::lock_guard lock(mu);
      const int64_t now = clock();
      for (auto it = pending.begin(); it != pending.end();) {
        if (reported.has(it->first)) {
          it = pending.erase(it);
        } else if (it->second <= now) {
          due.push_back(it->first);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const std::string& ip : due)
      found("Party", ip, kPartyPort, kBySweep);
  }

  // Takes its arguments by value because it runs on a detached thread. It sends through
  // probeLoop's socket, so the answers arrive where that loop reads them.
  static void udpSweep(std::shared_ptr<State> s, std::shared_ptr<UdpSocket> sock, scanRun r,
                       std::vector<std::string> targets) {
    const std::string q = "BROX1|Q|" + r.nonce;
    for (size_t i = 0; i < targets.size(); i++) {
      if (r.stop->IsSet()) return;
      s->sendTo(*sock, q, targets[i], true);
      // Wait returns true once the scan is stopped, so a stop also cuts the pause short.
      if ((i + 1) % kBurst == 0 && r.stop->Wait(kBurstGapMs)) return;
    }
  }

  static void tcpSweep(std::shared_ptr<State> s, scanRun r, std::vector<std::string> targets) {
    // Read once: a filter set while the sweep runs does not change it.
    std::shared_ptr<const skipFn> skip = s->sweepSkip.load();
    struct slots {
      std::mutex mu;
      std::condition_variable cv;
      int busy = 0;
    };
    // Shared with the dial threads, since a stop returns from here while dials are still under way
    // and they must find their slot counter alive.
    auto sl = std::make_shared<slots>();
    for (const std::string& t : targets) {
      if (r.stop->IsSet()) return;
      if (skip && *skip && (*skip)(t)) continue;
      std::optional<IPv4> ip = ParseIPv4(t);
      if (!ip) continue;
      {
        std::unique_lock lock(sl->mu);
        // At most 48 dials run at once. With 240 targets that each use the full 200 ms, the sweep
        // takes five rounds, about one second.
        sl->cv.wait(lock, [&] { return sl->busy < kDialSlots; });
        sl->busy++;
      }
      std::thread([s, sl, t, ip = *ip] {
        // hit() runs before the slot is given back, so the final wait below also covers the
        // handling of every hit.
        if (dialOnce(ip, kPartyPort, kDialMs, false) == kOpen) s->hit(t);
        std::lock_guard lock(sl->mu);
        sl->busy--;
        sl->cv.notify_all();
      }).detach();
    }
    std::unique_lock lock(sl->mu);
    sl->cv.wait(lock, [&] { return sl->busy == 0; });
  }

  // Keeps the scan's timetable and reads its answers on one thread. Each pass sends what is due,
  // reports overdue hits, then waits briefly for one datagram; the long sweeps get their own
  // threads so that reading goes on.
  static void probeLoop(std::shared_ptr<State> s, scanRun r) {
    auto opened = UdpSocket::Open("0.0.0.0", 0, false);
    if (!opened) return;
    std::shared_ptr<UdpSocket> sock = *opened;
    if (!s->keep(s->probe, sock, r)) return;
    const std::string q = "BROX1|Q|" + r.nonce;
    std::vector<std::string> targets;
    if (r.net) targets = SweepTargets(r.net->OwnIP, r.net->Gateway);
    int64_t nextProbe = 0;
    bool first = false, second = false, tcp = false;
    std::vector<char> buf(512);
    errorPacer pacer;
    while (s->running.load() && !r.stop->IsSet()) {
      const int64_t elapsed = s->clock() - r.startAt;
      if (r.net) {
        // Starts at 0, so the first round goes out at once. The next is set from the actual time:
        // a round sent at 1300 is followed at 2500, and a late pass never causes a burst.
        if (elapsed >= nextProbe) {
          for (const std::string& to :
               {std::string("255.255.255.255"), IPText(r.net->Broadcast), IPText(r.net->Gateway)})
            s->sendTo(*sock, q, to, true);
          std::vector<std::string> book;
          {
            std::lock_guard lock(s->mu);
            // Copied so that mu is not held while sending.
            book = s->answered;
          }
          const std::string p = s->presenceBytes(r.nonce);
          if (!p.empty())
            for (const std::string& ip : book)
              s->sendTo(*sock, p, ip, false);
          nextProbe = elapsed + kProbeEveryMs;
        }
        if (elapsed >= kFirstSweepMs && !first) {
          first = true;
          s->sweepRan.store(true);
          std::thread(udpSweep, s, sock, r, targets).detach();
        }
        if (elapsed >= kSecondSweepMs && !second) {
          second = true;
          std::thread(udpSweep, s, sock, r, targets).detach();
        }
        if (elapsed >= kTcpSweepMs && !tcp) {
          tcp = true;
          s->tcpRan.store(true);
          std::thread(tcpSweep, s, r, targets).detach();
        }
      }
      // The exchange uses up the one chance even when something was found, so a quiet call can
      // come only from this first pass after 8 s.
      if (elapsed >= kQuietMs && !s->quietFired.exchange(true)) {
        bool none = false;
        {
          std::lock_guard lock(s->mu);
          none = s->reported.empty();
        }
        if (none) {
          std::shared_lock lock(s->gate);
          if (s->running.load() && s->listener) s->listener->OnScanQuiet();
        }
      }
      s->dueHits();
      // Uses the real clock, not clock(): a hook may replace the scan's timeline, but the socket
      // waits in real time.
      sock->SetReadDeadline(mono::NowMs() + kPassMs);
      const ReadResult got = s->hooks.probeRead ? s->hooks.probeRead(*sock, buf.data(), buf.size())
                                                : sock->ReadFromUDP(buf.data(), buf.size());
      // Stop closes the socket, which ends the loop here; timeouts and errors go round again.
      if (got.Status == ReadStatus::Closed) return;
      if (got.Status == ReadStatus::Error) pacer.failed();
      if (got.Status != ReadStatus::Ok) continue;
      pacer.ok();
      // The length is capped at the buffer, so a read reporting more than fits cannot make the
      // view run past it.
      s->onDatagram(*sock, std::string_view(buf.data(), std::min(got.N, buf.size())), got.From, r);
    }
  }

  static void mdnsBrowse(std::shared_ptr<State> s, scanRun r) {
    std::optional<Interface> iface;
    // Without a positive index no interface is passed on to openMdns.
    if (r.net->Iface.Index > 0) iface = r.net->Iface;
    auto opened = openMdns(iface);
    if (!opened) return;
    std::shared_ptr<UdpSocket> sock = *opened;
    if (!s->keep(s->mdns, sock, r)) return;
    const std::string question =
        encodeQuery(0, {{std::string(kServiceType), kTypePTR, kClassIN}}, false);
    const UdpAddr group{{224, 0, 0, 251}, kMdnsPort};
    // A failed send (the interface briefly down, a full buffer) costs one question, not the
    // rest of the schedule.
    auto ask = [s, sock, question, group] {
      if (s->hooks.mdnsAsk) {
        s->hooks.mdnsAsk(*sock, question, group);
      } else {
        sock->WriteToUDP(question, group);
      }
    };
    ask();
    // A detached thread, so ask holds its captures by value. Counting the one above, questions go
    // out at about 0, 1, 4, 11 and 26 s, then every 20 s until the stop.
    std::thread([ask, stop = r.stop] {
      for (int64_t gap : {1000, 3000, 7000, 15000}) {
        if (stop->Wait(gap)) return;
        ask();
      }
      while (!stop->Wait(20000))
        ask();
    }).detach();
    const std::optional<IPv4> own = v4Of(r.net->OwnIP);
    mdnsBook book;
    senderWindows windows(kMdnsResponsesPerWindow);
    readLoop(*sock, *r.stop, kMdnsReadMs, 9000, [&](std::string_view bytes, const UdpAddr& from) {
      // Both cheap tests come before decoding, and queries are turned away first so they use up
      // none of the sender's budget.
      if (!headerSaysResponse(bytes) || !windows.take(from.IP, mono::NowMs())) return;
      base::Result<dnsMessage> m = decodeMessage(bytes);
      if (!m || !m->Response || !book.take(*m)) return;
      // Walks the whole book again, since a new address may complete an older instance. found()
      // drops the repeats, while mdnsFound counts them.
      book.each([&](const std::string& instance, const IPv4& ip, int port) {
        if (own && ip == *own) return;
        s->mdnsFound++;
        s->found(jrt::DecodeUTF8(instanceLabel(instance)), IPText(ip), port, kByMdns);
      });
    });
    sock->Close();
  }
};

Scanner::Scanner(FoundListener* listener, InviteListener* invite, ScannerHooks hooks)
    : s_(std::make_shared<State>(listener, invite, std::move(hooks))) {}

Scanner::~Scanner() {
  Stop();
}

// May be called during a scan. Until it is called, replying hosts are not booked in answered and
// no invite is passed on.
void Scanner::SetPresence(const std::string& name, const std::string& model) {
  s_->pres.store(std::make_shared<const presence>(presence{SanitizeName(name), SanitizeName(model)}));
}

void Scanner::SetSweepSkip(std::function<bool(const std::string& ip)> skip) {
  if (!skip) {
    s_->sweepSkip.store(nullptr);
    return;
  }
  s_->sweepSkip.store(std::make_shared<const skipFn>(std::move(skip)));
}

void Scanner::Start() {
  scanRun r;
  {
    std::lock_guard lock(s_->mu);
    if (s_->finished || s_->running.load()) return;
    // Set before the threads exist, because probeLoop leaves its loop as soon as it reads false.
    s_->running.store(true);
    r.stop = std::make_shared<StopEvent>();
    r.nonce = newNonce();
    r.startAt = s_->clock();
    s_->reported.clear();
    s_->pending.clear();
    s_->answered.clear();
    s_->invAt = 0;
    s_->invN = 0;
    r.net = LocalNet();
    s_->notHost.store(std::make_shared<const hostSet>(localNotHosts()));
    // Stored before mu is released, so a Stop that slips in before the threads start finds the
    // event to set, and keep() then refuses their sockets.
    s_->run = r;
  }
  std::thread(State::probeLoop, s_, r).detach();
  if (r.net) std::thread(State::mdnsBrowse, s_, r).detach();
}

// Must not be called from inside a listener callback: that thread holds gate shared and would wait
// for itself.
void Scanner::Stop() {
  {
    std::lock_guard lock(s_->mu);
    // A Stop that comes before Start still finishes the scanner, so an owner racing the two
    // never leaves one running.
    s_->finished = true;
    if (!s_->running.exchange(false)) return;
    // The event is set before the sockets close, so a thread woken by the close already sees the
    // stop.
    if (s_->run) s_->run->stop->Set();
    if (s_->probe) s_->probe->Close();
    if (s_->mdns) s_->mdns->Close();
    s_->probe = nullptr;
    s_->mdns = nullptr;
  }
  // A listener call under way ends before the owner hears the scan stopped.
  std::unique_lock gate(s_->gate);
}

// Also works after Stop, since run is kept. The counters are read one by one, so during a scan
// they need not belong to the same instant.
std::string Scanner::Report() const {
  std::optional<Net> net;
  {
    std::lock_guard lock(s_->mu);
    if (s_->run) net = s_->run->net;
  }
  std::string head = "no Wi-Fi address";
  if (net)
    head = IPText(net->OwnIP) + " mask " + maskText(net->Mask) + " gw " + maskText(net->Gateway);
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return head + " · probes " + std::to_string(s_->probesSent.load()) + " · replies " +
         std::to_string(s_->repliesSeen.load()) + " · sweep " + flag(s_->sweepRan.load()) +
         " · tcp " + flag(s_->tcpRan.load()) + " hits " + std::to_string(s_->tcpHits.load()) +
         " · mDNS " + std::to_string(s_->mdnsFound.load());
}

}  // namespace palimbrosa::discovery

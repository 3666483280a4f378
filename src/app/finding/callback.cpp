// Call-back joins on this PC: the member's request and listener beside the join ladder, and the
// hosting PC's handler between its discovery responder and its host.
#include "app/finding/callback.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "app/app.h"
#include "app/core/seams.h"
#include "app/core/watchdog.h"
#include "app/finding/finding.h"
#include "app/party/party.h"
#include "discovery/datagrams.h"
#include "discovery/localnet.h"
#include "party/line.h"

namespace palimbrosa::app {
namespace {

constexpr int64_t kAskGapMs = 2000;
// A listener stays open at least this long, even when the join is about to give up.
constexpr int64_t kMinOpenMs = 1000;
constexpr int kStrangersSaid = 3;
// The longest one Accept waits, and so about how late the accept task may notice a stop request.
constexpr int kAcceptLookMs = 200;
constexpr int64_t kTimerStepMs = 25;
constexpr int64_t kNotedEveryMs = 10000;
// Bounds the map of members whose refused requests were noted.
constexpr size_t kNotedIds = 64;

}  // namespace

// ---- the listener ----

callBackPort::callBackPort(TcpListener listener)
    : ln_(std::move(listener)), ev_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

callBackPort::~callBackPort() {
  // The eventfd is closed here and not in Close, because the accept task may still be polling it
  // then.
  if (ev_ >= 0) ::close(ev_);
}

void callBackPort::Close() {
  // The accept task, the timer and the join's end may each call this; the exchange lets the first
  // one act and makes the rest do nothing.
  if (closed_.exchange(true)) return;
  // Stops the listening at once (the port leaves the system's table) without closing the
  // number, which the accept task may still be polling.
  ::shutdown(ln_.fd(), SHUT_RDWR);
  if (ev_ >= 0) {
    const uint64_t one = 1;
    // Wakes a waiting poll at once. The result can be ignored: without the wake, poll ends after
    // 200 ms and closed_ is seen then.
    [[maybe_unused]] const ssize_t n = ::write(ev_, &one, sizeof one);
  }
}

// Waits for one call for a short while. A negative fd means none came, and the caller tells a
// quiet spell from the end by closed(). The caller owns an fd that is returned.
callBackPort::call callBackPort::Accept() {
  call c;
  if (closed_.load()) return c;
  pollfd p[2] = {{ln_.fd(), POLLIN, 0}, {ev_, POLLIN, 0}};
  const int ready = poll(p, 2, kAcceptLookMs);
  if (ready <= 0 || closed_.load() || (p[1].revents & POLLIN)) return c;
  c.fd = accept4(ln_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (c.fd < 0) {
    // A listener that fails is done with, like a closed one.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      Close();
    return c;
  }
  c.peer = party::PeerIpOf(c.fd);
  return c;
}

// ---- the member: asking ----

void Finding::joinAskCallBack(int64_t gen, const std::string& ip, int port) {
  // Checks the join, opens a listener if it has none, then sends the request. app.mu is let go for
  // the opening and the sending, so each later step checks again that the join is still the same.
  const int64_t t = app.now();
  bool noCallBacks = false, said = false;
  int64_t startAt = 0;
  std::shared_ptr<callBackPort> ln;
  {
    std::lock_guard lock(app.mu);
    if (!joinLiveLocked(gen)) return;
    // A lastAt of 0 means nothing was asked yet. After an ask at 10000 one at 11500 is dropped, as
    // 1500 is under the gap, and one at 12000 goes through.
    if (join.cb.lastAt != 0 && t - join.cb.lastAt < kAskGapMs) return;
    if (!join.ear || !join.ear->CallsBack()) {
      noCallBacks = true;
      // The exchange marks the note as said while reading the old mark, so repeated asks do not
      // fill the log.
      said = std::exchange(join.cb.noCbSaid, true);
    }
    startAt = join.startAt;
    ln = join.cb.ln;
  }
  if (noCallBacks) {
    if (!said)
      app.rec->Note("NET",
                    fmt::format("📞 no call-back asked of the host at {}:{} — it does not say it "
                                "answers one (no \"cb\" in its party's mDNS answer: an Android "
                                "host before 6.62, or an older PC); the dials go on",
                                ip, port));
    return;
  }

  if (!ln) {
    base::Result<TcpListener> opened = seamCallBackListen();
    if (!opened) {
      app.rec->Note("NET", "📞 no port for the host's call-back could be opened on this PC (" +
                               opened.error() + ") — the dials go on");
      return;
    }
    auto made = std::make_shared<callBackPort>(std::move(opened.value()));
    if (!made->ok()) {
      app.rec->Note("NET",
                    "📞 no port for the host's call-back could be opened on this PC (eventfd: " +
                        std::string(std::strerror(errno)) + ") — the dials go on");
      return;
    }
    auto timer = std::make_shared<callBackTimer>();
    int64_t closeAt = 0;
    bool kept = false;
    {
      std::lock_guard lock(app.mu);
      // While the lock was free the join may have ended or another ask may have set its own
      // listener; then the one made here is closed again.
      if (joinLiveLocked(gen) && !join.cb.ln) {
        join.cb.ln = made;
        join.cb.expire = timer;
        const int64_t at = app.now();
        // Open until the join gives up, but for no less than a second. With a start at 0 and 15000
        // to give up, opening at 6000 closes at 15000, and opening at 14800 closes at 15800.
        closeAt = at + std::max(kMinOpenMs, startAt + joinGiveUpMs.load() - at);
        kept = true;
      }
    }
    if (!kept) {
      made->Close();
      return;
    }
    // Looks at the clock in small steps rather than sleeping until closeAt, so it ends soon after
    // stopped is set or the task is told to stop.
    app.go("the join's call-back timer", [this, gen, made, timer, closeAt](std::stop_token st) {
      while (!timer->stopped.load()) {
        if (app.now() >= closeAt) {
          callBackExpire(gen, made);
          return;
        }
        if (!detail::waitOrStop(st, kTimerStepMs)) return;
      }
    });
    app.go("the join's call-back port",
           [this, gen, made, ip](std::stop_token st) { callBackAccept(st, gen, made, ip); });
    ln = made;
  }

  const int lnPort = ln->port();
  if (lnPort < 1) return;
  discovery::DialMe d;
  std::string ownName;
  app.settings->Read([&](const SettingsFields& s) {
    d.Id = s.Id;
    ownName = s.Name;
  });
  {
    std::lock_guard lock(app.mu);
    // The host may have called or the timer run out since the listener was set; a request naming a
    // closed port would bring a call nobody answers.
    if (!joinLiveLocked(gen) || join.cb.ln != ln) return;
    join.cb.n++;
    join.cb.lastAt = t;
    // The sequence is kept outside the join, so a new join goes on from the last number. lastN is
    // what the log names when the call comes.
    cbSeq = nextCallNumber(cbSeq);
    join.cb.lastN = d.N = cbSeq;
    d.Party = join.heardName;
    // The name the party knows this PC by, when the master gave it one.
    for (const wire::Member& m : app.members)
      if (m.Id == d.Id && !m.Name.empty()) d.Name = m.Name;
  }
  if (d.Name.empty()) d.Name = ownName;
  d.To = discovery::DialMeTo(ip, port);
  d.Port = lnPort;
  // The network that holds the host's address is preferred for the request; this PC's local one
  // stands in when there is none.
  std::optional<discovery::Net> net = discovery::NetOf(ip);
  if (!net) net = discovery::LocalNet();
  if (seamSendDialMe(d, net, seamDiscoveryPort.get())) {
    app.rec->Note("NET",
                  fmt::format("📞 asked the host at {}:{} to call this PC back (call #{}; this "
                              "PC listens on port {} for it)",
                              ip, port, d.N, lnPort));
  } else {
    app.rec->Note("NET",
                  fmt::format("📞 the request to the host at {}:{} to call this PC back (call "
                              "#{}) could not be sent on this PC's network",
                              ip, port, d.N));
  }
  app.partyFacet().pushParty();
}

// ---- the member: the host's call ----

void Finding::callBackAccept(std::stop_token st, int64_t gen,
                             const std::shared_ptr<callBackPort>& ln, const std::string& hostIp) {
  int strangers = 0;
  // Ends when the port is closed, the task is stopped or the host has called. A call from another
  // address is closed and the port stays open for the host.
  while (!ln->closed()) {
    if (st.stop_requested()) {
      ln->Close();
      return;
    }
    callBackPort::call c = ln->Accept();
    if (c.fd < 0) continue;
    if (c.peer == hostIp) {
      callBackTake(gen, ln, c.fd);
      return;
    }
    ::close(c.fd);
    // Only the first three strangers are logged, so a port scan cannot flood the log; later ones
    // are still closed.
    if (++strangers <= kStrangersSaid)
      app.rec->Note("WARN", "📞 a call to this PC's call-back port from " + c.peer +
                                ", not the host (" + hostIp + ") — closed");
  }
}

// Owns fd from here: it is closed on both refusals and otherwise handed to dialPartyVia. What to
// do is decided under one lock and done after it.
void Finding::callBackTake(int64_t gen, const std::shared_ptr<callBackPort>& ln, int fd) {
  bool valid = false, ownLine = false;
  std::string ip;
  int port = 0, n = 0;
  {
    std::lock_guard lock(app.mu);
    valid = joinLiveLocked(gen) && !app.netHold;
    ownLine = valid && app.client && app.client->LineOpen();
    // The comparison protects a newer join, whose port must not be closed by a call to an older
    // one.
    if (join.cb.ln == ln) joinCallBackCloseLocked();
    ip = app.hostIp;
    port = app.hostPort;
    n = join.cb.lastN;
  }
  // Needed when the join no longer holds this port; after the locked close above it does nothing.
  ln->Close();
  if (!valid) {
    ::close(fd);
    app.rec->Note("NET", "📞 the host called this PC back after its join was over — closed");
    return;
  }
  if (ownLine) {
    ::close(fd);
    app.rec->Note("NET",
                  "📞 the host called this PC back while this PC's own dial had its line — the "
                  "call is closed, the dial's line stays");
    return;
  }
  app.rec->Note("NET",
                fmt::format("📞 {} called back (call #{}) — the line is up: this PC says hello "
                            "on it",
                            ip, n));
  seamCallBackTaken(gen);
  app.partyFacet().dialPartyVia(ip, port, true, false, callBackLine{fd, gen});
}

void Finding::callBackExpire(int64_t gen, const std::shared_ptr<callBackPort>& ln) {
  {
    std::lock_guard lock(app.mu);
    // The timer may outlast its join, so both the generation and the port must still match before
    // the join's fields are touched. The port itself is closed in either case.
    if (join.gen == gen && join.cb.ln == ln) {
      join.cb.expire = nullptr;
      joinCallBackCloseLocked();
    }
  }
  ln->Close();
}

// Call with app.mu held. Each field is emptied as it is taken, so a second call finds nothing to
// do, and the timer's task ends at its next step.
void Finding::joinCallBackCloseLocked() {
  if (join.cb.ln) std::exchange(join.cb.ln, nullptr)->Close();
  if (join.cb.expire) std::exchange(join.cb.expire, nullptr)->stopped.store(true);
}

bool Finding::callBackLineLocked() {
  // Having had a call-back is not enough: the client in use must still be the one it brought.
  return join.on && join.cb.line && app.client == join.cb.line;
}

bool Finding::callBackStandsDown(const std::string& ip) {
  {
    std::lock_guard lock(app.mu);
    // Only a redial to the join's own host stands down; one to another address goes ahead.
    if (!callBackLineLocked() || ip != join.ip) return false;
  }
  app.rec->Note("NET", "📞 a redial of the join stood down: the host's call-back is the line");
  return true;
}

// Call with app.mu held. The conditions are tested again because callBackTake let go of the lock
// before the dial. False changes nothing and leaves cb.fd open, for callBackRefused to close.
bool Finding::callBackJoinLocked(const callBackLine& cb, const std::string& ip,
                                 const std::shared_ptr<party::Client>& c) {
  if (!joinLiveLocked(cb.gen) || app.netHold || ip != join.ip ||
      (app.client && app.client->LineOpen()))
    return false;
  joinBringLocked(cb.gen);
  // The call is booked like a dial of this PC's own, in flight from now, so the join treats both
  // the same way.
  jw.dials++;
  jw.waiting = false;
  jw.inFlight = c;
  jw.dialAt = app.now();
  join.cb.line = c;
  return true;
}

void Finding::callBackRefused(const callBackLine& cb) {
  ::close(cb.fd);
  app.rec->Note("NET",
                "📞 the host's call came as the join ended or this PC's own dial got its line "
                "— the call is closed");
}

// ---- the host: a member asks to be called back ----

Advertised Finding::advertiseParty(const std::string& name, int port, const std::string& id) {
  Advertised a;
  std::optional<Advertising> how = seamAdvertising();
  // With advertising off adv stays null and both flags false.
  if (!how) return a;
  a.adv = std::make_shared<Advertiser>(discovery::SanitizeName(name), port, how->hooks);
  // Set before start, so that no request can arrive while there is no handler for it.
  a.adv->SetDialMe(id, [this](const discovery::DialMe& d, const std::string& from) {
    onDialMe(d, from);
  });
  std::tie(a.hello, a.mdns) = a.adv->start(how->bind, how->mdns);
  return a;
}

// Answers only while this PC hosts. The host is copied under the lock and the dialling back is
// done without it.
void Finding::onDialMe(const discovery::DialMe& d, const std::string& fromIp) {
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
  }
  if (!h) return;
  const std::optional<discovery::HostPort> to = discovery::SplitDialMeTo(d.To);
  // A To that cannot be split is passed on as an empty host. Code 0 means the call is being made;
  // any other comes with the words that say why not.
  const auto [code, words] = seamDialBack(h, d.Id, d.N, fromIp, d.Port, to ? to->Host : "");
  const std::string label = d.Name.empty() ? d.Id : d.Name + " (" + d.Id + ")";
  if (code == 0) {
    app.rec->Note("NET",
                  fmt::format("📞 {} at {} cannot reach this PC's party and asks to be called "
                              "back (its call #{}): {}",
                              label, fromIp, d.N, words));
    return;
  }
  {
    std::lock_guard lock(app.mu);
    const int64_t t = app.now();
    // Refusals are noted once in 10 s for each id: after a note at 5000 one at 12000 is silent,
    // and one at 15000 is noted and restarts the time. With 64 ids held, a new id gets no note.
    auto it = cbNoted.at.find(d.Id);
    if (it == cbNoted.at.end()) {
      if (cbNoted.at.size() >= kNotedIds) return;
      cbNoted.at.emplace(d.Id, t);
    } else {
      if (t - it->second < kNotedEveryMs) return;
      it->second = t;
    }
  }
  app.rec->Note("NET",
                fmt::format("📞 {} at {} asks to be called back (its call #{}) — not dialled: {}",
                            label, fromIp, d.N, words));
}

}  // namespace palimbrosa::app

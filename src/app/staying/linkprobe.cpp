// The link probe: once a lost host did not come back on the first quick redial, knock at once on
// the host, on up to six other members, on the gateway and on this PC's own party port (which
// must refuse), and say a hello to the host; then redial a host that is there, hold while this
// PC's own link is down, or hand over to the successor choice.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/app.h"
#include "app/core/seams.h"
#include "app/party/party.h"
#include "app/staying/staying.h"
#include "engine/migration.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {
namespace {

// Shared by the knocks and the hello, which run side by side, so the hello adds little waiting
// time.
constexpr int kKnockMs = 800;
constexpr int kGatewayPort = 53;
// The gateway is knocked in addition to these.
constexpr size_t kMaxWitnesses = 6;
// Three answers in a row lead to a redial; the fourth goes to electOrDial instead.
constexpr int kMaxBacks = 3;
constexpr int64_t kWokeMs = 60000;
constexpr int64_t kHoldCapMs = 45000;
// The shorter cap for the PC that PickSuccessor names.
constexpr int64_t kSuccessorHoldCapMs = 8000;
constexpr int64_t kReprobeMs = 3000;

// The hello's answer, handed from its task to the knocks' (a channel of one).
struct helloBox {
  std::mutex mu;
  // The _any kind is needed because its wait takes a stop token, which std::condition_variable
  // does not offer.
  std::condition_variable_any cv;
  // Tells "asked, no answer" apart from "still asking"; both leave answer empty.
  bool done = false;
  std::optional<discovery::HelloAnswer> answer;
};

const char* hostKnockText(int k) {
  if (k == discovery::kOpen) return "it answered";
  if (k == discovery::kRefused) return "its device refused";
  return "silence";
}

}  // namespace

// The order of the tests matters. With the host silent and the own port refusing, one answer from
// four witnesses gives 1, none from four gives 2, and no witnesses at all gives 3.
int linkVerdict(int hostKnock, int ownKnock, int witnesses, int answered) {
  if (hostKnock == discovery::kOpen) return 0;
  // Only this PC's own closed port refusing shows that its link carries anything at all.
  if (ownKnock != discovery::kRefused) return 3;
  // A refusal comes from a device that is reachable but has nothing listening on the party's port.
  if (hostKnock == discovery::kRefused) return 1;
  if (answered > 0) return 1;
  // Without witnesses, silence says nothing about which side is down.
  return witnesses > 0 ? 2 : 3;
}

// The endings are tested in the order onLinkKnocks decides: a hello outweighs the verdict, and
// woke comes before verdict 2 because a finding after a sleep carries that verdict too.
std::string linkProbeLine(const linkFinding& f) {
  std::string hello;
  if (f.hello)
    hello = fmt::format("answered — {}, party port {}", wire::Quote(f.hello->Name), f.hello->Port);
  else
    hello = f.hostKnock != discovery::kOpen ? "no answer" : "not asked (its party answered)";
  std::string end;
  if (f.verdict == 0)
    end = "the host answers again";
  else if (f.hello)
    end = "the host is there: its device answers its hello with a party";
  else if (f.woke)
    end =
        "this PC woke moments ago: the host's silence is not taken for its absence — holding, "
        "knocking again";
  else if (f.verdict == 1)
    end = "the host is gone (the room answers, the host does not)";
  else if (f.verdict == 2)
    end = "this PC's own link is down (nothing answers it)";
  else
    end = "no evidence either way";
  return fmt::format(
      "🔁 lost the host: knocked on it ({}), on {} other device(s) ({} answered) and on this PC's "
      "own closed port ({}); its hello: {} — {}",
      hostKnockText(f.hostKnock), f.witnesses, f.answered,
      f.ownKnock == discovery::kRefused ? "refused, as it should be"
                                        : "not readable here: no evidence",
      hello, end);
}

// Copies what the probe needs under the lock, then knocks without it. The result goes to
// onLinkKnocks with the generation taken here, so a reset in between makes it void.
void Staying::startLinkProbe() {
  int64_t gen = 0;
  std::string ip;
  int port = 0;
  std::vector<wire::Member> list;
  bool noHost = false;
  {
    std::lock_guard lock(app.mu);
    // The flag keeps a second probe from starting beside the first; onLinkKnocks clears it.
    if (lk.probing || app.role != 2 || app.userLeft) return;
    if (app.hostIp.empty()) {
      lk.verdict = 3;
      noHost = true;
    } else {
      lk.probing = true;
      gen = lk.gen;
      ip = app.hostIp;
      port = app.hostPort;
      list = app.members;
    }
  }
  // Called here and not in the block above, so that app.mu is free by then.
  if (noHost) {
    electOrDial();
    return;
  }
  const std::string me = app.ownId();
  const std::string own = seamLinkOwnIp();
  std::vector<std::string> witnesses;
  for (const wire::Member& m : list) {
    if (witnesses.size() >= kMaxWitnesses) break;
    // Leaves out the host, this PC, loopback and repeated addresses. An answer from this PC itself
    // would read as "the room answers" while its link is down.
    const std::string& a = m.Ip;
    if (a.empty() || m.Id == me || a == ip || a == own || !wire::PrivateIp(a) ||
        a.starts_with("127.") || std::ranges::find(witnesses, a) != witnesses.end())
      continue;
    witnesses.push_back(a);
  }
  std::string gateway = seamGateway();
  // A gateway that is the host, this PC or already a witness is blanked, so that no device is
  // counted twice or vouches for itself.
  if (gateway == ip || gateway == own || !wire::PrivateIp(gateway) ||
      std::ranges::find(witnesses, gateway) != witnesses.end())
    gateway.clear();

  app.go("the link knocks", [=, this](std::stop_token st) {
    // Shared by both tasks, because this one may finish while the hello is still waiting for its
    // answer.
    auto box = std::make_shared<helloBox>();
    app.go("the link hello", [ip, box](std::stop_token) {
      std::optional<discovery::HelloAnswer> a = seamHello(ip, seamDiscoveryPort.get(), kKnockMs);
      std::lock_guard lock(box->mu);
      box->answer = std::move(a);
      box->done = true;
      box->cv.notify_all();
    });
    const discovery::KnockVerdicts v =
        seamKnockAll(own, ip, port, witnesses, seamPartyPort.get(), gateway, kKnockMs);
    linkFinding f;
    f.hostKnock = v.host;
    f.ownKnock = v.own;
    f.witnesses = v.count;
    f.answered = v.answered;
    // An open party port settles the verdict, so the hello's answer is neither awaited nor used.
    if (v.host != discovery::kOpen) {
      std::unique_lock lock(box->mu);
      // Returns false when a stop is requested before the answer is in.
      if (!box->cv.wait(lock, st, [&] { return box->done; })) return;
      f.hello = box->answer;
    }
    onLinkKnocks(gen, ip, port, std::move(f));
  });
}

// Settles the next step under the lock and carries it out after letting go. The outcomes are a
// redial, a hold with another probe to follow, or electOrDial.
void Staying::onLinkKnocks(int64_t gen, const std::string& ip, int port, linkFinding f) {
  f.verdict = linkVerdict(f.hostKnock, f.ownKnock, f.witnesses, f.answered);
  const int64_t t = app.now();
  const int64_t woke = app.wokeAt.load();
  // Soon after a sleep, a silent host leads to a hold instead. Woken at 100,000, a probe at
  // 130,000 holds and one at 160,000 does not. A refusal is left as it is, since it is an answer.
  if (f.verdict == 1 && f.hostKnock == discovery::kNoAnswer && woke > 0 && woke <= t &&
      t - woke < kWokeMs) {
    f.verdict = 2;
    f.woke = true;
  }
  const std::string me = app.ownId();
  enum class Next { redial, hold, elect } next = Next::elect;
  std::string ladderLine;
  std::string what;
  int redialPort = port;
  bool holdBegun = false;
  int64_t cap = 0;
  {
    std::lock_guard lock(app.mu);
    // Comes before the flag is cleared: after a reset, probing may belong to a newer probe.
    if (gen != lk.gen) return;
    lk.probing = false;
    if (app.userLeft || app.role != 2 || app.connected) return;
    // A hello counts as a host that is there even when the knock was refused or met silence.
    if (f.verdict == 0 || f.hello) {
      if (++lk.backs <= kMaxBacks) {
        lk.verdict = -1;
        lk.holdSince = 0;
        reconnects = 1;
        what = "the host again";
        // The hello can name another port when the knocked one did not open. It is stored in
        // app.hostPort, so later dials use it too.
        if (f.hello && f.hostKnock != discovery::kOpen && f.hello->Port >= 1 &&
            f.hello->Port != app.hostPort) {
          what = fmt::format("the host on its party's new port {} (was {})", f.hello->Port,
                             app.hostPort);
          app.hostPort = f.hello->Port;
        }
        redialPort = app.hostPort;
        next = Next::redial;
      } else {
        lk.verdict = 3;
        ladderLine = fmt::format(
            "🔁 the host answered {} times but never took this PC's line — the ladder decides",
            lk.backs);
      }
    } else if (f.verdict == 2) {
      std::optional<wire::Member> s = engine::PickSuccessor(app.members);
      // A PC that would take over waits 8 s and the others 45 s; after a sleep it is 45 s for
      // both.
      cap = s && s->Id == me && !f.woke ? kSuccessorHoldCapMs : kHoldCapMs;
      // Set by the first probe of a hold and kept by the repeats, so the time adds up: with an 8 s
      // cap, a repeat at 6 s holds on and one at 9 s goes to electOrDial.
      if (lk.holdSince == 0) {
        lk.holdSince = t;
        holdBegun = true;
      }
      if (t - lk.holdSince < cap) {
        lk.verdict = 2;
        next = Next::hold;
      } else {
        lk.verdict = 3;
        ladderLine =
            fmt::format("🔁 nothing has answered this PC for {} s — running the ladder as before",
                        (t - lk.holdSince) / 1000);
      }
    } else {
      lk.verdict = f.verdict;
    }
  }
  app.rec->Note("NET", linkProbeLine(f));
  if (!ladderLine.empty()) app.rec->Note("NET", ladderLine);
  switch (next) {
    case Next::redial:
      redialLater(0, ip, redialPort, what);
      return;
    case Next::hold:
      // Only the probe that begins the hold shows the message and starts the cap's timer; repeats
      // would otherwise add one more of each.
      if (holdBegun) {
        app.emit({{"m", "toastKey"}, {"key", "NET_LINK_HOLD_PC"}, {"n", 0}});
        linkHoldCap(gen, cap);
      }
      // Keeps the cycle going: wait 3 s, probe, and come back here as long as the verdict stays 2.
      linkReprobe(gen);
      app.partyFacet().pushParty();
      return;
    case Next::elect:
      electOrDial();
      return;
  }
}

// Ends the hold on time even if no probe result arrives to notice it. It does nothing if the hold
// has already ended another way.
void Staying::linkHoldCap(int64_t gen, int64_t capMs) {
  const int64_t at = app.now() + capMs;
  app.go("the link hold's cap", [=, this](std::stop_token st) {
    if (!app.waitUntil(st, at)) return;
    int64_t secs = 0;
    {
      std::lock_guard lock(app.mu);
      if (gen != lk.gen || app.role != 2 || app.connected || app.userLeft || lk.verdict != 2)
        return;
      // A probe or a reprobe still under way belongs to the hold that ends here.
      ++lk.gen;
      lk.probing = false;
      lk.verdict = 3;
      secs = (app.now() - lk.holdSince) / 1000;
    }
    app.rec->Note(
        "NET", fmt::format("🔁 nothing has answered this PC for {} s — running the ladder as before",
                           secs));
    electOrDial();
  });
}

// The next round of a hold. It probes again while the host's address is on this PC's subnet, and
// otherwise turns to holdForNetwork.
void Staying::linkReprobe(int64_t gen) {
  const int64_t at = app.now() + kReprobeMs;
  app.go("the next link knock", [=, this](std::stop_token st) {
    if (!app.waitUntil(st, at)) return;
    std::string ip;
    {
      std::lock_guard lock(app.mu);
      if (gen != lk.gen || app.role != 2 || app.connected || app.userLeft || lk.verdict != 2 ||
          lk.probing)
        return;
      ip = app.hostIp;
    }
    if (seamOnSubnet(ip)) {
      startLinkProbe();
      return;
    }
    {
      std::lock_guard lock(app.mu);
      // The reset also moves the generation on, so the pending cap timer of this hold finds itself
      // out of date.
      lk.reset();
    }
    holdForNetwork();
  });
}

}  // namespace palimbrosa::app

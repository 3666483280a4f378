// One PC as the application tests see it: an App on a clock moved by hand, the page it talks
// to, a window that counts its flashes, and the moves into a real party over loopback.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "../pagewords.h"
#include "../race_wait.h"
#include "app/app.h"
#include "app/core/seams.h"
#include "app/finding/advertiser.h"
#include "app/party/party.h"
#include "wire/codec.h"

namespace palimbrosa::app::testing {

// What reached the page, decoded.
class PageLog : public Sender {
 public:
  void Send(const std::string& json) override {
    auto m = wire::Decode(json);
    if (!m.ok()) return;
    std::lock_guard lock(mu_);
    got_.push_back(*m);
  }
  // The messages named m, in order.
  std::vector<wire::Object> named(const std::string& m) const {
    std::lock_guard lock(mu_);
    std::vector<wire::Object> out;
    for (const wire::Object& o : got_)
      if (wire::OptString(&o, "m", "") == m) out.push_back(o);
    return out;
  }
  size_t count(const std::string& m) const { return named(m).size(); }

 private:
  mutable std::mutex mu_;
  std::vector<wire::Object> got_;
};

// A window that does nothing; a test's window overrides only the operations it watches.
class NullShell : public Shell {
 public:
  void Close() override {}
  void Flash() override {}
  void IdleTouch(double, double) override {}
  void Minimize() override {}
  void OpenExternal(const std::string&) override {}
  void SetFullscreen(bool) override {}
  void SetMicAllowed(bool) override {}
  void SetTitle(const std::string&) override {}
  void ShowInFolder(const std::string&) override {}
};

// A window that only counts how often it was asked to flash.
class FlashCounter : public NullShell {
 public:
  void Flash() override { flashes++; }
  std::atomic<int> flashes{0};
};

// A party member named by its id.
inline wire::Member member(const std::string& id, bool rest = false, bool out = false) {
  wire::Member m;
  m.Id = id;
  m.Name = id;
  m.Rest = rest;
  m.Out = out;
  return m;
}

// This PC's tune as its settings hold it now.
inline int64_t nudgeOf(const Settings& s) {
  int64_t ms = 0;
  s.Read([&](const SettingsFields& f) { ms = f.NudgeMs; });
  return ms;
}

// How long the tests wait for what other tasks (party lines, the App's own) bring. The thread
// checker's build runs only the race tests, on a machine it slows many times over: there a wait
// runs out only where a deadlock would (its failures say so).
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kWait = racing::kDeadlockAfter;
#else
inline constexpr std::chrono::milliseconds kWait = std::chrono::seconds(10);
#endif

// Polls pred until it holds, for what other tasks (party lines) bring; false after `wait` (a race
// test, which is no test of speed, waits racing::kDeadlockAfter in every build).
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds wait = kWait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The same poll for a race test: it gives up only where a deadlock would, in every build.
inline bool eventuallyOrDeadlock(const std::function<bool()>& pred) {
  return eventually(pred, racing::kDeadlockAfter);
}

// Hands out the ticks of a loop paced by it (App::setClockPace): tick(n) lets n more ticks run
// and returns once all of them have run.
class TickGate {
 public:
  std::function<bool(std::stop_token, int64_t)> pace() {
    return [this](std::stop_token st, int64_t) { return next(st); };
  }
  void tick(int n) {
    std::unique_lock lock(mu_);
    granted_ += n;
    cv_.notify_all();
    // The loop has run a tick once it comes back for the next one.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return asked_ > granted_; }))
      ADD_FAILURE() << "the loop did not run its ticks";
  }

 private:
  bool next(std::stop_token st) {
    std::unique_lock lock(mu_);
    asked_++;
    cv_.notify_all();
    if (!cv_.wait(lock, st, [&] { return ran_ < granted_; })) return false;
    ran_++;
    return true;
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t granted_ = 0;  // ticks let run
  int64_t asked_ = 0;    // times the loop asked for a tick
  int64_t ran_ = 0;      // ticks begun
};

// Waits until the karaoke work queue (running once the App is started) has run everything
// posted to it before; false after `wait`.
inline bool drained(App& app, std::chrono::milliseconds wait = kWait) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  app.post([done] { done->set_value(); });
  return ran.wait_for(wait) == std::future_status::ready;
}

// Binds fd to a loopback port the system picks; that port.
inline int bindLoopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port of that socket type that nothing holds right now on any address. It lies below the
// range the system hands out to outgoing connections: a port from that range, once let go, can
// be taken by a connection some other test makes before this one binds it.
inline int freePort(int type) {
  thread_local std::minstd_rand pick{std::random_device{}()};
  for (int tries = 0; tries < 100; tries++) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(20000 + pick() % 12000));
    const int fd = socket(AF_INET, type, 0);
    const bool unheld = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (unheld) return ntohs(a.sin_port);
  }
  const int fd = socket(AF_INET, type, 0);
  const int port = bindLoopback(fd);
  close(fd);
  return port;
}
// A loopback port that nothing listens on: a member dialling it stays in the party, unwelcomed.
inline int deadPort() { return freePort(SOCK_STREAM); }

// Advertising of the parties the tests host: on 127.0.0.1 at port (0: any), without mDNS, with
// 127/8 peers taken as LAN peers, so that no test sends on the machine's network.
inline void advertiseOnLoopback(int port) {
  seamAdvertising.replace([port]() -> std::optional<Advertising> {
    return Advertising{"127.0.0.1:" + std::to_string(port), false, {{}, true, {}}};
  });
}

struct Peer {
  // settingsAt: the settings file; "" keeps them in memory.
  explicit Peer(const std::string& id, const std::string& name, const std::string& settingsAt = "")
      : me(id), settings(std::make_shared<Settings>(settingsAt)) {
    advertiseOnLoopback(0);
    settings->Set([&](SettingsFields& s) {
      s.Id = id;
      s.Name = name;
    });
    app->setClock(&clock);
    app->Attach(page, window);
  }
  ~Peer() { app->leaveParty("the test is over"); }

  // Hosts a party on a free port, advertised on 127.0.0.1 at discoveryPort; the party's port,
  // or 0.
  int host(bool locked) {
    const int was = seamPartyPort.replace(0);
    discoveryPort = freePort(SOCK_DGRAM);
    advertiseOnLoopback(discoveryPort);
    app->createParty("Fun", locked);
    advertiseOnLoopback(0);
    seamPartyPort.replace(was);
    const wire::Object view = lastParty();
    return wire::OptInt(&view, "port", 0);
  }
  // Joins the party at the loopback port.
  void join(int port) { app->partyFacet().dialPartyVia("127.0.0.1", port, false, false); }

  // The last party view, after a fresh push.
  wire::Object lastParty() {
    app->partyFacet().pushParty();
    return page->named("party").back();
  }
  wire::List asks() { return lastParty().at("asks").list(); }
  // Waits for the party view to satisfy pred (as pushed by the party's own tasks).
  bool viewBecomes(const std::function<bool(const wire::Object&)>& pred) {
    return eventually([&] {
      auto views = page->named("party");
      return !views.empty() && pred(views.back());
    });
  }
  // The texts of the log lines on that channel, oldest first.
  std::vector<std::string> notes(const std::string& channel) const {
    std::vector<std::string> out;
    const std::string mark = "  " + channel + "  ";
    for (const std::string& l : rec->Tail(1000))
      if (size_t at = l.find(mark); at != std::string::npos)
        out.push_back(l.substr(at + mark.size()));
    return out;
  }
  // Those of them that start with prefix.
  std::vector<std::string> notesStarting(const std::string& channel,
                                         const std::string& prefix) const {
    std::vector<std::string> out = notes(channel);
    std::erase_if(out, [&](const std::string& n) { return n.rfind(prefix, 0) != 0; });
    return out;
  }
  int linesWith(const std::string& part) const {
    int n = 0;
    for (const std::string& l : rec->Tail(1000))
      if (l.find(part) != std::string::npos) n++;
    return n;
  }
  // Moves the clock by ms and runs the reminders that came due.
  void after(int64_t ms) {
    clock.Advance(ms);
    app->runDueTimers();
  }

  const std::string me;
  int discoveryPort = 0;  // where the party host() made is advertised
  mono::Manual clock;
  std::shared_ptr<Settings> settings;
  std::shared_ptr<Recorder> rec = Recorder::NewRecorder("", 1000);
  std::unique_ptr<App> app = App::New(settings, rec, "6.65.1", "test");
  std::shared_ptr<PageLog> page = std::make_shared<PageLog>();
  std::shared_ptr<FlashCounter> window = std::make_shared<FlashCounter>();
};

// The texts of the notes the page was given, in order.
inline std::vector<std::string> noteTexts(const Peer& p) {
  std::vector<std::string> out;
  for (const wire::Object& o : p.page->named("note"))
    out.push_back(pagewords::shown(o));
  return out;
}

}  // namespace palimbrosa::app::testing

// Whether a host is still there: a door knock tries one TCP connection (one connection request,
// no retries, so it costs at most its time-out), KnockAll knocks at the host, this PC and others
// at once and returns as soon as their verdicts settle the question, and the host watch follows
// one host's mDNS answers for the party service while this PC joins it.
// Any thread may knock; a watch's Ask, CallsBack and Stop may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "discovery/ip.h"
#include "discovery/udp.h"

namespace palimbrosa::discovery {

// Knock verdicts.
inline constexpr int kOpen = 0;      // the connection was accepted (and closed at once)
inline constexpr int kRefused = 1;   // the machine is there, nothing listens on the port
inline constexpr int kNoAnswer = 2;  // anything else: the time-out, bad arguments

int Knock(const std::string& ip, int port, int timeoutMs);

// One TCP connection attempt to ip:port within timeoutMs, closed at once when it succeeds; with
// oneSyn the connection request is not retried. The verdict as a knock gives it.
int dialOnce(const IPv4& ip, int port, int timeoutMs, bool oneSyn);

struct KnockVerdicts {
  int own = kNoAnswer;
  int host = kNoAnswer;
  int count = 0;     // other addresses, plus 1 with a gateway
  int answered = 0;  // of those, how many gave kOpen or kRefused
};

// Knocks at once at own:port, host:hostPort, each other:port and gateway:53 (when given); returns
// when the verdicts settle whether the host or this PC's own link is there, at the latest
// timeoutMs + 400 ms after the start. Knocks still under way count as no answer.
KnockVerdicts KnockAll(const std::string& own, const std::string& host, int hostPort,
                       const std::vector<std::string>& others, int port,
                       const std::string& gateway, int timeoutMs);

// Follows one host's mDNS answers for the party service.
class MdnsWatch {
 public:
  using Seen = std::function<void(const std::string& name, int port)>;
  ~MdnsWatch();

  // Sends one question for the party service from the watch's socket.
  void Ask();
  // The host's last sighting said it accepts call-back requests.
  bool CallsBack() const;
  // Ends the watch; no seen call runs after it returns. Safe more than once.
  void Stop();

  struct State;

 private:
  friend std::shared_ptr<MdnsWatch> WatchMdns(const std::string& ip, Seen seen);
  explicit MdnsWatch(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Starts a watch of the host at ip (IPv4, or IPv4-mapped); none when the address is not IPv4,
// seen is missing or the mDNS socket cannot be opened.
std::shared_ptr<MdnsWatch> WatchMdns(const std::string& ip, MdnsWatch::Seen seen);

}  // namespace palimbrosa::discovery

// The join ladder: a person-chosen join from its first dial to the host's welcome or to giving
// up. Before each dial this PC says hello on the discovery port, watches its neighbour (ARP)
// entry for the host and waits briefly for the hello's answer when the host is not resolved yet;
// it adopts a party port the host advertises, redials after time-outs, offers "host from this
// PC" from the second time-out and gives up once the join is older than joinGiveUpMs.
// Every field below is under the App's main lock. Every task of a run carries its generation and
// re-checks it under the lock before it acts, so raising the generation cancels them all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/core/seams.h"
#include "app/finding/callback.h"
#include "discovery/advertiser.h"
#include "netprobe/link.h"

namespace palimbrosa::party {
class Client;
}

namespace palimbrosa::app {

// The last unicast hello of a run.
struct joinHello {
  int64_t at = 0;  // when it went out; 0 none
  bool answered = false;
  discovery::HelloAnswer answer;
  int64_t answerAt = 0;
};

// The run's call-back: the listener the host is to call, and its requests.
struct joinCallBack {
  std::shared_ptr<callBackPort> ln;
  std::shared_ptr<callBackTimer> expire;  // closes ln at the join's give-up time
  int n = 0;            // requests made during this join, sent or not; the view's "cb"
  int lastN = 0;        // the call number of the last request
  int64_t lastAt = 0;   // when it was made; 0 none
  bool noCbSaid = false;  // "the host answers no call-backs" has been logged
  std::shared_ptr<party::Client> line;  // the client on the host's call-back connection
};

struct joinRun {
  bool on = false;
  int64_t gen = 0;  // every run and every end of one takes the next number
  std::string ip;
  int port = 0;
  int64_t startAt = 0;
  int timeouts = 0;
  int64_t seenAt = 0;  // when the host was last known to be there; 0 never
  std::string seenHow;
  bool offered = false;   // "host from this PC" has been offered
  bool cmdsSaid = false;  // the terminal hint has been logged
  joinHello hello;
  std::shared_ptr<joinEar> ear;
  int ads = 0;  // mDNS answers from the host during the run
  int adPort = 0;
  int64_t adAt = 0;
  joinCallBack cb;
  std::string heardName;
};

// The dial bookkeeping of one join generation; a use by another generation clears it first.
struct joinWait {
  int64_t gen = 0;
  bool watching = false;   // the neighbour watch runs
  bool read = false;       // the entry was read at least once
  bool reachable = false;  // at the last reading
  int64_t turnAt = 0;      // when it last turned reachable
  int dials = 0;
  bool waiting = false;  // a dial waits for the hello's answer
  std::shared_ptr<party::Client> inFlight;
  int64_t dialAt = 0;
};

// The age past which the host counts as not seen.
inline constexpr int64_t kJoinSeenMs = 19000;
inline constexpr int64_t kJoinHelloEveryMs = 2000;
inline constexpr int64_t kJoinHelloWaitMs = 1200;
inline constexpr int64_t kJoinHelloAnswerMs = 5000;
inline constexpr int64_t kJoinReplaceMs = 300;

// "Wi-Fi -55 dBm, 5 GHz channel 36 (5180 MHz), 866 Mbps" and the like.
std::string joinLinkWords(const netprobe::Link& link);
// What became of the run's last hello, as of now.
std::string joinHelloLine(const joinHello& h, int64_t now);
// The host's mDNS answers during the run, as of now.
std::string joinAdvertLine(const joinRun& r, int64_t now);

}  // namespace palimbrosa::app

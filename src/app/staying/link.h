// After a lost line, which side went away (the link probe), and the search for the party on a
// new network. The fields are under the App's main lock; every task of the probe and of the
// search carries its generation and does nothing once the generation moved on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/advertiser.h"

namespace palimbrosa::party {
class Client;
}

namespace palimbrosa::app {

// The link probe's state.
struct linkRun {
  int verdict = -1;      // -1 none; 1 host gone; 2 own link down (holding); 3 no evidence
  int64_t holdSince = 0;  // the start of the hold for a dead own link; 0 none
  int backs = 0;         // times the host answered a probe since the last reset
  int64_t gen = 0;       // bumped by every reset and by the hold's cap
  bool probing = false;

  void reset() {
    verdict = -1;
    holdSince = 0;
    backs = 0;
    probing = false;
    ++gen;
  }
};

// The knock codes the probe's verdict reads (those of discovery's door knocks): 0 open,
// 1 refused, 2 no answer. witnesses counts the members and the gateway knocked, answered those
// that were open or refused. 0 the host answers again, 1 gone, 2 own link down, 3 no evidence.
int linkVerdict(int hostKnock, int ownKnock, int witnesses, int answered);

// What the probe found, for its log line.
struct linkFinding {
  int hostKnock = 2;
  int ownKnock = 2;
  int witnesses = 0;
  int answered = 0;
  std::optional<discovery::HelloAnswer> hello;
  int verdict = 3;
  bool woke = false;  // the host's silence right after a sleep is not taken for its absence
};
std::string linkProbeLine(const linkFinding& f);

// One party seen on the new network.
struct moveCand {
  std::string name;
  std::string ip;
  int port = 0;
  std::string key() const { return ip + ":" + std::to_string(port); }
};

// The search for the party on a new network.
struct moveRun {
  bool on = false;
  int64_t gen = 0;
  bool tried = false;  // a search began since the last welcome
  std::string hostId;
  std::string party;   // the party's name as a datagram carries it
  std::string oldIp;
  int oldPort = 0;
  std::string newIp;
  int64_t startAt = 0;
  std::function<void()> stop;  // stops the scan
  std::set<std::string> found;
  std::vector<moveCand> cands;
  std::shared_ptr<party::Client> line;
  bool dialing = false;
  moveCand to;
  std::set<std::string> knocked;
  bool knockingSoon = false;
};

}  // namespace palimbrosa::app

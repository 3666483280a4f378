// What this PC keeps of the party's people-facing side: the deck asks and their reminders, the
// invitation on show, the party's volume and this PC's rest. The record has a lock of its own,
// never held together with App's mu: take mu first for what it guards, let go, then take this.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/nethealth/net.h"
#include "netbook/view.h"
#include "party/timers.h"

namespace palimbrosa::party {
struct FreshJoin;
}  // namespace palimbrosa::party

namespace palimbrosa::app {

// A device that asked for the deck, or that the master role is offered to.
struct deckSeen {
  std::string id;
  std::string name;
};

struct netRecord {
  std::mutex mu;

  // ---- asks and their reminders ----
  std::vector<deckSeen> deck;     // members asking for the deck, in arrival order; at most 24
  std::optional<deckSeen> master;  // the pending master offer (hosting only)
  bool masterKept = false;         // the person keeps the deck open in this party: no offers
  int64_t askGen = 0;              // raised by every new party and every end of one
  std::string askAlertKey;         // "kind:id" of the ask the reminders are about
  int askAlerts = 0;               // flashes given for it, at most 3
  std::set<std::string> askAlerted;
  std::string askAnsweredKey;
  int64_t askAnsweredAt = 0;
  std::shared_ptr<party::Timer> askTimer;

  // ---- the invitation on show ----
  std::string invShowing;  // its id; empty when none
  int64_t invShownAt = 0;
  std::string invIp;
  int invPort = 0;
  int invSeq = 0;
  int64_t invQuietUntil = 0;
  std::string invMutedIp;
  int64_t invMutedUntil = 0;

  // ---- the join the person chose ----
  std::shared_ptr<party::FreshJoin> fj;  // its token until its first welcome; none after

  // ---- the party's volume and this PC's rest ----
  int partyVol = -1;     // the party volume last heard, 0..100; -1 none
  int64_t volGen = 0;    // raised by every new party and every end of one
  int volLastSent = -1;  // the last volume this PC sent and has not heard back; -1 none
  int64_t volLastSentAt = 0;
  int64_t volRunAt = 0;
  int ownSetPct = -1;  // this PC's level made the party's volume, and when
  int64_t ownSetAt = 0;
  bool resting = false;  // this PC rests
  bool restAuto = false;
  std::string restBy;

  // ---- the network report loop and the health view (nethealth/net.cpp) ----
  int64_t gen = 0;  // raised by every start and stop of the loop; late timers check it
  std::function<netprobe::Link(const std::string&)> probe;  // made per party by netStart
  std::shared_ptr<party::Timer> tick;
  int64_t lastLogAt = 0;
  std::optional<std::vector<int64_t>> totals;  // the page's player totals as last received
  int64_t totalsAt = 0;
  std::vector<std::shared_ptr<totalsWait>> waiting;
  int64_t lastFlipAt = 0;
  std::shared_ptr<party::Timer> flipTimer;
  bool lastQuietSent = false;
  bool lastPlayingSent = false;
  int64_t lastStallSent = kNoStallMark;
  std::optional<netbook::View> view;  // the host's latest health view, and its page copy
  std::optional<wire::Object> viewJSON;
  std::string alias;  // the name the master gave this PC for this party
};

}  // namespace palimbrosa::app

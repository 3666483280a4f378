// The party's line and its survival: the App's staying facet. After a welcomed line is lost (or a
// dial nothing else took fails) it walks the ladder: a quick redial, the link probe that tells a
// gone host from this PC's own dead link, the successor choice and the take-over, one last call
// to the lost host. Off the party's network it holds the party, keeps the songs added meanwhile
// and looks for the party on the new network; before a welcome it knocks again on a host that
// refused this PC or never spoke.
//
// The facet is made with its App and lives as long as it. Its fields are under the App's main
// lock (app.mu), except goodOff and goodOffSet, which any task reads; it reaches the party's
// fields, the clock, the page and the tasks through app, under the App's lock rules: nothing is
// sent, emitted or dialled while app.mu is held. Whether the party is held (app.netHold) stays on
// the App: the join ladder, the welcome and the party view read it too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/staying/link.h"
#include "wire/member.h"
#include "wire/playback_state.h"
#include "wire/queue_item.h"

namespace palimbrosa::clock {
class Sync;
}
namespace palimbrosa::party {
class Client;
class Host;
}  // namespace palimbrosa::party

namespace palimbrosa::app {

class App;

class Staying {
 public:
  explicit Staying(App& app);
  Staying(const Staying&) = delete;
  Staying& operator=(const Staying&) = delete;

  // ---- after a lost line (rejoin.cpp) ----
  // The ladder's next step after a welcomed line was lost, or a dial nothing else took.
  void migrationOrReconnect();
  // The lost-line ladder's one delayed redial, as a reconnect.
  void redialLater(int64_t ms, const std::string& ip, int port, const std::string& label);
  // A failed dial for lack of a route: redials every 1.5 s for 45 s; true when it took it.
  bool noRouteRedial(const std::shared_ptr<party::Client>& c);
  // The successor choice (takeover.cpp): this PC takes the party over, dials the successor, or
  // gives the party up after the lost host's last call. Never under mu.
  void electOrDial();
  wire::PlaybackState takeoverState(int64_t nowMs, const wire::PlaybackState& s);
  // The welcome handler's first question as a member: true drops the welcome (another party).
  bool moveRefuses(const std::vector<wire::Member>& list);
  // mu held: ends a search; gives back the scan's stop, to be called once mu is released.
  std::function<void()> moveEndLocked();
  // A failed line of the search's candidate; true when the search took it.
  bool moveLineFailed(const std::shared_ptr<party::Client>& c, const std::string& reason);
  // The watch after every dial: a line the host spoke on but did not welcome within
  // welcomeWaitMs is knocked on again; on a task of its own.
  void welcomeWatch(const std::shared_ptr<party::Client>& c);
  // mu held, on every welcome: the line's host is hostId; the kept clock offset stays only for
  // that same host.
  void lineWelcomedLocked(const std::string& hostId);
  // A settled clock estimate of the member's own line, kept for a take-over.
  void noteGoodOffset(const std::shared_ptr<const clock::Sync>& sync, int64_t offsetMs);
  // The kept clock offset to the host (ms) and whether one is kept; any task.
  std::pair<int64_t, bool> keptOffset() const { return {goodOff.load(), goodOffSet.load()}; }

  // ---- holding the party while this PC is off its network (netheld.cpp) ----
  // True when the song was held (or dropped as one too many) instead of going to the party.
  bool holdQueueAdd(const wire::QueueItem& item);
  // Sends the held songs once a line is welcomed or this PC hosts; on a task of its own.
  void flushPendingQueue();

  // ---- the host's refusals before the welcome (knocksoon.cpp) ----
  // After the host refused this PC before its welcome: knocks again refusalWaitMs later when
  // nothing changed; on a task of its own.
  void knockSoon(const std::shared_ptr<party::Client>& c, const std::string& reason);
  void knockAgain(const std::shared_ptr<party::Client>& c, const std::string& reason);

  // ---- the party's moves between roles (party/roles.cpp) and the line's reports
  // (callbacks.cpp), mu held ----
  // A dial the person started: the knocks and the ladder start over.
  void dialFreshLocked();
  // A welcome: the ladder starts over with this line, and the hold's books with it.
  void welcomeResetLocked();
  // A welcomed line to the host at ip:port dropped: the host is remembered for the ladder's last
  // call, unless one is already.
  void lineLostLocked(const std::string& ip, int port);
  // The host refused this PC before its welcome.
  void noteRefusalLocked(const std::string& reason) { knockRefusal = reason; }
  // This PC left the party: the ladder, the hold, the search and the kept clock offset go with
  // it. Gives back the search's scan stop, to be called once mu is released.
  std::function<void()> leftPartyLocked();

  // ---- what the party view shows of the hold ----
  // How many songs wait for the line to come back; app.mu held.
  size_t heldCountLocked() const { return pendingQueue.size(); }

 private:
  App& app;

  // One more call to the host whose welcomed line was lost, before the party is given up; true
  // when it made it.
  bool lastLookAtLostHost();
  // The take-over by this PC, and the wall handed to the new host.
  void becomeHost();
  std::optional<std::vector<std::string>> seedHostWall(const std::shared_ptr<party::Host>& h);
  // mu held: this PC may (still) take the party over: an unwelcomed member that has not left.
  bool takeoverMayLocked();
  // The search for the party on a new network (move.cpp); true when the network watch's tick
  // is the search's.
  bool moveHold();
  // The first step of the successor choice: true when this PC is off the old host's network and
  // the party is held instead.
  bool offTheOldHostsNetwork();
  bool moveBegin(const std::string& oldIp, int oldPort, const std::string& hostId,
                 const std::string& party, const std::string& newIp);
  void moveSeen(int64_t gen, const std::string& name, const std::string& ip, int port);
  void moveNext(int64_t gen);
  void moveClock(int64_t gen, std::stop_token st);
  void moveBack(int64_t gen);
  void moveGiveUp(int64_t gen);
  // The link probe (linkprobe.cpp): knocks on the host, the room and this PC, then redials,
  // holds while this PC's own link is down, or hands over to the successor choice.
  void startLinkProbe();
  void onLinkKnocks(int64_t gen, const std::string& ip, int port, linkFinding f);
  void linkHoldCap(int64_t gen, int64_t capMs);
  void linkReprobe(int64_t gen);
  // After each welcome: notes the interface that carries the party line.
  void notePartyIface(const std::shared_ptr<party::Client>& c);
  void holdForNetwork();
  void netWatch(std::stop_token st);
  void redialAfterNetwork();

  // ---- before the welcome, under mu ----
  std::string knockRefusal;  // the host's last refusal before this PC's welcome
  int knocks = 0;            // knocks again since the last dial a person started
  // ---- after a lost line and off the network (rejoin.cpp, netheld.cpp), under mu ----
  int reconnects = 0;  // reconnect attempts since the last welcome
  struct {
    std::string lostIp;  // the host whose welcomed line was lost
    int lostPort = 0;
    bool looked = false;       // its last call was made
    int64_t noRouteSince = 0;  // the first dial that failed for lack of a route; 0 none
    bool noRouteSaid = false;
  } rj;
  linkRun lk;
  struct {
    std::string lineHost;     // the host id the last welcome named
    std::string goodOffHost;  // the host id the kept clock offset belongs to
    std::string iface;        // the interface that carried the party line at the last welcome
    moveRun mv;
    // Leaving: everything goes; the search's generation moves on, so its tasks stand down.
    void clear() {
      const int64_t gen = mv.gen;
      *this = {};
      mv.gen = gen + 1;
    }
  } l6;
  bool takingOver = false;  // a take-over by this PC is under way
  // The last good clock offset to the host (host time minus own time), for a take-over; written
  // under mu, read without it.
  std::atomic<int64_t> goodOff{0};
  std::atomic<bool> goodOffSet{false};
  int64_t netHoldSince = 0;  // the first hold since the last welcome; 0 none
  int netForgiven = 0;       // holds whose end reset reconnects since the last welcome (<= 3)
  bool netWatching = false;  // the network watch runs
  std::vector<wire::QueueItem> pendingQueue;  // songs added while the line was down, oldest first
  bool flushing = false;                      // the held songs are being sent
};

}  // namespace palimbrosa::app

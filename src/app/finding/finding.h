// The first screen's search for parties and the join ladder: the App's finding facet. It keeps
// the nearby list with its scanner and door knocks, the run of a person-chosen join from its
// first dial to the welcome, the call-back listener beside it and, while this PC hosts, the
// advertiser's answer to members that ask to be called back.
//
// The facet is made with its App and lives as long as it. Its fields are under the App's main
// lock (app.mu), except nb.listed, which the scanner's sweep reads without it; it reaches the
// party's fields, the clock, the page and the tasks through app, under the App's lock rules:
// nothing is sent, emitted or dialled while app.mu is held.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/finding/advertiser.h"
#include "app/finding/callback.h"
#include "app/finding/join.h"
#include "app/finding/nearby.h"
#include "party/client_listener.h"
#include "wire/value.h"

namespace palimbrosa::party {
class Client;
}

namespace palimbrosa::app {

class App;

class Finding {
 public:
  explicit Finding(App& app);
  Finding(const Finding&) = delete;
  Finding& operator=(const Finding&) = delete;

  // ---- the first screen's search for parties (nearby.cpp) ----
  void startScan();
  void stopScan();
  void restartScanner();
  // The scanner's finds and its quiet note, on the scanner's threads.
  void OnFound(const std::string& name, const std::string& ip, int port);
  void OnFoundHow(const std::string& name, const std::string& ip, int port, const std::string& how);
  void OnScanQuiet();
  // The party this PC is in ended for everyone: its host stays off the list for a moment.
  void noteEndedHere();
  // The scanner's sweep leaves the listed parties out.
  bool sweepSkips(const std::string& ip);
  // One pass of the list's upkeep, which nearbyLoop runs every 2 s; lastRestart is the loop's
  // time of its last renewal of the scanner.
  void nearbyTick(int64_t& lastRestart);
  // Starts a door-knock pass over the listed parties unless one runs or there is no search.
  void doorCheck();

  // ---- the join ladder (join.cpp, joindial.cpp) ----
  // A person-chosen join begins: after any party was left, before the first dial.
  void joinBegin(const std::string& ip, int port);
  // A join that never got in is given up: the page gets the failed join's words and this PC
  // leaves the party it never entered.
  void joinGaveUp();
  // Every dial that does not run on a call-back line comes here; it decides when to Connect.
  void joinDial(const std::shared_ptr<party::Client>& c, const std::string& ip);
  // A line that never got its welcome, on which the host never spoke, failed; true when the
  // join takes it.
  bool joinDialFailed(const std::shared_ptr<party::Client>& c, const std::string& reason,
                      party::EndKind kind);
  // The hello of that run and time was answered (the hello's own task calls it).
  void joinHelloAnswered(int64_t gen, int64_t at, const discovery::HelloAnswer& answer);
  void joinAdvertSeen(int64_t gen, const std::string& name, int port);
  void hostHere(const std::string& name, bool lock);
  // The current run's generation, for tests; 0 when none ever ran.
  int64_t joinGen();
  // The host's connection fd to the call-back port ln of the join of gen; the port's accept task
  // hands it over. Takes fd.
  void callBackTake(int64_t gen, const std::shared_ptr<callBackPort>& ln, int fd);

  // ---- the hosting PC's advertiser and its call-back requests (callback.cpp) ----
  // Starts advertising the party this PC now hosts, as id, answering call-back requests.
  Advertised advertiseParty(const std::string& name, int port, const std::string& id);
  // A call-back request that reached this PC's discovery responder while it hosts.
  void onDialMe(const discovery::DialMe& d, const std::string& fromIp);

  // ---- what the lost-line ladder's redial asks of the join (staying/rejoin.cpp) ----
  // The host's call-back line is the App's client; mu held.
  bool callBackLineLocked();
  // Closes the line it replaces, if any, logs "dialling <label> at <ip>" and dials as a reconnect.
  void dialAgain(const std::shared_ptr<party::Client>& old, const std::string& ip, int port,
                 const std::string& label);

  // ---- what the party's moves between roles ask of the join (party/roles.cpp) ----
  // A plain dial of the run's address while the call-back line is the client: logged, true.
  bool callBackStandsDown(const std::string& ip);
  // The dial on a call-back line may go ahead (the run's books then count it); mu held.
  bool callBackJoinLocked(const callBackLine& cb, const std::string& ip,
                          const std::shared_ptr<party::Client>& c);
  void callBackRefused(const callBackLine& cb);
  // Ends the run; mu held. The run's mDNS watch is handed back, to be stopped after unlocking.
  std::shared_ptr<joinEar> joinEndLocked();
  // This PC left the party it hosted: the members' unanswered call-back requests go; mu held.
  void forgetCallBackNotesLocked() { cbNoted = {}; }
  // The member's line dropped: a call-back line it ran on holds back no redial; mu held.
  void callBackLineLostLocked() { join.cb.line = nullptr; }
  // Ends the run at the welcome; the NET line to log after unlocking ("" when no dial timed out).
  std::string joinWelcomedLocked(std::shared_ptr<joinEar>& ear);

  // ---- what the party view shows of the join ----
  // The party view's "join": an object while a join fails, else null.
  wire::Value joinFieldsLocked();

 private:
  // The App starts the loops.
  friend class App;

  App& app;

  // The long-lived loops; each runs until stop.
  void nearbyLoop(std::stop_token stop);
  void doorLoop(std::stop_token stop);
  void doorPass(std::stop_token stop, const std::vector<nearby::Row>& rows);
  // The run of gen is on, this PC is its member, not welcomed and has not left; mu held.
  bool joinLiveLocked(int64_t gen);
  void joinBringLocked(int64_t gen);
  void joinSayHello(const std::string& ip, int64_t gen);
  bool joinMayDialNow(int64_t gen, const std::string& ip);
  void joinWaitThenDial(std::stop_token st, const std::shared_ptr<party::Client>& c, int64_t gen);
  void joinConnect(const std::shared_ptr<party::Client>& c, int64_t gen);
  void joinWatch(std::stop_token st, int64_t gen, const std::string& ip);
  void joinNeighborRead(int64_t gen, const std::string& ip, const netprobe::Neighbor& e);
  bool joinNeighborTurnLocked(int64_t gen, int64_t now, const netprobe::Neighbor& e);
  void joinDialNow(int64_t gen, const std::string& ip);
  void joinReplaceDial(std::stop_token st, int64_t gen, const std::shared_ptr<party::Client>& c,
                       const std::string& ip, int64_t turnAt);
  void joinRedialLater(int64_t gen, int64_t ms, const std::string& ip, int port,
                       const std::string& label);
  void joinLinkSay(int n);
  void joinAskCallBack(int64_t gen, const std::string& ip, int port);
  void callBackAccept(std::stop_token st, int64_t gen, const std::shared_ptr<callBackPort>& ln,
                      const std::string& hostIp);
  void callBackExpire(int64_t gen, const std::shared_ptr<callBackPort>& ln);
  // Closes the run's call-back listener and stops its timer; mu held.
  void joinCallBackCloseLocked();
  void nearbyEndedLocked(int64_t now);
  void nearbySnapLocked();
  void pushNearby();

  // ---- the join ladder (join.h), under mu ----
  joinRun join;
  joinWait jw;
  int cbSeq = 0;          // the last call-back number, 1..1000 over the App's life
  callBackNotes cbNoted;  // the host's unanswered call-back requests, per asker

  // ---- the first screen's search (nearby.h), under mu ----
  nearbyRun nb;
  homeRun home;
};

}  // namespace palimbrosa::app

// The party's host on the PC that hosts a party: it listens on the party port, keeps one party
// line per member, owns the party's shared state and reports every change to the application
// object through HostListener. The application builds one with NewHost for every new party
// (created or taken over), may seed it, starts it and stops it.
//
// The object is one class whose operations live in files named by feature: host.cpp (making,
// seeding, starting and stopping), host_note.cpp (the host's log lines), deck_wait.cpp (the
// take-over deck wait), door.cpp (accepting lines), open_lines.cpp (the open lines, found by
// member), admission.cpp (hello, welcome, closing lines), member_list.cpp (the member list and
// the host's own entry), dispatch.cpp (member lines by type), send.cpp (send, broadcast, later),
// switch_reset.cpp (the reset before a new music file),
// deck.cpp (storing and announcing the deck holder), deck_asks.cpp (asks for the deck and
// hand-overs), master_lock.cpp (the master lock), playback.cpp (what plays and the start lead),
// queue.cpp (the party queue), reactions.cpp (the reaction relay), member_lines.cpp and tunes.cpp
// (the member line types), end.cpp (ending the party, removing a member), volume.cpp (the
// party volume), host_pos.cpp (the position reports, the solve and the grades) and net*.cpp with
// step_out.cpp (network health: the book and its tick, rests, song windows), liveround.cpp,
// livesolve.cpp and livereport.cpp (the listening rounds) with roundhears.cpp (who a round
// hears), djset.cpp, djmix.cpp and djconsole.cpp (the DJ's effects, mixes on the beat and beat
// jumps, the console's load and handover). Each feature owns its group of fields below and the lock
// that guards it.
//
// Lock order: the stage lock (kstage.mu) first of all: every karaoke change runs under it, and
// queueMu, commitMu and stateMu come after it, never before. No karaoke operation of the host is
// called under the application's own lock. Then handMu before deckMu and before askMu; askOrder
// before askMu; queueMu before
// karaokeMu and before commitMu (a commit reads the speech mode atomically; the speech lock,
// sp.mu, is taken alone, never with another host lock), commitMu before
// stateMu, leadMu and netMu; membersMu last of all, under any of them (nothing under it but the
// member list's reads and queued sends); the tellers' locks, connsMu, helloMu, acceptMu and
// reactMu are taken alone, and netMu
// otherwise alone (send and broadcast take the read side of connsMu under any of them). Listener
// calls, broadcasts and host notes happen with no host lock held, except that the welcome is sent
// under the stage lock, queueMu, commitMu and netMu, the karaoke lines under the stage lock, the
// deck asks' lines under askMu, the lock's line and OnLockChanged under handMu, the member lists
// under membersMu, the queue lines under queueMu and the state lines under
// commitMu, where the order of lines matters. Network health: queueMu before commitMu before netMu
// before karaokeMu before the read side of connsMu; nobody holding karaokeMu or netMu takes
// commitMu or queueMu, and under netMu nothing is sent or told but queued sends and broadcasts.
// The DJ set's djSet.mu is a leaf, taken last: broadcastQueue takes it under queueMu, so head
// records follow the order of the queue lines; nothing is sent, told or read of the state under
// it, and it is never held with stateMu or commitMu.
//
// Threads: every line has a reader task, on which onLine and usually onClosed run, so one
// member's lines are handled one at a time; the accept task runs the door; timers (the hello
// wait, later, the deck wait, the ask lapse, the reaction flush) run on the timer task. Public
// operations may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/cell.h"
#include "base/slot.h"
#include "engine/songstart.h"
#include "mono/mono.h"
#include "netbook/health.h"
#include "netbook/report.h"
#include "party/client_listener.h"
#include "party/dialback.h"
#include "party/deck_wait.h"
#include "party/dispatch.h"
#include "party/djconsole.h"
#include "party/djset.h"
#include "party/games.h"
#include "party/host_listener.h"
#include "party/host_pos.h"
#include "party/leash_exit.h"
#include "party/line.h"
#include "party/line_waker.h"
#include "party/liveround.h"
#include "party/newest_teller.h"
#include "party/remote.h"
#include "party/roombook.h"
#include "party/stage3d.h"
#include "party/timers.h"
#include "party/wall_door.h"
#include "wire/amp.h"
#include "wire/kar_stage.h"
#include "wire/karaoke_state.h"
#include "wire/member.h"
#include "wire/playback_state.h"
#include "wire/queue_item.h"
#include "wire/react_box.h"
#include "wire/value.h"

namespace palimbrosa::party {

// The party port; when it is taken a party listens on any free port instead.
inline constexpr int kPartyPort = 42901;
// The version of the party protocol this host speaks.
inline constexpr int32_t kWireVersion = 44;

// The door's limits.
inline constexpr int kMaxLines = 24;
inline constexpr int kMaxLinesPerAddress = 4;
inline constexpr int32_t kAcceptBurst = 6;
inline constexpr int64_t kAcceptEveryMs = 3000;
inline constexpr int64_t kHelloWaitMs = 6000;
// Member ids are 1 to 40 characters.
inline constexpr size_t kMaxIdChars = 40;
// The "deny" reason a member gets for an add the queue has no room for; phones show it as it
// stands, a PC words it in its own language.
inline constexpr const char* kQueueFullReason =
    "🎵 The queue is full (80 songs) — add more once some have played.";

// One member's open ask for the deck.
struct deckAsk {
  std::string id;
  std::string name;
  int64_t at = 0;  // host time it was opened or last renewed
};

// One address's door log: when its last refusal was written and how many went unwritten since.
struct acceptNote {
  int64_t at = 0;
  int missed = 0;
};

struct HostOptions {
  // The host's clock; nullptr for the monotonic clock. Must outlive the host.
  const mono::Clock* clock = nullptr;
  // Timers run only through RunDueTimers: for a clock that tests move by hand.
  bool timersByHand = false;
  // The address the party port listens on; tests keep it on loopback.
  std::string listenIp = "0.0.0.0";
  // The member line types; nullptr for the catalogue. Tests give a table of their own to try the
  // rules every type shares. Must outlive the host.
  const LineTypes* lineTypes = nullptr;
};

class Host : public std::enable_shared_from_this<Host> {
  struct Key {};

 public:
  // Use NewHost.
  Host(Key, std::string hostId, std::string_view hostName, std::string hostIp,
       std::string hostDevice, HostListener* listener, HostOptions options);
  // Stops the host when it still runs and joins its tasks.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  friend std::shared_ptr<Host> NewHost(std::string hostId, std::string_view hostName,
                                       std::string hostIp, std::string hostDevice,
                                       HostListener* listener, HostOptions options);

  // The application uses the capitalised operations; those in lower case are the host's own,
  // for the host code of every feature in this package.

  // ---- making, seeding, starting and stopping (host.cpp) ----

  // Before Start: carries a party into the host. An absent state or queue leaves it; an empty
  // djId keeps the deck holder.
  void Seed(std::optional<wire::PlaybackState> state,
            std::optional<std::vector<wire::QueueItem>> queue, const std::string& djId,
            bool locked);
  // Before Start, after a take-over: keeps the old deck holder's place for waitMs, for a hello
  // from ip.
  void SeedDjLine(const std::string& id, const std::string& ip, int64_t waitMs);
  // Listens on the port (0: any free port) and starts the accept task. The bound port, or -1
  // after telling OnHostError why (or at once when the host runs already or was stopped).
  int Start(int port);
  // Closes the port and every line (their close handling runs), then waits for the host's calls
  // in progress on other threads (line tasks, timers) to return: once it returns the host
  // reaches its listener no more, so the listener may go. Call it holding no lock that a
  // listener method takes. The host cannot be started again.
  void Stop();

  // The state's and the queue's readers live with them (playback.cpp, queue.cpp).
  wire::PlaybackState State() const;
  const std::string& HostId() const { return hostId; }
  std::string HostName() const { return hostName.Load(); }
  std::string PartyName() const { return partyName.Load(); }
  void SetPartyName(std::string name) { partyName.Store(std::move(name)); }
  std::string DjId() const { return djId.Load(); }
  bool IsPartyOver() const { return partyOver.load(); }
  bool MasterLocked() const { return masterLocked.load(); }
  bool HandLocked() const { return handLocked.load(); }
  std::vector<wire::QueueItem> Queue() const;

  int64_t now() const { return clock->NowMs(); }

  // Runs the timers that are due on a clock moved by hand (HostOptions::timersByHand).
  int RunDueTimers() { return timers.RunDue(); }

  // ---- the host's log lines (host_note.cpp) ----

  // One host log line: OnHostNote when the listener has it, else OnSongStartLine.
  void hostNote(const std::string& text);

  // ---- the take-over deck wait (deck_wait.cpp) ----

  void deckBack(LineConn& line, const std::string& id, const std::string& name);
  void deckGone(const std::shared_ptr<deckWait>& wait);
  std::shared_ptr<deckWait> endDeckWaitLocked();
  std::shared_ptr<deckWait> takeDeckWait(const std::shared_ptr<deckWait>& wait);

  // ---- the door (door.cpp) ----

  void acceptLoop(std::stop_token stop);
  // Empty to admit a connection from the address, else why it is turned away.
  std::string acceptRefusal(const std::string& ip);
  void noteAcceptRefused(const std::string& ip, const std::string& why);
  // Makes the connected socket a line of this host, which owns it from now on.
  void adoptConn(int fd);
  void helloDone(LineConn& line);
  // The hello timer's verdict on a line with no member yet: closed now, unless a hello it sent
  // in time is still being handled, which then closes it on its way out if it made no member.
  void helloTimeUp(LineConn& line);
  // Brackets the handling of a hello, so that the timer running out meanwhile waits for it.
  void helloInHand(const LineConn& line);
  void helloOutOfHand(LineConn& line);
  int connCount() const;
  bool tooManyFrom(const std::string& ip) const;
  bool acceptAllowed(const std::string& ip);
  bool acceptRefundKnock(const std::string& ip);

  // ---- call-backs to members that cannot reach the party port (dialback.cpp) ----

  // The decision on a call-back request, and the dial it starts: (code, words), code 0 when
  // dialling, 1 the number was dialled, 2 too soon, 3 too many, 4 not asked of a party, 5 a dial
  // under way, 6 the asker's line is up.
  std::pair<int, std::string> DialBackFrom(const std::string& id, int n, const std::string& fromIp,
                                           int port, const std::string& toHost);
  // The id is the host's own, or a member line of that id spoke within the last 3 s.
  bool lineUp(const std::string& id) const;
  void dialBackForget(const std::string& id);
  // After a dial: the note of its failure, or its connection through the door.
  void dialBackRun(const std::string& id, int n, const std::string& fromIp,
                   const std::string& target, const dialBackConn& c);

  // ---- the open lines (open_lines.cpp) ----

  std::vector<std::shared_ptr<LineConn>> snapshotConns() const;
  // The first open line whose member has the id, with its member; nullptrs when none.
  std::pair<std::shared_ptr<LineConn>, std::shared_ptr<remote>> lineFor(std::string_view id) const;

  // ---- admission and the welcome (admission.cpp) ----

  void hello(LineConn& line, const wire::Object& msg);
  void onClosed(LineConn& line);
  bool idInUse(std::string_view id) const;
  std::shared_ptr<LineConn> ghostLine(std::string_view id, LineConn& line) const;

  // ---- the member list and the host's own entry in it (member_list.cpp) ----

  std::vector<wire::Member> buildMembers() const;
  void broadcastMembers();
  bool IsOut(std::string_view id) const;
  void SetHostOut(bool out);
  void HostRename(std::string_view name);
  // Kept only when it is 1 to 12 units of digits and points.
  void SetHostAppVersion(std::string_view version);

  // ---- member lines (dispatch.cpp; the handlers live with their features) ----

  void onLine(LineConn& line, const std::string& text);
  void ping(LineConn& line, const wire::Object& msg);

  // ---- sending (send.cpp); none of these ever waits ----

  void send(LineConn& line, const wire::Object& msg);
  void broadcast(const wire::Object& msg);
  // Runs fn once, 1 s from now, unless a run on the same flag is pending already.
  void later(std::atomic<bool>& flag, std::function<void()> fn);
  // The goodbye of an ended party: the stored "ended" line, or "kicked" when the member's app
  // does not understand it.
  void sayGoodbye(LineConn& line, bool endsOk);

  // ---- the switch reset between music files (switch_reset.cpp) ----

  // What the commit of a new playback state sends, which never waits: the new state, with the
  // reset in front of it for the phones that need it; the counts of broadcastWithReset when a
  // reset was due, for switchResetTold.
  std::optional<std::pair<int, int>> sendStateChange(const wire::PlaybackState& old,
                                                     const wire::PlaybackState& next);
  // (lines that got the reset, admitted members that are phones)
  std::pair<int, int> broadcastWithReset(const wire::Object& reset, const wire::Object& next);
  void switchResetTold(int64_t oldSeq, int64_t newSeq, int n, int phones);

  // ---- the playback state, the start lead and song reports (playback.cpp) ----

  using StateCond = std::function<bool(const wire::PlaybackState& cur)>;
  // Builds the next state from the current one and the sequence number it is to carry; nullopt
  // to commit nothing.
  using StateBuild = std::function<std::optional<wire::PlaybackState>(
      const wire::PlaybackState& cur, int64_t seq)>;
  // The application's start point of a shared file, in ms.
  using FileStartFn = std::function<int64_t(const std::string& fileId)>;

  // The one commit of the playback state. False when cond (may be empty) refused the current
  // state, or when next.Seq is not larger than the committed seq: members must never see the
  // party go back. cond, like build below, runs under the commit hold and must not commit.
  bool setStateIf(const StateCond& cond, wire::PlaybackState next);
  // Offers build the next sequence number and commits what it makes of the current state under
  // one hold, so that racing builders commit in the order of their numbers. Prefer it to taking
  // seq by hand and calling setStateIf, which refuses a number that lost such a race.
  // The listener hears the committed states in the order of their numbers and only ever a newer
  // one than it heard last: a state overtaken before its turn is not told, and while another
  // thread is telling, that thread tells this state too, perhaps after this call returned.
  bool commitNext(const StateBuild& build);
  void DjLoad(const std::string& videoId, const std::string& title);
  void DjLoadFile(const std::string& fileId, const std::string& title, int64_t fileSize,
                  const std::string& srvIp, int32_t srvPort, bool pre);
  void DjPlay();
  void DjPause();
  void DjSeek(int64_t posMs);
  // The start lead for a new seq: the adaptive lead, at least floor; remembered for the reports.
  int64_t leadAtLeast(int64_t seq, int64_t floor);
  int64_t NextLeadMs();
  void noteSongStart(const std::string& id, const engine::SongStart& report);
  void songEndFrom(remote& member, const wire::Object& msg);
  void unplayableFrom(LineConn& line, remote& member, const wire::Object& msg);
  void SetFileStart(FileStartFn fn);
  // Hands the committed state to the listener (see commitNext).
  void tellState(wire::PlaybackState next);
  // Where a shared file starts: the application's start point when it is 1 ms to 30 s, else 0.
  int64_t fileStartMs(const std::string& fileId) const;
  // The start lead of a file that was not preloaded, the time every device is given to copy it:
  // the bigger, the longer while a phone is in the party; a party of PCs only gets a short one.
  int64_t fileLeadMs(int64_t fileSize) const;
  // Whether an admitted member is a phone.
  bool phoneInParty() const;
  // Marks the current song as put back paused mid-song, so that the next play primes it again.
  void SetColdCued() { coldCued.store(true); }

  // ---- ending the party and removing a member (end.cpp) ----

  void EndParty(const std::string& byId, const std::string& byName);
  void KickMember(const std::string& id, const std::string& byId);

  // ---- the party volume (volume.cpp) ----

  // -1 while none is known.
  int32_t PartyVolume() const;
  void SeedVolume(int32_t pct);
  void DjVolume(int32_t pct);
  // 3D sound on (on) or off for every phone; by names who switched it ("DJ" when empty).
  void BroadcastStageAll(bool on, const std::string& by);
  // The master's volume line; member may be nullptr, pct is -1 when the line had none.
  void cmdVolume(const remote* member, int32_t pct, int32_t press);

  // ---- the 3D room (stage3d.cpp) ----

  // Sends the phones' band roles when 3D sound is on and the playing set changed.
  void stage3dAssign();
  void stage3dSet(bool on);
  // After a take-over: the switch this PC last saw as a member, unless a command came first.
  void Stage3dResume(bool on);

  // ---- tunes and beeps of member lines (member_lines.cpp) ----

  void BroadcastTunes();
  void HostBeep(bool on);
  void tuneFrom(const LineCall& call);
  void stepFrom(const LineCall& call);
  void beepFrom(bool on);
  void reqDjFrom(const LineCall& call);
  // Whether the line is the deck holder's; never while the host holds the deck.
  bool holdsDeck(const LineConn& line) const;
  void stopBeepTimer();

  // ---- the deck holder (deck.cpp) ----

  // Stores the holder with its line (deckMu held). False, storing nothing, for a member whose
  // line is gone or closing: it left on the way.
  bool storeDjLocked(const std::string& id);
  // storeDjLocked, and the take-over deck wait ends when the holder was stored (deckMu held).
  bool giveDjLocked(const std::string& id);
  // Gives the deck to the host or a present member and announces it; false for a member that is
  // not (or no longer) there.
  bool setDj(const std::string& id);
  void announceDj(const std::string& id);
  void sendDeckAsksTo(LineConn& line);
  std::vector<std::pair<std::string, std::string>> DeckAsksNow() const;
  // The host or a present member gets the deck; any other id is ignored.
  void setDjIfMember(const std::string& id);
  // A member whose line has said hello; hasMember also counts the host itself.
  bool isMember(const std::string& id) const;
  bool hasMember(const std::string& id) const;

  // ---- the deck asks and hand-overs (deck_asks.cpp) ----

  // The host's person hands the deck to the host or a present member, locking it to a member
  // when the deck was open. False for an empty id or one no member line carries.
  bool HostHandDeck(const std::string& id);
  // A member takes the open deck; false while the master lock is on.
  bool takeOpenDeck(const std::string& id);
  // Opens a member's ask, or renews it when open; nothing while the deck is open.
  void openDeckAsk(const std::string& id, const std::string& name);
  void closeDeckAsk(const std::string& id, const std::string& why);
  void closeAllDeckAsks(const std::string& why);
  // Forgets every ask without telling anyone: the party is over.
  void clearDeckAsks();
  void armAskLapse(const std::string& id, int64_t ms);
  // The member's name as the members list shows it; the id when it is not there.
  std::string listedName(const std::string& id) const;

  // ---- the master lock (master_lock.cpp) ----

  // The host's person's own switch; it clears the hand-over mark.
  void SetMasterLocked(bool on);
  void setLock(bool on);
  // A lock that a hand-over set comes off once the deck is back with the host.
  void deckHomeUnlock(const std::string& id);
  bool HoldsOpenDeck(const std::string& id) const;
  // Makes the member holding the open deck the party's master; false changes nothing.
  bool HostChooseMaster(const std::string& id);

  // ---- the queue (queue.cpp) ----

  // Only a full queue is worth telling the adder; an unplayable item is the sender's fault.
  enum class Added { kTaken, kQueueFull, kNotPlayable };
  Added QueueAdd(const std::string& adderName, const std::string& adderId, wire::QueueItem item);
  void QueueVote(const std::string& voterId, const std::string& qid);
  void QueueRemove(const std::string& qid);
  void QueueJump(const std::string& qid);
  void QueueNext();
  // How many video items had their id changed.
  int QueueSwap(const std::string& from, const std::string& to);
  bool QueueHas(const std::string& videoId) const;
  void QueueTitle(const std::string& videoId, const std::string& title);
  // Ends the song only while seq is still the current one.
  bool NotifyEndedSeq(int64_t seq);
  void NotifyEnded();
  // Ends the current song once: the queue's head plays, or the song stays paused where it ended.
  bool endIf(int64_t seq, bool strict);
  void playItem(const wire::QueueItem& item);
  void broadcastQueue();
  void Announce(const std::string& text);
  // The announcement to the members alone, as they see it ("" when nothing was left to say).
  std::string TellMembers(const std::string& text);
  void announceAdd(const wire::QueueItem& item);

  // ---- reactions and the members' voice flags (reactions.cpp) ----

  void React(const std::string& id, const std::string& name, int32_t kind);
  void flushReacts();
  void stopReacts();
  std::vector<std::string> VoiceBurstIds() const;
  std::vector<std::string> VoiceCappedIds() const;
  // The voice relay's checks: the party-line address of member id (empty when none), and the
  // ids of the members whose party-line address is ip.
  std::string VoicePeerOf(const std::string& id) const;
  std::vector<std::string> VoiceIdsAt(const std::string& ip) const;

  // ---- positions on the wire (host_pos.cpp) ----

  // Files a device's report of where its player stands: t0 in party time, the playback seq it
  // belongs to, its spread. Refused silently when unusable, stale or of another song.
  void notePos(const std::string& id, int64_t t0, int64_t seq, int64_t spread);
  // A member's "pos" line, filed under the line's own member.
  void posFrom(const LineCall& call);
  void clearPos();
  // The largest minus the smallest fresh t0 of the current seq; kNoValue for fewer than two.
  int64_t PosSpanMs();
  // While a song plays in a party of two or more: the members not resting without a fresh
  // report of the current seq.
  int PosSilentCount();
  // For a music file that plays: (members without a fresh report whose app sends none for files,
  // every other member without one).
  std::pair<int, int> PosFileExcused();
  // The device's tune moved: its reports stay stale for 6 s; with drop its report goes now.
  void tuneMoved(const std::string& id, bool drop);
  bool TuneSettling(const std::string& id);
  // Grades every device from the fresh reports and tells everyone; with move, moves the devices
  // 60..260 ms off the party's place. The number of devices moved.
  int SolvePos(bool move);
  // Device id to the offset its seat was last graded with.
  MsById SeatsNow();
  // The "synced" line; span left out when kNoValue.
  void BroadcastSyncState(int32_t s, int64_t span);
  // A closed line's device leaves the books.
  void forgetSeat(const std::string& id);
  void SetWallOn(bool on) { wb.wallOn.store(on); }
  // The device the solve anchors on when the others do not agree among themselves.
  std::string wireRef();
  // Every change of the playback state: the song's start from the top, and a new song's marks.
  void wireOnState(const wire::PlaybackState& old, const wire::PlaybackState& next);
  // The wire marks the device catching up after a stall.
  bool CatchingUp(const std::string& id);

  // ---- network health (net.cpp, net_rest.cpp, net_songs.cpp, step_out.cpp) ----
  // Methods ending in Locked expect netMu held; no other method here may be called with it.

  // Enters this PC in the book and arms the tick; from Start.
  void netStart();
  void netStop();
  void netArm();
  // One tick: refresh, the book's verdict, its texts, the rest it names and the view.
  void netStep(int64_t now);
  // A tick failed: a warning at once, then at most one a minute with the count it stands for.
  void netTickFailed(const std::string& what);
  // A member whose line just said hello, before its welcome.
  void netJoin(remote& r);
  // A "net" report from r's line.
  void noteNet(remote& r, const netbook::Report& report);
  // This PC's own report while it hosts.
  void HostNet(const netbook::Report& report);
  void netRefreshLocked(int64_t now);
  void broadcastNets(int64_t now);
  void sendNetsTo(LineConn& line);
  // One network event: the log, and the members by what they understand.
  void netLine(int32_t ev, const std::string& id, const std::string& name, const std::string& by,
               const std::string& text);
  // Rests (on) or brings back a device: (refusal code, refusal text), (0, "") when none.
  std::pair<int, std::string> restMember(const std::string& id, bool on, bool automatic,
                                         const std::string& by, const std::string& why);
  // restMember in two halves, so that the tick can rest the device its verdict names in the
  // verdict's own hold: what changed under netMu, and then its events, lists and view.
  struct restDone {
    int code = 0;
    std::string refusal;
    std::string name;
    bool changed = false;
  };
  restDone restLocked(const std::string& id, bool on, bool automatic, const std::string& by,
                      int64_t now);
  std::pair<int, std::string> restTold(const restDone& done, const std::string& id, bool on,
                                       bool automatic, const std::string& by,
                                       const std::string& why);
  void keepMember(const std::string& id, bool keep, const std::string& by);
  void setAutoRest(bool on, const std::string& by);
  // On a take-over, before members arrive: the switch and the kept devices of the last view.
  void InheritNet(bool autoRest, const std::vector<std::string>& kept);
  void identify(const std::string& id, const std::string& by);
  // The refusal text, empty when renamed or nothing to do.
  std::string labelMember(const std::string& id, const std::string& name, const std::string& by);
  // This PC's page while it hosts, with the host's name as the asker.
  std::pair<int, std::string> HostRestWhy(const std::string& id, bool on);
  void HostKeep(const std::string& id, bool keep);
  void HostAutoRest(bool on);
  void HostIdentify(const std::string& id);
  std::string HostLabel(const std::string& id, const std::string& name);
  // The deck holder's "cmd_rest", "cmd_autorest", "cmd_ident" and "cmd_label".
  void netCmd(LineConn& line, const std::shared_ptr<remote>& r, std::string_view type,
              const wire::Object& msg);
  // A device stepped out of the sound (out) or back in.
  void netStepped(const std::string& id, bool out);
  // A committed state's song window; true when next starts a new playing sequence.
  bool netOnState(const wire::PlaybackState& prev, const wire::PlaybackState& next);
  bool netPlayedYet(int64_t now, const wire::PlaybackState& st) const;
  // Whether the room can hear the device now.
  bool NetHeard(const std::string& id);
  // A start waits for the speech to end and had not started on the devices (speech.cpp).
  bool speechColdCued();
  // The wire book's quiet marks from a report that changed how the device plays.
  void wireNet(const std::string& id, const std::optional<netbook::Report>& prev,
               const netbook::Report& next);
  void wireQuiet(const std::string& id, const std::string& reason, bool stall);
  void wireCuOff(const std::string& id);
  // A member that said hello lately and that nobody can hear yet; false for nullptr.
  bool newcomerUnheard(const remote* r);
  // The member with that id is an unheard newcomer (never the host itself).
  bool NewcomerLeftOut(const std::string& id);
  // A fresh join's hello: the brain and the rounds forget what they knew of the id.
  void forgetAtFreshJoin(const std::string& id);
  // The members the last solved round measured.
  IdSet LiveLastMeasured();
  // The member record of the live line with that id; nullptr for none.
  std::shared_ptr<remote> remoteById(const std::string& id) const;

  // ---- the desk's settings and the tunes table (desk.cpp) ----

  // The desk sets a device's tune: the host's own through the listener, a member's by
  // "set_tune". Nothing for an empty id or a member without a line.
  void djTune(const std::string& id, int64_t ms, bool locked);
  void deskTune(const std::string& id, int64_t ms, bool locked);
  // Members whose tune is known: id to [ms, held 0 or 1]; their non-zero fines; the proposals
  // their last tune line carried.
  TunesById Tunes() const;
  MsById Fines() const;
  MsById Proposals() const;
  // Keeps the proposal ("pp") of a member's tune line.
  static void noteProposal(remote& member, const wire::Object& line);
  // The brain learns that a person set this device's tune; the rounds forget its moves.
  void personSet(const std::string& id);
  // The host PC's own proposal when the listener offers a valid one.
  std::optional<int64_t> hostOwnProposal();
  // The note for a member's own move of its tune, at most one per member every 5 s.
  void ownMoveSaid(remote& member, int64_t was, int64_t nu, bool pathMoved);

  // ---- the leash exit (leash_exit.cpp) ----
  void leashExitPersonMoved(const std::string& id);
  // Why the member may not be stepped now; empty when it may.
  std::string leashExitBlock(const remote& member);
  std::string leashExitWireSays(const std::string& id);

  // ---- karaoke (karaoke.cpp) ----
  // A karaoke step that ends the song's turn hands back this, to be run once the stage lock is
  // let go; empty when there is nothing to run.
  using FollowUp = std::function<void()>;

  // A copy of the party's karaoke record.
  wire::KaraokeState KaraokeState() const;
  // The deck holder's karaoke command (a "cmd_karaoke" line without its type, or this PC's own
  // page): the refusal text, empty when it was applied or had nothing to do.
  std::string KaraokeCommandWhy(const wire::Object* command);
  std::pair<FollowUp, std::string> karaokeCommandLocked(const wire::Object& command);
  // A member's ask to sing (speech false) or to speak; false only for a denied id.
  bool SingRequestKind(const std::string& id, const std::string& name, bool speech);
  void singRequestFrom(LineConn& line, const remote& member, const wire::Object& msg);
  // The turn of id is over; with handBack karaoke ends when nobody else can sing.
  void SingerDone(const std::string& id, bool handBack);
  FollowUp singerDoneLocked(const std::string& id, bool handBack);
  // A member's line closed: its ask goes, and the mic when it held it.
  void karaokeForget(const std::string& id);
  void broadcastKaraokeLocked();
  // The playing song's timed lines (in their JSON form) to every member, under the lyrics key.
  void BroadcastLyrics(const std::string& key, const wire::List& lines);
  // The host's id when its person stepped out, and every member stepped out or resting.
  std::vector<std::string> outIds() const;
  bool canSpeakLocked(const std::string& id);
  bool speechAskLocked(const std::string& id);
  std::string speechForLocked(const std::string& id);
  // Runs fn under the stage lock.
  void stageStep(const std::function<void()>& fn);
  // The steps of speech mode and the DJ that karaoke asks for, in order, as "name(argument)".
  // Until those features are built here, asking for them is all that happens.
  std::vector<std::string> KaraokeStepsAsked() const;

  // ---- karaoke versions and the way back to the song (karaoke.cpp) ----
  // Methods ending in Locked expect the stage lock held.

  // What the way back to the song did: whether the song came back, where, and the step that
  // ends the song's turn once the stage lock is let go (empty when none).
  struct backResult {
    bool wentBack = false;
    int64_t posMs = 0;
    FollowUp then;
  };
  // The look-up's answer for a song; an empty or invalid version records that it has none.
  void SetKaraokeVersion(const std::string& song, const std::string& version,
                         const std::string& versionTitle);
  // A failed version gives way to another at once, while karaoke is on.
  void SwapKaraokeVersion(const std::string& song, const std::string& version,
                          const std::string& versionTitle, const std::string& stateTitle);
  // The song whose version is being looked for; empty clears the mark.
  void SetKaraokeLooking(const std::string& song);
  // The party voice delay (clamped to 0..1000 ms) and the party time it applies from.
  void SetKaraokeDelayAt(int64_t delayMs, int64_t fromMs);
  // The version to play in place of the song: empty unless karaoke is on without a speech.
  std::string karaokeVersionFor(const std::string& song);
  void loadKaraokeVersionLocked(const std::string& song, const std::string& version,
                                const std::string& title);
  // The version marks of the karaoke record; an empty version clears them.
  void noteVersionPlayingLocked(const std::string& song, const std::string& version);
  // Brings the song itself back when karaoke is off and a version is in the state.
  backResult backToSongLocked(bool afterTakeOver);
  // The same right after this PC took the party over: (went back, position).
  std::pair<bool, int64_t> BackToSongAfterTakeOver();
  void judgeLastSecondsLocked(bool afterTakeOver);
  // The start lead of a start at that position: a new song's lead at 0, a mid-song one beyond.
  int64_t midLead(int64_t n, int64_t posMs);
  // The song's length from the listener's page-reported durations; 0 when unknown.
  int64_t durationOf(const std::string& videoId);
  // "m:ss" of whole seconds, negative as 0.
  static std::string mmssOf(int64_t ms);
  // Before a video-site song starts from the deck or the queue (stage lock held): true when its
  // karaoke version was loaded instead; otherwise the version marks are cleared and the caller
  // starts the song.
  bool versionInsteadLocked(const std::string& song, const std::string& title);

  // ---- stage calls (stagehost.cpp) ----

  // Whether this PC's own device plays stage calls.
  void SetStageAware(bool on);
  // The current call; nullptr when none or when its end has passed (its end itself still counts).
  std::shared_ptr<const wire::KarStage> stageNow();
  // The host's stop: no call and no watch from now on.
  void stageStop();
  // A singer takes the stage (empty: karaoke went on with nobody at the mic).
  void stageInLocked(const std::string& id);
  // The singer leaves the stage.
  void stageOutLocked(const std::string& id);
  // Speech mode has no countdown: the running call and its watch go.
  void stageCallOffLocked();
  int64_t inCountdownMs(bool switching);
  // This PC plays stage calls and so does every member that said hello.
  bool allLateLoaders();
  bool gatesMic(const std::string& id);
  wire::KarStage stageCallLocked(int32_t kind, const std::string& id, bool switching,
                                 int64_t countdownMs, int64_t floorMs);
  void broadcastStageLocked(const wire::KarStage& call);
  void watchStageLocked(int64_t firstEnd, const wire::KarStage& call);
  void stageWatch(int64_t gen, int64_t firstEnd, const wire::KarStage& call);
  // Karaoke is on and the call's singer (if any) holds the mic.
  bool turnCurrent(const wire::KarStage& call);
  int64_t backAnchor(int64_t now, int64_t earliest);
  int64_t backPos(int64_t at, bool sure, const wire::PlaybackState& st);
  bool pastSongEnd(int64_t at, bool sure, const wire::PlaybackState& st);
  // The state is a version loaded over its playing song whose start is still ahead at t.
  bool versionCountingInLocked(const wire::PlaybackState& st, int64_t t);
  // versionFrom as the way back sees it: the song itself, when it still applies at t.
  std::optional<wire::PlaybackState> versionFromNowLocked(const wire::PlaybackState& st,
                                                          int64_t t);

  // ---- speech mode (speech.cpp) ----
  void speechStartLocked(const std::string& id);
  FollowUp speechEndLocked(bool karaokeOffToo);
  FollowUp speakerDoneLocked(const std::string& id, bool handBack);
  // Plays again the music the speech held.
  void speechMusicBackLocked(bool cold);
  // Under the commit hold: a start during a speech becomes the same song held paused. Returns
  // the line to log once the hold is let go, empty when next passes unchanged.
  std::string speechHold(const wire::PlaybackState& cur, wire::PlaybackState& next);
  // Whether the state's media has started on the devices.
  bool mediaStarted(int64_t now, const wire::PlaybackState& st);
  // The host's id and every member that said hello.
  std::vector<std::string> memberIdsNow() const;
  // Tests: runs as a speech starts, before it pauses the music; set before the first speech.
  std::function<void()> speechPauseSeam;
  void roomNoteVoice(bool on, bool speech, int64_t at);
  void djMixFloor();

  // ---- an auto-tune round's result (calround.cpp) ----

  // Opens the round measured by measurer, whose result is due within ms; a new round replaces
  // the watch of an older one.
  void armCalWatch(const std::string& measurer, int64_t ms);
  // Whether a round runs and id measures it.
  bool isMeasurer(const std::string& id) const;
  // The round's result from its measurer: broadcast as "cal_adj" and applied here while the
  // round runs and is not overdue; a result from any other device changes nothing.
  void calAdj(const MsById& result, const std::string& measurer);
  // The host PC's own measurement.
  void HostCalAdj(const MsById& result) { calAdj(result, hostId); }
  // The host PC's own page could not measure: when this PC measures the running round, its watch
  // ends without a word of its own, the page's failure being logged already.
  void HostCalFailed();

  // ---- the listening round (liveround.cpp opens it and takes the envelopes, livesolve.cpp
  // solves it and keeps the books, livereport.cpp writes its report) ----

  // This PC's campaign opens a round for the reference ear ref: as the deck holder (Start) or
  // only when none is in flight (StartIdle). False when refused.
  bool HostLiveStart(const std::string& ref, bool quiet, int32_t ms, int32_t lag, int64_t lead);
  bool HostLiveStartIdle(const std::string& ref, bool quiet, int32_t ms, int32_t lag,
                         int64_t lead);
  bool liveStartIf(std::string ref, bool quiet, int32_t ms, int32_t lag, int64_t lead,
                   bool idleOnly, bool ours);
  // The stage call's countdown keeps this PC's rounds off; noted once per countdown.
  bool stageRefuses();
  // The t0 of the round in flight, 0 when none.
  int64_t LiveRoundInFlight();
  // The reference of the last solved round and whether its envelope arrived.
  std::pair<std::string, bool> LiveLastRef();
  // The deck holder's "cmd_live" and a member's "env".
  void liveCmdFrom(const LineCall& call);
  void liveEnvFrom(const LineCall& call);
  void liveEnvelope(const std::string& sender, int64_t t0, std::vector<float> values);
  // This PC's own envelope: mean absolute sample values on the phones' grid, not scaled.
  void LiveLocalEnvelope(int64_t t0, std::vector<float> values);
  // The envelopes the round in flight waits for; live.mu held, earReady asked before.
  size_t liveMemberCount(bool earReady);
  void liveSolve(int64_t t0);
  // liveSolve on a task of its own.
  void liveSolveSoon(int64_t t0);
  // The solve's floor in ms for what plays.
  static int64_t roundFloor(const wire::PlaybackState& st);
  int64_t fineOf(const std::string& id, int64_t ownFine) const;
  // The readings judged against the fines by ear and folded; the result is live.judged.
  const std::vector<livesync::Reading>& combinedReadingsLocked(
      std::span<const livesync::Reading> readings, const std::string& ref, int64_t deadband,
      int64_t ownFine);
  // The member records of the open lines that said hello, in line order.
  std::vector<std::shared_ptr<remote>> remotes() const;
  void liveCalAdj(const MsById& moves, const std::string& report,
                  const std::shared_ptr<Brain>& withBrain);
  // A member's answer to its correction ("ca"); a follow-up step to run after the tunes went
  // out, or an empty one.
  FollowUp reconcileCorrection(const std::shared_ptr<remote>& member, int64_t nu, bool answer);
  // A device's sound path moved ("pm", or this PC's own sound-path watch).
  void PathMoved(const std::string& id);
  void pathMovedWork(const std::string& id, int64_t a);
  // The music moved under the rounds: a seek (unlock), a new song (forget), the host stopping.
  void liveUnlock();
  void liveForget();
  void liveStop();
  void SetBrain(std::shared_ptr<Brain> b) { brain.Store(std::move(b)); }
  std::shared_ptr<Brain> BrainNow() const { return brain.Load(); }
  // The report's human lines of a round without the brain's notes, and the frame around them.
  std::string liveReport(std::span<const livesync::Reading> readings,
                         const livesync::Envelopes& envs, const std::string& ref,
                         const livesync::IdMap<bool>& held, bool earReady);
  std::string brainHeader(std::span<const livesync::Reading> readings, const std::string& ref);
  std::string steppedOutLines();
  // Whether this PC's ear is ready for rounds: true when the listener does not say.
  bool hostEar() const;

  // ---- who a round hears and the room book (earphones.cpp, roomdirty.cpp) ----

  bool InEarphones(const std::string& id) const;
  int hearableCount() const;
  bool earphonesLeftOutId(const std::string& id) const;
  // The round's reference ear for ref: (id, swapped); an empty id when nobody can be.
  std::pair<std::string, bool> refForRound(const std::string& ref, bool earReady) const;
  std::string earphonesLines() const;
  // Whether the member, lacking a fresh position report while a file plays, is excused.
  static bool posExcused(const std::string& hostId, const remote& member,
                         const wire::PlaybackState& st);
  // A DJ effect the host published.
  void roomNoteFx(const wire::DjFx& ev);
  bool StageCountingDown();
  // live.mu held.
  std::string roomDirtyWhyLocked(int64_t t0, bool fxOn, const wire::PlaybackState& st);
  // Lets go of live.mu (held by lk) and drops the round's window for the reason.
  void roomDropLocked(std::unique_lock<std::mutex>& lk, const std::string& reason);
  roomBook& Room() { return room; }
  int64_t DjPlays() const { return djSet.plays.load(); }

  // ---- what the rounds tell features not built on this host yet ----
  void noteEarsLocked(const livesync::Envelopes& envs, int64_t t0);
  // A copy of every device's last listening windows (ears.cpp).
  livesync::EarBook EarWins();
  IdSet newcomersLeftOutNow(const std::string& ref);
  std::string newcomerLinesLocked();
  void roundHeardThese(const std::vector<std::string>& ids);
  void placeMicMarks(const std::vector<std::string>& ids);
  leashWish leashExitNote(const remote& member, const sentCorr& corr, int64_t did);
  void leashExitPathMoved(const std::string& id);
  void leashExitStep(const std::shared_ptr<remote>& member, int64_t wish, int agreeing);

  // ---- starting an auto-tune round (calstart.cpp) ----

  // The host's page starts a round measured by id, or by the host itself when id is empty or no
  // member of the party.
  void HostCalStartBy(const std::string& id);
  // calStart, with a refusal told through OnHostError.
  void startCal(const std::string& measurer);
  // Gives every device a slot and arms the watch: the refusal text, empty when started.
  std::string calStart(const std::string& measurer);

  // ---- remembered places (places.cpp) ----
  // Without a PlaceListener none of these does anything.

  // This PC's desk tune plus its fine tune as the members' fine tunes are kept.
  int64_t hostTuneTotal();
  // A fresh joiner's welcome gets "st", the desk tune at which it last played together here.
  void placeWelcome(const remote& member, wire::Object& welcome);
  // The member's first tune line: a fresh joiner with a known place is put back there later.
  void placeNewcomer(const std::shared_ptr<remote>& member);
  void placeNewcomerNow(const std::shared_ptr<remote>& member, int64_t deskSeq);
  // Why a fresh joiner is not placed; empty when it may be.
  std::string placeBlock(const remote& member);
  // A desk set of id to nu: a place once it held, in step, through three looks.
  void placeEarArm(const std::string& id, int64_t nu);
  void placeEarLook(const std::shared_ptr<remote>& member, int64_t earSeq, int64_t nu,
                    int64_t total, int look);
  // The member is in step by the position reports and its seat.
  bool placeWireInStep(const std::string& id);
  // This host runs the listening rounds: it holds the deck, or the holder cannot listen.
  bool placeRunsRounds();
  // Set once before Start: the wait after a fresh joiner's first tune, and the time a desk set
  // must hold to become a place.
  std::atomic<int64_t> placeNewcomerMs{1200};
  std::atomic<int64_t> placeEarLookMs{60000};

  // ---- game lines (games.cpp) ----

  // A member's "cmd_game": checked, metered and relayed unread to the members it names (or every
  // member that plays games), and handed to this PC's hub when addressed. The sender never hears
  // of a refusal; the host notes it.
  void relayGame(const std::shared_ptr<remote>& sender, const wire::Object& msg,
                 std::string_view text);
  void gameToHost(const remote& sender, const std::optional<std::vector<std::string>>& targets,
                  const wire::Object& g);
  // A ready "game" line of this PC's hub to the members named in to, or to all that play games;
  // how many of them it was left out for.
  int SendGame(const std::vector<std::string>& to, bool all, const std::string& line);
  // (lines relayed, lines refused) in this party.
  std::pair<int64_t, int64_t> GameCounts();
  // Waits until every line has written what was queued on it, all within the one time given.
  void DrainLines(std::chrono::milliseconds d);
  void gameCarried(const remote& sender, int reached);
  void gameDropped(const remote& sender, const char* reason);
  void gameLineLeftOut(int n);

  // ---- the screen wall (wall_judge.cpp judges the members' requests and relays the wall's
  // lines, wall_door.cpp keeps the door's books, wall_life.cpp the colours, the take-over's
  // adoption, forgetting and a panel taking itself out) ----
  // Lock order: membersMu, then wallDoor (held across every judged or applied change, so two
  // never interleave), then wallMu, then wallEvMu, taken before wallMu is released; mdimMu alone
  // or under wallDoor or wallEvMu. The listener hears the wall holding wallEvMu only, so it hears
  // changes in the order they were applied; its wall callbacks may call BroadcastMdim with the
  // host's own id, and nothing that takes wallDoor or wallEvMu (ForgetWallIfHas belongs in
  // OnMembersChanged). Whenever wallOn changes, the grading's narrower band follows it.

  // The host PC's own calls, never judged.
  void BroadcastMerge(bool on, const std::vector<std::string>& ids,
                      const std::optional<std::vector<int>>& gx,
                      const std::optional<std::vector<int>>& gy, int seam, const std::string& by,
                      bool fill, int fillPct);
  void BroadcastMergeAsk(const std::string& id, const std::string& name);
  // Accepted while the host and id are panels of the standing wall.
  void HostWallCal(const std::string& id, double vo, double ho, double sc);
  // A device's screen, sent again for the same values only after 499 ms; r, ra and rs are -1
  // and um 0 when unknown.
  void BroadcastMdim(const std::string& id, int32_t w, int32_t h, int32_t r, int32_t ra, int32_t rs,
                     int32_t um);
  void BroadcastGuides(bool on);
  void BroadcastFullscreen(bool on);
  // A panel switches the wall's colours; sq above 0 is its own count of such requests, and one
  // not above the last it sent is dropped.
  void BroadcastWallVisuals(bool on, const std::string& by, int64_t sq);
  // The take-over: adopts the standing wall and the colours this PC heard, before Start; nothing
  // is broadcast.
  void SeedWall(bool on, const std::vector<std::string>& ids, const std::string& by);
  void SeedWallVisuals(int w, const std::string& by);
  // Forgets the standing wall, telling nobody, when its panels are exactly ids, or include id.
  bool ForgetWallIfIs(const std::vector<std::string>& ids);
  bool ForgetWallIfHas(const std::string& id);

  // The members' wall lines.
  void cmdMerge(const LineCall& call);
  void cmdWprep(const LineCall& call);
  void cmdWcal(const LineCall& call);
  void mdimFrom(const LineCall& call);
  void wvisFrom(const LineCall& call);
  void guidesFrom(const LineCall& call);
  void mergeAskFrom(const LineCall& call);
  // Neither the deck holder nor the host, while the master lock is on.
  bool guestUnderLock(const std::string& id) const;
  // A member's line closed: its last screen size and colour count go.
  void forgetWallWords(const std::string& id);

  // wallDoor held.
  void broadcastMergeDoor(bool on, const std::vector<std::string>& ids,
                          const std::optional<std::vector<int>>& gx,
                          const std::optional<std::vector<int>>& gy, int seam,
                          const std::string& by, bool fill, int fillPct);
  void broadcastMergeAskDoor(const std::string& id, const std::string& name);
  // A panel takes itself out while the others stay; true when it handled the request.
  bool wallLeaveFrom(LineConn& line, const remote& member, const wallAsk& ask);
  void wallDoorNote(const remote& member, int code, int64_t waitMs, int64_t now);
  void markNoDoor(const std::string& id, const std::string& raiserId, int64_t now);
  // wallDoor held, wallMu released: the door's refusal, or the lock's, told to the sender.
  void wallDeny(LineConn& line, const remote& member, int code, int64_t now);
  void wallLockDeny(LineConn& line, bool isPanel);

  // A member's "off" answered to it alone: "merge" off with its own seam.
  void wallOffTo(LineConn& line, int seam);
  // The colours switched by a panel (fromPanel: only while by is one).
  void wallVisuals(bool on, const std::string& by, int64_t sq, bool fromPanel);

  // wallMu held by lk, released on return.
  void guidesLocked(std::unique_lock<std::mutex>& lk, bool on);
  void wcalLocked(std::unique_lock<std::mutex>& lk, const std::string& id, double vo, double ho,
                  double sc);
  // wallMu held.
  void tellWallLocked(LineConn& line);
  void stateWallVisualsLocked();
  void resetWallVisualsLocked();
  // wallDoor and wallMu held.
  void forgetWallLocked();
  void setWallOnLocked(bool on);
  // wallMu held by lk: lets it go holding wallEvMu and tells the listener through fn.
  template <typename Fn>
  void tellWall(std::unique_lock<std::mutex>& lk, Fn&& fn) {
    std::lock_guard ev(wallEvMu);
    lk.unlock();
    fn();
  }

  // ---- the DJ set: effects (djset.cpp), mixes and beat jumps (djmix.cpp), the console
  // (djconsole.cpp); their records and djSet.mu in djset.h ----

  // An effect of the host's own hand, published at once; false for a transition, an unknown
  // name, no music file playing, or a roll or riser of a length it cannot have.
  bool DjFx(wire::DjFx ev);
  // A member's "cmd_djfx": only the deck holder's is published, each effect at most every 100 ms
  // with its newest value, within a budget of 30 and 30 a second.
  void djFxFrom(LineConn& line, const std::shared_ptr<remote>& member, const wire::Object& m);
  // Stamps the event with its author and the playing state, keeps it and tells everyone; false
  // when no music file plays or a roll or riser has a length it cannot have.
  bool djFxPublish(const std::string& by, wire::DjFx ev);
  // djSet.mu held: arms the member's flush for its earliest pending effect.
  void djFxArmLocked(const std::shared_ptr<remote>& member, int64_t now);
  void djFxFlush(const std::shared_ptr<remote>& member, int64_t gen);
  // The kept effects of the song that plays; none once another song plays.
  wire::DjFxMap DjFxNow() const;
  // A newcomer hears the kept effects: one "djfx_all", none when nothing is on.
  void sendDjFxTo(LineConn& line);
  // After every commit: a new song drops the kept effects, a moved timeline ends the roll and
  // lets an armed mix go.
  void djSetOnState(const wire::PlaybackState& old, const wire::PlaybackState& next);
  // The host's stop: no mix and no flush from now on.
  void djSetStop();

  // Arms a mix of the queue's head file onto a bar line of the playing file (see djmix.h):
  // a and b are the playing and the next file's first beat (ms), tempo and, for a, length (ms,
  // 0 unknown); style and beats the transition; atPos the chosen bar's place (0: the next one).
  MixArm DjMixNextWith(double aFirst, double aBpm, double aDur, double bFirst, double bBpm,
                       const std::string& style, double beats, double atPos);
  void DjMixCancel();
  struct MixArmedNow {
    bool armed = false;
    std::string qid;
    int64_t barAt = 0;
    int64_t seq = 0;
  };
  MixArmedNow MixArmed();
  // The armed mix's style and beats; ("", 0) when none is armed.
  std::pair<std::string, double> MixArmedXfade();
  // What holds the floor, when no mix may arm or fire: "speech", "karaoke", "stage" or "".
  std::string MixFloorWhy();
  // broadcastQueue's hold: the head record follows the queue's head.
  void djSetOnQueue(const std::vector<wire::QueueItem>& q);
  // Publishes the mix's transition over the outgoing state; nothing without a style.
  void mixXfade(const djMixRun& mix, const wire::PlaybackState& out);
  void mixFire(int64_t gen);
  // djSet.mu held: the mix goes and its timer with it.
  void mixStopLocked();
  // Moves the party's file by n whole beats from where it will be in 900 ms.
  BeatJumped DjBeatJump(int64_t n, double first, double dur, double beatMs);

  // queueMu held: votes first, then earlier adds, and the console's song stays at the head.
  void sortQueueLocked();
  // queueMu held: the pinned song back at the head, or the pin forgotten.
  void djcPinLocked();
  // queueMu held: every queued copy of the item's file is fetched from the item's server.
  void djcOwnSource(const wire::QueueItem& item);
  ConsoleLoaded DjConsoleLoad(const std::string& name, const wire::QueueItem& item);
  ConsoleLive DjConsoleLive(const wire::QueueItem& item, int64_t posMs, int64_t atHost, bool force,
                            const std::string& style, double beats, double aBpm, double bBpm);

 private:
  friend struct HostProbe;  // tests reach the fields through it
  // The grades to every line and the page, each only when they changed; pageOnly compares the
  // page's key alone and sends no line.
  void sendDesync(int64_t t, const IdSet& cu, bool pageOnly = false);
  // The catching-up marks refreshed with the solve's grades (nullptr: none graded): the devices
  // catching up, and those newly caught in id order.
  std::pair<IdSet, std::vector<wireCaught>> wireCatchUp(
      const std::map<std::string, int, std::less<>>* grades, int64_t t);
  // The page's de-sync data again after a catching-up mark changed outside a solve.
  void refreshDesyncPage();
  // posMu held: the device's marks, made on first use.
  wireDev& wireDevLocked(const std::string& id, int64_t t);
  void quietLocked(wireDev& d, int64_t t, const std::string& why, bool stall);
  // posMu held: a report from the device was filed; a return after a gap is a quiet mark.
  void noteSeenLocked(const std::string& id, int64_t seqOf, int64_t t);
  void noteWireWaits(const std::vector<wireReading>& readings, int64_t place, int64_t seqOf,
                     const std::string& ref, const std::string& why,
                     const std::string& shortName);

  template <typename L>
  L* companion() const {
    return dynamic_cast<L*>(listener);
  }
  // Runs fn on the host unless it is gone or has gone quiet. Every call that the host's own
  // tasks make into it (line handlers, timers) goes through here, so that Stop can wait for them.
  template <typename Fn>
  static void enter(const std::weak_ptr<Host>& self, Fn&& fn) {
    std::shared_ptr<Host> host = self.lock();
    if (!host || !host->enterCall()) return;
    struct Leave {
      Host& h;
      ~Leave() { h.leaveCall(); }
    } leave{*host};
    fn(*host);
  }
  bool enterCall();
  void leaveCall();
  void waitCallsOut();
  void welcome(LineConn& line, const std::shared_ptr<remote>& member);
  // Takes the line out of conns; nothing when it is not there (open_lines.cpp).
  void dropConn(const LineConn& line);
  void noteJoined(const remote& member, LineConn& line);
  void noteRefused(LineConn& line, const std::string& id, const std::string& name,
                   const std::string& why);
  void noteOtherVersion(LineConn& line, const std::string& name, int32_t ver);
  void noteLeft(const remote& member, LineConn& line);
  void closeListener();

  // ---- fixed at construction ----
  const std::string hostId;
  base::Cell<std::string> hostName;
  const std::string hostDevice;
  base::Cell<std::string> partyName;
  const std::string hostIp;
  HostListener* const listener;
  const mono::Clock* const clock;
  const HostOptions options;
  Timers timers;

  // ---- running and ending ----
  std::mutex lnMu;  // the listening socket and the accept task
  int ln = -1;
  std::jthread acceptTask;
  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};
  std::atomic<int> inCalls{0};     // calls through enter in progress
  std::atomic<bool> quiet{false};  // set at the end of Stop: enter runs nothing more
  std::atomic<bool> partyOver{false};
  std::atomic<bool> ending{false};
  base::Cell<std::string> endedLine;
  std::atomic<bool> resetNoneSaid{false};
  std::atomic<bool> hostOut{false};
  std::atomic<int64_t> errNoteAt{0};
  base::Cell<std::string> hostAppVer;
  base::Cell<std::string> netSongVideo;
  std::atomic<int32_t> volumePct1{0};     // the party volume plus one; 0 when none is known
  std::atomic<bool> tunesLater{false};    // a deferred tunes broadcast is pending
  std::atomic<bool> membersLater{false};  // a deferred member-list broadcast is pending

  // ---- the member list ----
  // Held while a list is numbered, built and queued on the lines (the welcome's list too), so a
  // line never gets a list older than one it got before; nothing under it waits.
  std::mutex membersMu;
  int64_t membersGen = 0;
  // The lists on their way to the listener, by their numbers.
  newestTeller<std::vector<wire::Member>> membersTeller{0};

  // ---- the lines ----
  mutable std::shared_mutex connsMu;
  std::vector<std::shared_ptr<LineConn>> conns;  // every open line, in the order accepted

  // ---- the deck holder ----
  base::Cell<std::string> djId;
  base::Cell<std::shared_ptr<LineConn>> djConn;
  std::mutex deckMu;  // changes of djId and djConn, and deckWaitNow
  std::shared_ptr<deckWait> deckWaitNow;

  // ---- the master lock ----
  std::atomic<bool> masterLocked{true};
  std::atomic<bool> handLocked{false};
  std::mutex handMu;

  // ---- the deck asks ----
  std::mutex askOrder;
  mutable std::mutex askMu;
  std::vector<deckAsk> deckAsks;  // oldest first

  // ---- the playback state and the queue ----
  mutable std::mutex stateMu;
  wire::PlaybackState state;
  std::atomic<int64_t> seq{0};
  mutable std::mutex queueMu;
  std::vector<wire::QueueItem> queue;
  int64_t queueAtSeq = 0;
  djcPin djcp;  // the DJ console's song at the head of the queue, under queueMu
  std::atomic<bool> endedFlag{false};
  std::atomic<int64_t> lastEndedSeq{-1};
  std::atomic<bool> coldCued{false};
  base::Cell<std::string> playedVid;
  // Held from taking a seq to the broadcast of its state, so that members get states in the
  // order of their numbers; the welcome reads the state and is queued under it too.
  std::mutex commitMu;
  // The states on their way to the listener, by their sequence numbers.
  newestTeller<wire::PlaybackState> stateTeller{kNoValue};
  base::Cell<std::shared_ptr<const FileStartFn>> fileStart;

  // ---- the start lead ----
  std::mutex leadMu;
  int64_t nextLeadMs = 4500;
  int64_t leadSeqA = -1;
  int64_t leadSeqB = -1;
  int64_t leadMsA = 4500;
  int64_t leadMsB = 4500;
  std::vector<int64_t> floored;  // the last seqs whose lead had a floor; not adapted by reports
  int64_t reportSeq = -1;
  int64_t reportMinSlack = kNoValue;
  bool reportAnyLate = false;
  std::string reportSlowest;

  // ---- reactions ----
  wire::ReactBox reacts;
  std::mutex reactMu;  // reactTimer, reactStopped and the order of calls on reacts
  std::shared_ptr<Timer> reactTimer;
  bool reactStopped = false;

  // ---- the 3D room ----
  stage3dRoom s3d;

  // ---- karaoke ----
  // The stage book: its lock orders every karaoke change and every "karaoke" line.
  struct stageBook {
    std::mutex mu;
    // The current stage call, never changed in place; read without the lock by the listening
    // rounds and the DJ. The rest below is under mu.
    base::Slot<wire::KarStage> cur;
    int64_t seq = 0;  // the last call number given
    // The song itself that a version replaced while it played, the version state's seq, and the
    // call whose countdown a found version took over.
    std::optional<wire::PlaybackState> versionFrom;
    int64_t versionFromSeq = 0;
    int64_t versionSeq = 0;
    // Whether the way back would land in the song's last 10 s, and for which state seq.
    bool outOver = false;
    int64_t outOverSeq = 0;
    std::atomic<bool> selfAware{false};
    std::shared_ptr<Timer> watch;
    int64_t watchGen = 0;
    bool stopped = false;
  };
  stageBook kstage;
  // The known karaoke versions (song → version, empty for none) and their titles.
  std::mutex versionsMu;
  std::map<std::string, std::string, std::less<>> karaokeVersions;
  std::map<std::string, std::string, std::less<>> karaokeTitles;
  // Speech mode: on is read without a lock; micFor, the speaker whose count-in runs, under
  // karaokeMu.
  // The fields below mu are under it; mu is a leaf, never held with karaokeMu, stateMu or while
  // a state is read or committed.
  struct speechHost {
    std::atomic<bool> on{false};
    std::string micFor;
    std::mutex mu;
    bool over = false;                       // karaoke was on when the speech started
    std::vector<wire::KaraokeRequest> aside;  // the asks to sing set aside, in their order
    bool want = false;                       // a start waits for the speech to end
    bool cold = false;                       // and it had not started on the devices
  };
  speechHost sp;
  mutable std::mutex karaokeMu;  // short reads and writes of karaoke; never held calling out
  wire::KaraokeState karaoke;
  mutable std::mutex stepsMu;
  std::vector<std::string> stepsAsked;  // under stepsMu

  // ---- the network-health book and the party volume ----
  std::mutex netMu;
  netbook::Health health;                  // under netMu
  std::shared_ptr<Timer> netTimer;         // the pending tick, under netMu
  std::string roomSpeaker;                 // under netMu
  std::string lastRoomPicture;             // as of the last view sent, under netMu
  std::atomic<int64_t> lastNetsAt{0};      // host ms of the last view broadcast
  std::atomic<bool> netsSoon{false};       // a view is owed at the next tick
  std::atomic<int32_t> lastPartyGrade{0};  // the party grade last announced
  // The tick's failures: when the last one was logged and how many went unlogged since.
  std::atomic<int64_t> netWarnAt{kNoValue};
  std::atomic<int> netWarnMissed{0};
  std::function<void()> netTickSeam;  // tests: runs before each verdict; set before Start

  // ---- the beep ----
  std::mutex beepMu;
  std::shared_ptr<Timer> beepTimer;  // switches the beep off 8 s after the last "cmd_beep"

  // ---- the auto-tune round under way ----
  mutable std::mutex calMu;
  std::shared_ptr<Timer> calTimer;  // the round's watch
  int64_t calDueAt = 0;             // host ms by which the result must arrive
  bool calRunning = false;
  std::string calMeasurer;  // the device whose result the round waits for
  bool calFailed = false;   // the host PC's own page said it could not measure this round

  // ---- desk settings, one at a time ----
  std::mutex deskMu;

  // ---- the door's books ----
  // The lines whose hello is being handled, each with whether its hello timer ran out meanwhile.
  // A busy host may take seconds to handle a hello (its lines' lock is wanted by every send); a
  // phone that said hello in time keeps its line all the same.
  std::mutex helloMu;
  std::map<const LineConn*, bool> hellosInHand;
  std::mutex acceptMu;
  std::map<std::string, wire::Amp, std::less<>> acceptFrom;
  std::map<std::string, wire::Amp, std::less<>> knockFree;
  std::map<std::string, acceptNote, std::less<>> acceptNotes;

  // ---- positions on the wire ----
  wireBooks wb;

  // ---- the leash exit's book ----
  leashExit lx{[this](const std::string& id) { return lineFor(id).second != nullptr; }};

  // ---- the listening rounds ----
  liveRound live;
  base::Cell<std::shared_ptr<Brain>> brain;  // set while the party has a brain
  base::Cell<std::string> eaRefSaid;         // the last reference swap noted
  std::atomic<bool> stageNoRoundSaid{false};
  roomBook room;
  party::djSet djSet;  // the DJ's effects and mixes (djset.h)

  // ---- the screen wall ----
  std::mutex wallDoor;
  wallDoorBooks door;  // under wallDoor: the starts and changes, asks, leaves, notes, startBy
  std::mutex wallMu;
  bool wallOn = false;
  wallIdSet wallIds;     // the standing wall's panels
  std::string wallBy;    // its raiser
  wallLayout wallLast;   // the last applied layout
  int wallVis = -1;      // the colours: -1 nobody switched them since the wall stood, 0 off, 1 on
  std::string wallVisBy;
  wallTimes wallVisSq;   // per sender, the highest colour request accepted; at most 24 senders
  wallTimes wallLeft;    // when a panel last took itself out of the wall
  std::mutex wallEvMu;
  struct mdimSeen {
    std::string key;
    int64_t at = 0;
  };
  std::mutex mdimMu;
  std::map<std::string, mdimSeen, std::less<>> mdimLast;  // under mdimMu

  // ---- game lines relayed and refused ----
  gameBooks games;
  // Wakes the member lines' writers after a game line was queued on all of them.
  LineWaker gameWaker;

  // ---- call-backs; the tasks last, so that they end before the fields above go ----
  const std::shared_ptr<dialBackState> db = std::make_shared<dialBackState>();
  dialBackTasks dbTasks;
};

// A song's key where songs are compared: "f:" and the file id for a music file, else the video.
std::string songKeyOf(const wire::PlaybackState& st);

// Whether next opens a new song window, lastVideo being the video of the last one booked.
bool bookSong(const std::string& lastVideo, int64_t now, const wire::PlaybackState& prev,
              const wire::PlaybackState& next);

// An idle host: the deck with the host, the master lock on, nothing playing, nothing queued.
// The listener must outlive the host.
std::shared_ptr<Host> NewHost(std::string hostId, std::string_view hostName, std::string hostIp,
                              std::string hostDevice, HostListener* listener,
                              HostOptions options = {});

}  // namespace palimbrosa::party

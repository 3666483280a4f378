// The host's health book: one entry for every device of the party (the host's own included) with
// its roles, rest marks, last report, play clocks and a short history of its stall and
// silent-out-of-step totals. From these it grades every device and the party, keeps a window for
// each recent song start to see whether trouble hit several machines at once, remembers the marks
// of devices that left for a while, names the party's hotspot, and decides the automatic rests
// and bring-backs (Tick).
//
// Plain data with methods: no lock and no task. The host's network service owns the one book of
// a party and calls every method, reads of fields included, under its network lock. Every time is
// host milliseconds of the monotonic clock, passed in as now; unknown ids are no-ops.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netbook/numbers.h"
#include "netbook/report.h"
#include "netbook/stallclock.h"

namespace palimbrosa::netbook {

// An optional device id.
struct optId {
  std::string id{};
  bool ok = false;
};

// The marks of a device that left: a sum of the kGone* flags, and when it left.
struct goneRec {
  int64_t flags = 0;
  int64_t at = 0;
};

inline constexpr int kSamples = 64;
// How long after stepping back into the sound a device's catching up is excused.
inline constexpr int64_t kExcuseWindowMs = 30'000;

// One device of the book.
struct Dev {
  std::string Id{};
  std::string Name{};    // texts that name the device use Id when it is empty
  std::string Ip{};      // the LAN IPv4 address it claims
  std::string Peer{};    // where its party line really comes from; empty for the host's own entry
  bool CanRest = false;  // takes part in network health; once true it stays true
  bool Host = false;
  bool Master = false;  // holds the deck
  bool Singer = false;  // has the karaoke mic
  bool Out = false;     // stepped out of the sound
  bool Kept = false;    // the master keeps it playing whatever the network does
  bool Resting = false;
  bool RestedAuto = false;  // the book decided the rest
  bool NoReturn = false;    // only the master brings it back
  int64_t RestAt = 0;
  std::optional<netbook::Report> Last{};  // the last full report, later flips applied
  int64_t LastAt = 0;                     // the last full report; 0 before any
  int64_t PlayAt = 0;                     // the last report or flip
  int64_t PlayedAt = kNever;              // the last report or flip that said playing
  int64_t NotPlayingSince = kNever;
  StallClock stallClock{};
  int64_t joinedAt = 0;
  int64_t settledAt = kNotSettled;  // first in-step play since settleFrom
  int64_t settleFrom = 0;           // entered, or last came back from a rest
  // The excuse window after stepping back into the sound (excuse_window.cpp).
  int64_t retFrom = 0;
  int64_t retTo = 0;
  int64_t retOwe = 0;
  bool retOpen = false;
  int64_t excStall = 0;  // stall and silent time excused so far
  int64_t excQuiet = 0;
  int64_t stallBase = 0;  // totals of earlier player pages of this device
  int64_t quietBase = 0;
  int64_t prevStallRaw = -1;  // the raw totals of the last sample
  int64_t prevQuietRaw = -1;
  // The sample ring: time, cumulative stall ms, cumulative silent ms.
  std::array<int64_t, kSamples> sAt{};
  std::array<int64_t, kSamples> sStall{};
  std::array<int64_t, kSamples> sQuiet{};
  int sN = 0;                         // samples held
  int sHead = 0;                      // the oldest one's slot
  std::map<int64_t, bool> starts{};   // sequence → the start was bad
  std::vector<int64_t> startOrder{};  // oldest first, at most 4

  // One sample of the player's raw totals.
  void sample(int64_t now, int64_t stallRaw, int64_t quietRaw);
  // Stall and silent ms counted over the last 5 minutes, never before the count start.
  int64_t StallMsIn(int64_t now) const;
  int64_t QuietMsIn(int64_t now) const;
  // Stall ms between the samples at or before a and b; -1 when it cannot be measured.
  int64_t stallMsBetween(int64_t a, int64_t b) const;
  int LateStarts() const;
  int StartsN() const { return static_cast<int>(starts.size()); }
  // Takes off the catching up after stepping back in from the growth the next sample shows.
  void excuseReturn(int64_t now, int64_t stallRaw, int64_t quietRaw);

 private:
  friend class Health;
  int64_t countedIn(int64_t now, const std::array<int64_t, kSamples>& column) const;
  int slot(int i) const { return (sHead + i) % kSamples; }  // i-th oldest sample
  int64_t excuseEnd() const;
  int64_t newestSampleAt() const;
};

// One song window: how the start of one playing sequence went across the party's machines.
struct Song {
  int64_t Seq = 0;
  int64_t DueAt = 0;
  bool Closed = false;             // judged by Tick
  int Trouble = 0;                 // machines on which the start went badly
  int Counted = 0;                 // machines that gave anything to judge
  std::vector<std::string> Who{};  // one device id for each troubled machine
  int64_t EndedAt = 0;             // when the song stopped early; 0 when it did not

  // Trouble on 2 or more of 3 or more machines: the connection itself.
  bool Shared() const { return Closed && Trouble >= 2 && Counted >= 3; }
  // Two machines heard and both in trouble: too few to blame the connection.
  bool Thin() const { return Closed && Trouble >= 2 && Counted < 3; }
  void endWindow(int64_t now);
};

// What Tick decided.
inline constexpr int kTickNothing = 0;
inline constexpr int kTickRest = 1;  // rest the device automatically
inline constexpr int kTickBack = 2;  // bring the device back
struct TickVerdict {
  int action = kTickNothing;
  std::string id{};
  std::string why{};  // the log text; empty for nothing
};

// Windows closed since the last automatic move, and the like, start here in a new book so that
// the first overloaded verdict can act at once.
inline constexpr int kLongAgoSongs = 1000;

class Health {
 public:
  std::map<std::string, Dev, std::less<>> devs;
  std::vector<std::string> order;  // entry order; every walk over devices uses it
  std::map<std::string, goneRec, std::less<>> gone;
  std::vector<std::string> goneOrder;  // oldest first, at most 32
  std::vector<netbook::Song> songs;    // oldest first, at most 8
  bool autoRest = true;                // automatic rest is on
  int songsSinceMove = kLongAgoSongs;
  int64_t lastMoveAt = 0;
  optId backId;  // the device last brought back automatically, while it is watched
  int songsSinceBack = kLongAgoSongs;
  int cleanRun = 0;  // windows closed in a row without shared trouble
  int lastParty = P_OK;
  bool owed = false;  // a window closed since the last automatic decision
  int movedFromSongs = kLongAgoSongs;
  int64_t movedFromAt = 0;
  int64_t timelineAt = kNever;  // the anchor time of the playing sequence last started
  int64_t timelineSetAt = kNever;
  optId undoBackId;
  optId undoNoReturnId;
  bool undoNoReturnWas = false;
  std::vector<netbook::Song> justClosed;  // closed by the last Tick, for the host's log

  // --- Entries ---
  // The entry, made when absent. fresh: the person joined anew rather than the device coming
  // back on a new line.
  Dev& MemberJoin(std::string_view id, std::string_view name, std::string_view ip, bool isHost,
                  bool isMaster, bool canRest, int64_t now, bool fresh);
  void Leave(std::string_view id, int64_t now);
  // The kept mark for a device that is not in the book (a party taken over from another host).
  void RememberKept(std::string_view id, int64_t now);
  // The entry of id, for the fields the host sets itself; nullptr when there is none.
  Dev* Entry(std::string_view id);
  const Dev* Entry(std::string_view id) const;
  // A rest of id ended: its count starts afresh from now.
  void RestEnded(std::string_view id, int64_t now);

  // --- Reports and starts ---
  void Report(std::string_view id, int64_t now, const netbook::Report& r);
  // Whether playing or silent-out-of-step changed.
  bool Flip(std::string_view id, int64_t now, const netbook::Report& r);
  // How the device started sequence seq: late ms, whether it began at all, mid-song.
  void Start(std::string_view id, int64_t seq, int64_t late, bool started, bool midSong);

  // --- Song windows and the timeline ---
  void Song(int64_t seq, int64_t dueAt);
  // Whether a window was dropped.
  bool Paused(int64_t now);
  void Seeked(int64_t now);
  void Timeline(int64_t at, int64_t now);

  // --- The automatic-rest switch ---
  void SetAuto(bool on);
  // Ids, in entry order, of devices resting automatically.
  std::vector<std::string> AutoRested() const;

  // --- Grades ---
  // Can the room hear the device? A device without a report is heard.
  bool Heard(const Dev& d, int64_t now) const;
  int Reasons(const Dev& d, int64_t now) const;
  int Grade(const Dev& d, int64_t now) const;
  int SharedRecent(int64_t now) const;
  int Party(int64_t now) const;
  int PartyReasons(int64_t now) const;
  // Machines with a device neither resting nor stepped out.
  int Active() const;
  optId hotspotId() const;
  std::string Describe(const Dev& d, int64_t now) const;

  // --- Automatic rest and bring-back ---
  TickVerdict Tick(int64_t now);
  // The rest the last Tick decided did not happen: undo its bookkeeping.
  void MoveRefused();
  bool AnyRestable(int64_t now) const;
  const Dev* worst(int64_t now, const optId& hotspot) const;
  int troubleSongs(const Dev& d, int64_t now) const;
  // The device stepped back into the sound; excuse false when nothing is to be excused.
  void Returned(std::string_view id, int64_t now, bool excuse);

  // --- The room speaker ---
  optId roomSpeaker(std::string_view previous, int64_t now) const;
  std::string RoomPicture(std::string_view speaker, int64_t now) const;

  // Machine keys: IPv6 line address → the key it counts as.
  std::map<std::string, std::string, std::less<>> v6Machines() const;
  static std::string machine(const Dev& d,
                             const std::map<std::string, std::string, std::less<>>& m);

 private:
  void remember(std::string_view id, int64_t flags, int64_t at);
  void notePlay(Dev& d, const netbook::Report& r, int64_t now);
  void afterWord(Dev& d, const netbook::Report& r, int64_t now);
  std::vector<const netbook::Song*> recent(int64_t now) const;
  bool mayRest(const Dev& d, const optId& hotspot) const;
  void bookMove(int64_t now);
  void closeWindow(size_t i);
  std::optional<TickVerdict> compulsoryReturn() const;
};

// The device's grade from how it plays only, without its link: −1..2.
int troubleGrade(const Dev& d, int64_t now);

}  // namespace palimbrosa::netbook

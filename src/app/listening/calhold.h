// A round's correction of this PC's tune and the hand hold. Right after the deck leaves the
// hosting PC with the party found together around it, that PC's place holds: a round run by the
// new deck holder moves it only once three of its corrections in a row agree. The hold lives in
// the anchor's record (anchorRun::hand) under App::mu; the listening rounds' own record says
// whether their last solve found the party together.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stop_token>
#include <mutex>
#include <string>
#include <vector>

namespace palimbrosa::party {
class Brain;
class Timer;
}  // namespace palimbrosa::party

namespace palimbrosa::app {

// A campaign asked of the listening rounds.
struct campaignAsk {
  bool manual = false;
  bool asked = false;
  int64_t ms = 0;
  std::string reason;
};

// Agreeing round corrections needed before a held place moves.
inline constexpr size_t kHandHoldAgree = 3;
// Corrections agree when within this many ms of their run's median, with the median's sign.
inline constexpr int64_t kHandHoldNearMs = 45;
// A hold older than this is dropped at the next correction.
inline constexpr int64_t kHandHoldLifeMs = 600000;
// A round's correction past this many ms is no measurement.
inline constexpr int64_t kCalAdjReachMs = 500;
// The rounds found the party together when their last residual was at most this.
inline constexpr int64_t kTogetherResidualMs = 40;

struct handHold {
  bool on = false;
  int64_t since = 0;         // now() when armed
  std::string to;            // the name of the member the deck went to
  std::vector<int64_t> run;  // the agreeing corrections heard since
};

// Unknown ms in the listening rounds' record.
inline constexpr int64_t kLiveUnknown = std::numeric_limits<int64_t>::max();
// The limits of one campaign, and the campaigns a song may start on its own.
inline constexpr int kMaxRounds = 30;
inline constexpr int64_t kMaxCampaignMs = 300000;
inline constexpr int kMaxBlind = 8;
inline constexpr int kSongBudget = 2;

// A member that joined during a song, awaited until a round hears it.
struct newcomerWait {
  int checks = 0;     // campaigns started for it
  int64_t since = 0;  // when it was first seen joining
};

// This PC's campaign of listening rounds, its ear in a round and the party brain it keeps. One
// per App, under its own lock, never taken while App::mu is held; under it only the settings
// (brainBox) and, from scheduleNewSongSync, App::mu are reached. Delayed steps carry gen (the
// party membership) or seq (the campaign) and do nothing once either moved.
struct liveRun {
  std::mutex mu;
  // ---- this PC's ear (ear.cpp) ----
  bool busy = false;      // an ear window records
  std::string earOff;     // why the ear is off until the microphone switch changes
  bool noEarSaid = false;
  bool earHinted = false;  // for the program's whole run
  std::shared_ptr<std::stop_source> earStop;  // stops the window in flight
  int earMiss = 0;                            // windows in a row that sent nothing
  std::map<std::string, int, std::less<>> refMiss;
  bool hostRefused = false;
  // ---- the brain (livereports.cpp) ----
  std::shared_ptr<party::Brain> brain;
  int64_t brainSaved = 0;
  // ---- the campaign (live.cpp) ----
  int64_t gen = 0;
  bool campaign = false;
  bool manual = false;
  bool asked = false;
  int64_t seq = 0;
  int rounds = 0;
  int blind = 0;
  int64_t startedAt = 0;
  int thisSong = 0;
  int deafRefunds = 0;
  int liningUp = 0;
  int roundsLeft = 0;
  int64_t roundSeq = 0;
  int64_t roundDone = 0;
  int roundNo = 0;
  int lastHeld = 1;
  bool lastHeard = false;
  int64_t lastGap = kLiveUnknown;
  int64_t lastResidual = kLiveUnknown;  // the last heard gap when that round settled the party
  bool settled = false;                 // the last solve found every device in place
  int settledStreak = 0;
  std::string bestReport;
  std::shared_ptr<party::Timer> repeat, newSong, watchdog;
  // ---- standing in for the deck holder (standin.cpp) ----
  std::string standFor;
  std::string standSaid;
  std::string blockWhy;
  // The latest campaigns asked for, whether they started or not: what asked and why.
  std::vector<campaignAsk> asks;
  // ---- newcomers (newcomers.cpp) ----
  std::map<std::string, newcomerWait, std::less<>> newcomers;  // awaited, by member id
  std::shared_ptr<party::Timer> newTimer;                      // the one pending check
  bool fewSaid = false;  // "no other device plays aloud" is out
  // The first check after a join (and again while the room cannot hear it), and the check
  // after a campaign; set once at start.
  std::atomic<int64_t> newcomerFirstMs{2000};
  std::atomic<int64_t> newcomerNextMs{10000};
};

// The middle of the sorted list; the mean of the two middle ones (truncated) for an even count;
// 0 for none.
int64_t medianOf(std::vector<int64_t> list);

}  // namespace palimbrosa::app

// This PC's own tune: the anchor that keeps automatic moves on a leash around the value a person
// (or the app) settled on, its proposals to the host's desk, the song trim that rides on the
// tune and the start errors that may carry a trim into the next song of a kind, and the fine
// tune by ear. App holds one anchorRun and one tuneRun; the methods live in owntune.cpp (the one
// door and the anchor), hometune.cpp (home, the audio-path seed, the by-ear hold), finetune.cpp
// and trims.cpp.
//
// Threads: every field is under App::mu. The proposal's lapse timer and the fine tune's re-send
// run on the App's timers; each checks its generation under App::mu before acting, and both are
// stopped when the party is left.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/listening/calhold.h"
#include "livesync/anchor.h"
#include "livesync/ears.h"
#include "party/client.h"
#include "party/host_listener.h"
#include "party/timers.h"
#include "wire/playback_state.h"

namespace palimbrosa::app {

// A proposal lives this long; its lapse timer fires just after.
inline constexpr int64_t kProposalLifeMs = 600000;
inline constexpr int64_t kProposalLapseMs = 601000;
// A person's move keeps the position rounds off this PC for a while; its player lands it.
inline constexpr int64_t kHandMoveHoldMs = 8000;
// "Sounds right" holds the rounds off this long and trusts the ear's light for the shorter time.
inline constexpr int64_t kEarHoldMs = 60000;
inline constexpr int64_t kEarTrustMs = 30000;
// The party hears of a run of fine-tune clicks once, this long after the last.
inline constexpr int64_t kFineTellMs = 300;
inline constexpr int64_t kFineMaxMs = 20;
inline constexpr int64_t kStartLeadMaxMs = 700;
// A carried start trim: the share of the errors' median, its bound, and the least worth carrying.
inline constexpr int64_t kCarryPct = 50;
inline constexpr int64_t kCarryMaxMs = 200;
inline constexpr int64_t kCarryLeastMs = 20;
// A round counts as having heard a song's start when its window began this soon into the song
// and was announced no longer ago than kWindowFreshMs.
inline constexpr int64_t kStartWindowMs = 40000;
inline constexpr int64_t kWindowFreshMs = 30000;
inline constexpr size_t kStartErrsKept = 5;

enum class TuneKind { automatic = 0, person = 1, placed = 2 };

// The start errors of one song kind, all of one sign, none 0, oldest first.
struct kindRun {
  std::string ref;  // the reference device they were read against
  std::vector<int64_t> errs;
};

struct anchorRun {
  livesync::SyncAnchor a;
  int64_t told = 0;  // the proposal last told to the host, or kNoMs (set by anchorInit)
  std::shared_ptr<party::Timer> lapse;
  int64_t lapseGen = 0;
  party::MsById props;  // the desk's proposals last shown to the page
  handHold hand;        // this PC's place held after the deck left it with the party together
  // ---- this PC's ear against the others' (earverdicts.cpp) ----
  std::vector<livesync::EarWin> ears;  // this PC's own last windows
  std::string refKind;                 // "self" while ruled out as the reference for being faint
  std::string earsSong;                // the song the ears' note is about
  int64_t earsSince = 0;
  bool earsDone = false;

  // ---- the song trim and the start carry ----
  int64_t trim = 0;   // the part of the tune that belongs to the current song
  int64_t carry = 0;  // the part of trim carried in at the song's start
  bool trimHeard = false;
  std::string trimRef;
  std::string kind;
  std::string songKey;
  int64_t songStart = 0;  // party clock; 0 until the song plays
  int64_t windowT0 = 0, windowMs = 0, windowSeen = 0;
  std::string winRef;
  int64_t costMs = -1, leadMs = 0;
  std::map<std::string, kindRun> kinds;
  int64_t carryPct = kCarryPct;
  std::string notCarried;
};

struct tuneRun {
  int64_t refused = 0;  // automatic moves and round corrections refused while held by hand
  bool earSet = false;  // a tune was confirmed by ear in this run
  int64_t earNudge = 0;
  std::shared_ptr<party::Timer> fineTimer;
  int64_t fineGen = 0;
};

// What sendOwnTune tells the party.
struct tuneTell {
  int64_t nudge = 0;
  bool held = false;
  int64_t fine = 0;
  int64_t proposal = 0;
  bool hasProposal = false;
};

// "f:" + file id for a music file, else "y:" + video id; empty without a song.
std::string songKeyOf(const wire::PlaybackState& s);
// "file", "soundcloud", "film", "youtube", or empty without a song.
std::string songKind(const wire::PlaybackState& s);
// The kind's name in a note: "YouTube song", "music files", ...
std::string kindName(std::string_view kind, bool several);
// +30, 0, -25.
std::string plusMs(int64_t ms);
// +30, +45, -5.
std::string msList(const std::vector<int64_t>& list);
// The lower middle by magnitude; list is not empty.
int64_t lowMedian(std::vector<int64_t> list);
int64_t clampTune(int64_t ms);
// A table of ms by device id as the page reads it: {id: ms}.
wire::Object msObject(const party::MsById& m);

}  // namespace palimbrosa::app

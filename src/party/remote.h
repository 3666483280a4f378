// The host's record of one admitted member: what its hello said of it and what its lines have
// changed since. Admission makes it; every feature of the host reads it from the member's line.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/cell.h"
#include "party/djset.h"
#include "party/games.h"
#include "wire/amp.h"
#include "wire/member.h"

namespace palimbrosa::party {

// A 64-bit time or sequence number that holds no value.
inline constexpr int64_t kNoValue = INT64_MIN;

// The host's record of one admitted member, kept as the tag of its line. Made by its hello;
// the plain fields never change after that, the others are changed by the member's lines.
struct remote {
  std::string id;
  base::Cell<std::string> name;
  std::string ip;  // the private LAN address it claims for itself, or empty
  std::string device;
  wire::WallCap wall = wire::WallCap::Unknown;
  bool voiceBurst = false;
  bool voiceCapped = false;
  bool endsOk = false;  // understands the "ended" line
  bool stageAware = false;
  std::atomic<bool> out{false};  // stepped out of the sound
  std::atomic<bool> ea{false};   // earphones, from its tune line
  std::atomic<int64_t> fineMs{0};
  wire::Amp amp;  // its command budget
  std::atomic<int64_t> nudgeMs{0};
  std::atomic<bool> tuneLocked{false};
  std::atomic<bool> tuneKnown{false};
  std::atomic<int64_t> proposalMs{0};
  std::atomic<bool> proposalKnown{false};
  std::atomic<int64_t> lastReqDj{0};
  std::atomic<int64_t> lastSongStartSeq{0};
  std::atomic<bool> songStartSeen{false};
  std::atomic<int64_t> unplayableSeq{kNoValue};
  std::atomic<int64_t> unstartedSeq{kNoValue};
  std::atomic<int64_t> endedSeq{kNoValue};
  // Takes part in network health: from the hello's "nr", and for good once a full report came.
  std::atomic<bool> canRest{false};
  std::atomic<int64_t> lastNetAt{0};  // host ms of the last full "net" report; 0 before any
  std::string appVer;                 // digits and points only, or empty
  std::string peer;                   // the address its line comes from
  std::atomic<bool> rest{false};
  std::atomic<bool> restAuto{false};
  bool freshJoin = false;  // its person chose this party
  std::atomic<int64_t> tuneAt{0};
  std::atomic<int64_t> earSeq{0};
  std::atomic<int64_t> deskSeq{0};  // raised by every desk set
  std::atomic<int64_t> helloAt{0};
  std::atomic<bool> roundHeard{false};  // a solved listening round heard it
  std::atomic<int64_t> deskNu{0};       // the last tune the desk gave it
  std::atomic<int64_t> deskAt{0};       // when the desk last moved it; 0 never
  std::atomic<int64_t> ownSaidAt{0};    // when its last own move was noted; 0 never
  bool games = false;
  party::gameBucket gameBucket;  // its ration of game lines
  std::string appName;
  djFxCo fxCo;  // its DJ effects on their way, under the host's djSet.mu

  std::string Name() const { return name.Load(); }
  // A PC's id is "pc-…" (or "ip-…" for one known only by its address); any other is a phone's.
  bool IsPc() const { return id.starts_with("pc-") || id.starts_with("ip-"); }
};

}  // namespace palimbrosa::party

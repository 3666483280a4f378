// The host's move policy after a solved listening round: which devices to move and by how
// much, plainly from the readings or through the sync brain. Once the room is in step a big
// jump waits for a second agreeing round; a move that reverses the last one is halved; moves
// under the floor are dropped. No lock of its own: the host calls it under its round lock, and
// with a brain inside the brain's lock too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "livesync/brain.h"
#include "livesync/livesync.h"

namespace palimbrosa::livesync {

template <typename T>
using IdMap = std::map<std::string, T, std::less<>>;

class RoundMoves {
 public:
  bool Locked = false;         // the room is in step: big jumps need a second round
  IdMap<int64_t> Pending;      // a held big correction awaiting confirmation
  IdMap<int64_t> LastApplied;  // the last correction sent to each device
  int BrainHeld = 0;           // of the last decision: waiting, in place, moved
  int BrainInPlace = 0;
  int BrainMoved = 0;
  int64_t BrainWorstEst = 0;  // largest |estimate| of the last decision
  IdMap<bool> Held;           // big corrections this round held
  IdMap<bool> InPlace;
  IdMap<bool> Fresh;          // history forgotten: the next big correction is not held
  std::string BrainNote;      // the per-device lines of the last decision with a brain
  double MinTrustToMove = 0;  // with a brain: trust below this is not sent; 0 off
  int64_t SongBudgetMs = 0;   // with a brain: most a device may walk in one song; 0 off
  int HoldAfterUnshown = 0;   // with a brain: this many unshown moves hold it; 0 off
  IdMap<int64_t> Walked;      // sum of the corrections sent to each device

  void Unlock();
  void Forget();
  void ForgetId(std::string_view id);

  using NameOf = std::function<std::string(std::string_view id)>;
  // The corrections to send (ms, positive for a device that sounds late). brain may be null;
  // nameOf (may be empty) names devices in the report; deskLocked marks devices whose tune the
  // desk locked; brainFloor asks for the 6 ms floor when a brain is used instead of minMs.
  IdMap<int64_t> DecideDesk(std::span<const Reading> readings, std::string_view refId,
                            SyncBrain* brain, int64_t minMs, int64_t now, const NameOf& nameOf,
                            const IdMap<bool>& deskLocked, bool brainFloor);

  // The proposals without a brain.
  IdMap<int64_t> plain(std::span<const Reading> readings, std::string_view refId,
                       const IdMap<bool>& deskLocked);
  using Notes = std::vector<std::pair<std::string, std::string>>;
  // The proposals through the brain; planned gets the brain's moves, notes its lines.
  IdMap<int64_t> fromBrain(std::span<const Reading> readings, std::string_view refId,
                           SyncBrain& brain, int64_t now, IdMap<int64_t>& planned,
                           const IdMap<bool>& deskLocked, Notes& notes);

 private:
  void resetCounts();

  IdMap<double> trustNow;  // the brain's trust of each device's reading this round
};

// "+5", "0", "-5" (the spelling the report lines use).
std::string signedText(int64_t n);

}  // namespace palimbrosa::livesync

// Starting an auto-tune round: every device gets a slot on the party clock to play its chirp in,
// one device listens to them all, and the watch waits for its result. Also what the host takes
// as a result from a member's line.
#include <algorithm>

#include "party/caladj.h"
#include "party/host.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::party {
namespace {

constexpr int64_t kSlotMs = 1500;
constexpr int64_t kStartAheadMs = 3000;
// After the last slot a PC's ear records 3.4 s more and then reads what it heard: past the
// slots the watch waits the start's 3 s, those 3.4 s and 1.6 s for the reading and the line back.
constexpr int64_t kWatchAfterMs = 8000;
constexpr size_t kMaxSlots = 12;
// Why a round does not start, and the key of the same words in the page's string table.
constexpr char kPauseFirst[] = "Pause the music first — auto-tune needs a quiet room.";
constexpr char kNeedsOthers[] = "Auto-tune needs somebody else in the party to listen to.";

std::string refusalKey(const std::string& why) {
  if (why == kPauseFirst) return "CAL_PAUSE_FIRST";
  if (why == kNeedsOthers) return "CAL_NEEDS_OTHERS";
  return "SAID";
}

}  // namespace

std::string Host::calStart(const std::string& measurer) {
  {
    const wire::PlaybackState st = State();
    if (st.HasMedia() && st.Playing) return kPauseFirst;
  }
  std::vector<std::string> slots{hostId};
  for (const std::shared_ptr<LineConn>& line : snapshotConns()) {
    if (slots.size() >= kMaxSlots) break;
    const std::shared_ptr<remote> m = line->Tag<remote>();
    if (!m || std::find(slots.begin(), slots.end(), m->id) != slots.end()) continue;
    slots.push_back(m->id);
  }
  if (std::find(slots.begin(), slots.end(), measurer) == slots.end()) {
    if (slots.size() < kMaxSlots) {
      slots.push_back(measurer);
    } else {
      slots.back() = measurer;
    }
  }
  if (slots.size() < 2) return kNeedsOthers;
  armCalWatch(measurer, static_cast<int64_t>(slots.size()) * kSlotMs + kWatchAfterMs);
  const int64_t t0 = now() + kStartAheadMs;
  broadcast(wire::Object{{"type", "cal_start"},
                         {"t0", t0},
                         {"slotMs", kSlotMs},
                         {"measurerId", measurer},
                         {"slots", wire::List(slots.begin(), slots.end())}});
  listener->OnCalStart(t0, kSlotMs, measurer, slots);
  return "";
}

void Host::startCal(const std::string& measurer) {
  const std::string why = calStart(measurer);
  if (!why.empty()) listener->OnHostError(why, refusalKey(why), {{"text", why}});
}

void Host::HostCalStartBy(const std::string& id) {
  startCal(!id.empty() && hasMember(id) ? id : hostId);
}

}  // namespace palimbrosa::party

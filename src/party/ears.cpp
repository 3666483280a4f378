// The host's book of how clearly each device hears the music, one window per solved round, kept
// for the devices in the party.
#include <algorithm>

#include "livesync/envelope.h"
#include "party/host.h"

namespace palimbrosa::party {

namespace {
// A shorter envelope says too little of an ear to be noted.
constexpr size_t kEarLeastValues = 100;
}  // namespace

void Host::noteEarsLocked(const livesync::Envelopes& envs, int64_t t0) {
  for (const auto& [id, env] : envs) {
    if (env.size() < kEarLeastValues) continue;
    livesync::EarKeep(live.ears[id], {t0, livesync::Liveliness(env)});
  }
  // A device that left takes its windows along, or a long party would keep one key for every
  // device that ever came. A member resting or stepped out keeps its line, and so its windows.
  const std::vector<std::string> members = memberIdsNow();
  std::erase_if(live.ears, [&](const auto& entry) {
    return std::find(members.begin(), members.end(), entry.first) == members.end();
  });
}

livesync::EarBook Host::EarWins() {
  std::lock_guard lock(live.mu);
  return live.ears;
}

}  // namespace palimbrosa::party

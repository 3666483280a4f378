// The host's book of how clearly each device hears the music, one window per solved round.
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
}

livesync::EarBook Host::EarWins() {
  std::lock_guard lock(live.mu);
  return live.ears;
}

}  // namespace palimbrosa::party

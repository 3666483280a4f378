// The party's one volume: kept by the host, given to newcomers in their welcome and sent to
// everyone when it changes.
#include <algorithm>
#include <cstdio>

#include "party/host.h"

namespace palimbrosa::party {
namespace {

bool validPct(int32_t pct) {
  return pct >= 0 && pct <= 100;
}

}  // namespace

int32_t Host::PartyVolume() const {
  return volumePct1.load() - 1;
}

void Host::SeedVolume(int32_t pct) {
  if (!validPct(pct)) return;
  int32_t none = 0;
  volumePct1.compare_exchange_strong(none, pct + 1);
}

void Host::DjVolume(int32_t pct) {
  if (!validPct(pct)) return;
  {
    // Under netMu, so that a welcome never carries a volume older than the last one broadcast.
    std::lock_guard lock(netMu);
    volumePct1.store(pct + 1);
    broadcast(wire::Object{{"type", "volume"}, {"pct", pct}});
  }
  listener->OnVolume(pct);
}

void Host::cmdVolume(const remote* member, int32_t pct, int32_t press) {
  if (!validPct(pct)) return;
  const int32_t before = PartyVolume();
  const std::string beforeText = before >= 0 ? std::to_string(before) + " → " : "";
  const std::string who = member ? "the master (" + member->Name() + ")" : "the master";
  press = std::clamp(press, -16, 16);
  char text[256];
  if (press != 0) {
    bool stays = false;
    {
      std::lock_guard lock(netMu);
      if (PartyVolume() == pct) {
        stays = true;
        broadcast(wire::Object{{"type", "volume"}, {"pct", pct}, {"press", press}});
      }
    }
    if (stays) {
      std::snprintf(text, sizeof text,
                    "🔊 CMD_VOLUME from %s: the party's volume stays %d %% and every phone steps "
                    "%+d from where it is (a press)",
                    who.c_str(), pct, press);
      hostNote(text);
      return;
    }
  }
  std::snprintf(text, sizeof text, "🔊 CMD_VOLUME from %s: the party's volume %s%d %%", who.c_str(),
                beforeText.c_str(), pct);
  hostNote(text);
  DjVolume(pct);
}

}  // namespace palimbrosa::party

// The deck holder's switch that puts the stage on every device's screen.
#include "party/host.h"

namespace palimbrosa::party {

void Host::BroadcastStageAll(bool on, const std::string& by) {
  const std::string who = by.empty() ? "DJ" : by;
  broadcast(wire::Object{{"type", "stage_all"}, {"on", on}, {"by", who}});
  listener->OnStageAll(on, who);
}

}  // namespace palimbrosa::party

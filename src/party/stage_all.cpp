// The deck holder's switch of 3D sound for every phone.
#include "party/host.h"

namespace palimbrosa::party {

void Host::BroadcastStageAll(bool on, const std::string& by) {
  const std::string who = by.empty() ? "DJ" : by;
  broadcast(wire::Object{{"type", "stage_all"}, {"on", on}, {"by", who}});
  listener->OnStageAll(on, who);
  stage3dSet(on);
}

}  // namespace palimbrosa::party

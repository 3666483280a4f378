// The host's side of 3D sound: the switch for the whole party and the phones' band roles,
// assigned again whenever the set of playing phones changes.
#include "party/host.h"
#include "party/stage_roles.h"

namespace palimbrosa::party {

void Host::stage3dAssign() {
  if (!running.load() || partyOver.load()) return;
  std::string said;
  {
    std::lock_guard lock(s3d.mu);
    if (!s3d.on) return;
    std::vector<std::string> ids;
    std::string key;
    for (const wire::Member& m : buildMembers()) {
      if (m.Id == hostId || m.Out || m.Rest) continue;
      if (!ids.empty()) key.push_back('\0');
      key += m.Id;
      ids.push_back(m.Id);
    }
    if (key == s3d.ids) return;
    s3d.ids = key;
    if (ids.empty()) return;
    std::vector<StagePart> parts = StageAssign(ids);
    wire::List list;
    for (StagePart& p : parts) {
      if (!p.Lifted) StageLift(p);
      list.push_back(p.ToJSON());
    }
    // Under the lock, so that two assignments never interleave their lines.
    broadcast(wire::Object{{"type", "stage"}, {"parts", std::move(list)}});
    said = StageDescribe(parts);
  }
  if (!said.empty())
    hostNote("🎛 stage: " + said + " (no room map — width is a guess; this PC plays as it is)");
}

void Host::stage3dSet(bool on) {
  {
    std::lock_guard lock(s3d.mu);
    s3d.on = on;
    s3d.ids.clear();
    s3d.relayed = true;
  }
  if (on) stage3dAssign();
}

void Host::Stage3dResume(bool on) {
  if (!on) return;
  {
    std::lock_guard lock(s3d.mu);
    if (s3d.relayed) return;
    s3d.on = true;
    s3d.ids.clear();
  }
  stage3dAssign();
}

}  // namespace palimbrosa::party

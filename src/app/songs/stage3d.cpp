// 3D sound as this PC sees it: who switched it, and the switch a take-over resumes from. This PC
// takes no band role itself; it plays as it is.
#include "app/app.h"
#include "app/songs/songs.h"

namespace palimbrosa::app {

void Songs::OnStageAll(bool on, const std::string& by) {
  {
    std::lock_guard lock(app.mu);
    room3d = on;
  }
  app.rec->Note("PARTY", "🎛 " + by + " switched 3D sound " + (on ? "ON" : "OFF") +
                             " for every phone (this PC plays as it is)");
  app.emit({{"m", "stageAll"}, {"on", on}, {"by", by}});
}

void Songs::stageResumeOnTakeOver(const std::shared_ptr<party::Host>& h) {
  if (!h) return;
  bool on = false;
  {
    std::lock_guard lock(app.mu);
    on = room3d;
  }
  h->Stage3dResume(on);
}

void Songs::room3dForgetLocked() {
  room3d = false;
}

}  // namespace palimbrosa::app

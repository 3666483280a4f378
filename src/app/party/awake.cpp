// Staying awake for the party. What plays is read under mu; the power package, which keeps the
// wishes last granted and the afterglow's timer, is told outside it.
#include "app/app.h"
#include "app/core/watchdog.h"
#include "app/party/party.h"
#include "power/power.h"

namespace palimbrosa::app {

power::StayAwake::Hooks Party::awakeHooks() {
  power::StayAwake::Hooks h;
  h.awake = power::Awake;
  h.note = [this](std::string_view channel, std::string_view text) {
    app.rec->Note(channel, text);
  };
  h.after = [this](int64_t delayMs, std::function<void()> fn) {
    app.go("the screen's afterglow", [delayMs, fn = std::move(fn)](std::stop_token stop) {
      if (detail::waitOrStop(stop, delayMs)) fn();
    });
  };
  h.clock = &awakeClock;
  return h;
}

void Party::awakeSync() {
  bool inParty = false;
  bool playing = false;
  bool video = false;
  {
    std::lock_guard lock(app.mu);
    inParty = app.role != 0;
    playing = inParty && app.state.HasMedia() && app.state.Playing;
    video = playing && !app.state.IsFile();
  }
  awake.Sync(inParty, playing, video, [this] { awakeSync(); });
}

}  // namespace palimbrosa::app

/*
 * Turns the party's state into two wishes, system awake and screen on, and calls the awake hook
 * only when the pair differs from the last one. State and hook call stay under mu_; notes go out
 * after it is released. A delayed recheck lets the caller run Sync again once the afterglow is
 * over.
 */
#include "power/stayawake.h"

#include "power/power.h"

namespace palimbrosa::power {

void StayAwake::Sync(bool inParty, bool playing, bool video, const std::function<void()>& recheck) {
  playing = inParty && playing;
  video = playing && video;
  const int64_t t = now();
  bool warn = false;
  bool wasAwake = false;
  bool screenReleased = false;
  base::Status result;
  {
    std::lock_guard lock(mu_);
    if (!inParty) {
      awakePlaying_ = false;
      awakeStopAt_ = 0;
    } else if (playing) {
      awakePlaying_ = true;
      awakeStopAt_ = 0;
    } else if (awakePlaying_) {
      // Only the change from playing to silent sets the stop time, so further calls during the
      // silence do not lengthen the afterglow.
      awakePlaying_ = false;
      awakeStopAt_ = t;  // the music stopped
    }
    const bool afterglow =
        inParty && !playing && awakeStopAt_ != 0 && t - awakeStopAt_ < kAfterglowMs;
    const bool system = inParty;
    const bool display = video || afterglow;
    if (afterglow && !awakeTimer_ && h_.after) {
      awakeTimer_ = true;
      // The extra 50 ms lands past the limit: music stopped at 100000 is rechecked at 700050, with
      // 600050 ms gone. If it resumed and stopped again at 400000, that recheck arms a new timer
      // for the remaining 300000 ms.
      h_.after(awakeStopAt_ + kAfterglowMs - t + 50, [this, recheck] {
        {
          // The lock ends before recheck runs, because a Sync called from there takes mu_ again.
          std::lock_guard inner(mu_);
          awakeTimer_ = false;
        }
        if (recheck) recheck();
      });
    }
    screenReleased = inParty && !display && awakeDisp_ && !playing && awakeStopAt_ != 0;
    if (system == awakeSys_ && display == awakeDisp_) return;
    wasAwake = awakeSys_;
    awakeSys_ = system;
    awakeDisp_ = display;
    result = h_.awake ? h_.awake(system, display) : base::Status();
    // A failure is noted once until the party ends.
    warn = !result.ok() && result.error() != kUnsupported && !awakeFailSaid_;
    if (warn) awakeFailSaid_ = true;
    if (!system) awakeFailSaid_ = false;
  }
  if (!h_.note) return;
  if (warn) {
    h_.note("WARN", "🌙 logind would not keep this PC awake for the party: " + result.error() +
                        " — plug it in, and keep it from sleeping while the party plays");
  } else if (inParty && !wasAwake && result.ok()) {
    h_.note("SYNC",
            "🌙 while the party runs this PC stays awake, and its screen stays on while a song "
            "plays and for 10 minutes after the music stops (logind's inhibitor \"" +
                std::string(kReason) + "\" — systemd-inhibit --list shows it)");
  } else if (!inParty && wasAwake && result.ok()) {
    h_.note("SYNC",
            "🌙 the party is over: the desktop's power settings decide when this PC sleeps again");
  } else if (screenReleased && result.ok()) {
    h_.note("SYNC",
            "🌙 no music for 10 minutes: the desktop's power settings decide when this screen goes "
            "off again (on its battery a laptop then sleeps out of the party; it comes back in "
            "when woken)");
  }
}

}  // namespace palimbrosa::power

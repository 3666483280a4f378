// The party's wishes for power, kept in line with what plays: the PC stays awake while this PC
// is in a party, and its screen stays on while a video plays and for 10 minutes after the music
// stops. The application calls Sync with what it read under its own lock; Sync keeps the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/result.h"
#include "mono/mono.h"

namespace palimbrosa::power {

class StayAwake {
 public:
  static constexpr int64_t kAfterglowMs = 600000;

  struct Hooks {
    std::function<base::Status(bool system, bool display)> awake;  // power::Awake
    std::function<void(std::string_view channel, std::string_view text)> note;
    // Runs fn once after delayMs (the re-check at the end of the afterglow).
    std::function<void(int64_t delayMs, std::function<void()> fn)> after;
    const mono::Clock* clock = nullptr;  // nullptr: the monotonic clock
  };

  explicit StayAwake(Hooks hooks) : h_(std::move(hooks)) {}

  // inParty: this PC hosts or is a member; playing: the party's state names a song and plays;
  // video: it plays and is not a music file. recheck is called when the afterglow ends (the
  // application's own awakeSync, which reads the party again).
  void Sync(bool inParty, bool playing, bool video, const std::function<void()>& recheck);

 private:
  int64_t now() const { return h_.clock ? h_.clock->NowMs() : mono::NowMs(); }

  Hooks h_;
  std::mutex mu_;  // the fields below
  bool awakeSys_ = false;
  bool awakeDisp_ = false;
  bool awakeFailSaid_ = false;
  bool awakePlaying_ = false;
  int64_t awakeStopAt_ = 0;
  bool awakeTimer_ = false;
};

}  // namespace palimbrosa::power

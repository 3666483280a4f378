// This PC's stage side: the call book, the stage voice and what they hold (the music's duck, the
// microphone's re-check). Every field is touched only on the karaoke work queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "stage/member.h"
#include "stagevoice/voice.h"

namespace palimbrosa::app {

class Karaoke;

// Opens a stage output on the given party clock, its lines to note.
using stageOpener = std::function<base::Result<std::shared_ptr<stagevoice::Out>>(
    std::function<int64_t()> party, std::function<void(const std::string&)> note)>;

// What the stage voice's own threads (the speech engine's, an output's opening, the audio
// thread) may reach of the karaoke side: nothing once the App is going, whatever they still do.
struct stageLife {
  std::mutex mu;
  Karaoke* k = nullptr;  // set with the voice; null once the App is going
  bool gone = false;
  // Weak: the engine's note holds this, and the voice owns the engine.
  std::weak_ptr<stagevoice::Engine> engine;
  // This App's own opener in place of stageOutHook, when set: two Apps of one process (the
  // whole-program tests) each play on a sink of their own.
  stageOpener open;
};

struct stageRun {
  stage::Member m;
  std::shared_ptr<stagevoice::Voice> voice;  // made on first use; dropped when the App stops
  // Made with the facet and never replaced, so that any thread may read the pointer.
  std::shared_ptr<stageLife> life = std::make_shared<stageLife>();
  bool duck = false;                         // a line is sounding: the music is held down
  int gen = 0;                               // raised by teardown: older timers do nothing
  stagevoice::Cancel mic;                    // the pending microphone re-check
  int64_t sayNoted = stage::kNone;           // the line whose wait was last logged
  // Replaces the timer maker when set (tests).
  std::function<stagevoice::Cancel(int64_t ms, std::function<void()>)> after;
};

// The speech engine and the stage output this PC uses; tests put their own in place.
extern std::function<std::shared_ptr<stagevoice::Engine>(
    std::function<void(const std::string&)> note)>
    stageEngineHook;
extern stageOpener stageOutHook;

}  // namespace palimbrosa::app

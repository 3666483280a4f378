// The mascots' beat on the native side: when the person allows it, the page shows the dancing
// pair and the party plays a song, this PC's own sound is captured and tracked, and the page is
// told the beat's period and its last beat as heard ("beat"). The capture layer is replaceable,
// so that the rule can be tested on a fake one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "beat/beat.h"
#include "loopback/loopback.h"

namespace palimbrosa::app {

// A running capture of this PC's own sound.
class beatCapture {
 public:
  virtual ~beatCapture() = default;
  virtual bool Done() const = 0;  // the capture has ended
  virtual std::string Err() const = 0;
  virtual std::string Info() const = 0;
  virtual void Stop() = 0;  // may wait up to 1 s
};

// The platform, swappable for tests: by default the loopback layer.
using beatStartFn = std::function<base::Result<std::shared_ptr<beatCapture>>(loopback::ChunkFn)>;
extern beatStartFn beatCaptureStart;
extern std::function<bool()> beatCaptureSupported;

// A tracker's period folded into the dancers' pace, 380 <= p < 760 ms; 0 when it cannot be.
double beatFold(double periodMs);

struct beatSaid {
  bool ok = false;
  int64_t period = 0;
  int64_t bpm = 0;
  bool operator==(const beatSaid&) const = default;
};

// The beat state, all under its own mu, which is never held with the App's lock nor while
// calling the page, the log or a capture.
struct beatRun {
  std::mutex mu;
  bool want = false;      // the page shows the dancing pair
  bool starting = false;  // a start is under way on its own task
  std::shared_ptr<beatCapture> cap;
  std::shared_ptr<beat::Tracker> tr;
  int64_t gen = 0;        // raised by every stop: a start that finishes late knows it is stale
  int64_t failAt = 0;     // when the last start failed or the last capture ended; 0 never
  bool failSaid = false;  // for the app's life
  bool okSaid = false;    // for this capture
  beatSaid last;
  int64_t lastAt = 0;

  // Under mu: lets go of the capture and tracker; the capture returned is for the caller to stop
  // outside the lock.
  std::shared_ptr<beatCapture> stopLocked();
};

}  // namespace palimbrosa::app

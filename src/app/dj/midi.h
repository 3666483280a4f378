// The console's MIDI inputs, of the DJ facet (midi.cpp): up to four controllers opened while the
// console is open and the person's switch is on, their channel messages pumped from the inputs'
// rings to the page every 4 ms under a rate limit, the list of inputs told to the page, inputs
// plugged in or freed found again within 2 s, and the switch and the learnt map kept in the
// settings.
//
// Threads: the system's callback threads write the rings; the start task (the one pump of a run)
// is the only reader of every ring, and the relisting and retrying run on it too. midiRun::mu
// guards the run's fields; no system open or close and no page message happens under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/core/seams.h"
#include "midi/midi.h"

namespace palimbrosa::app {

// A task's end, closed once and waited for with a time limit.
class midiSignal {
 public:
  void close();
  bool closed();
  // Waits until closed or until the steady clock reaches until; whether it closed.
  bool waitUntil(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// One open input. Only the pump reads its ring and touches drops.
struct midiIn {
  midi::Device dev;
  std::shared_ptr<midi::Ring> ring;
  std::unique_ptr<midi::Closer> port;
  int64_t startMs = 0;  // App::now() when it opened
  uint64_t drops = 0;   // the ring's drops already counted as lost
};

// The MIDI inputs' state, the console's field midi.
struct midiRun {
  std::mutex mu;
  bool on = false;
  // The open inputs in the order opened: an input's index here is its slot in the page messages.
  std::vector<std::shared_ptr<midiIn>> ins;
  std::string devKey;                             // the device list as text, "%d=%s;" a device
  std::map<int, std::string> errs;                // device id → why it is not open
  int64_t gen = 0;                                // raised at every start and stop
  std::shared_ptr<std::stop_source> stop;         // ends the pump
  std::shared_ptr<midiSignal> done;               // closed when the start task ends
  std::vector<std::shared_ptr<midiSignal>> past;  // earlier start tasks not yet ended
  std::optional<int64_t> mapSaid;                 // when the map's save was last noted
};

// The one line of the log that says which inputs are open and which would not open.
std::string midiLine(const std::vector<midi::Device>& list, const std::map<int, std::string>& errs);

// The pump's wait for its next tick: ms or until st stops; false once stopped. Tests hand the
// ticks out themselves.
extern seam<std::function<bool(std::stop_token st, int64_t ms)>> midiPace;

inline constexpr int kMidiMostIns = 4;
inline constexpr int kMidiBucket = 200;
inline constexpr int64_t kMidiTickMs = 4;
inline constexpr int64_t kMidiRelistMs = 2000;
inline constexpr int64_t kMidiReportMs = 10000;
inline constexpr int kMidiPerSecond = 1000;
inline constexpr size_t kMidiMapBytes = 16384;
inline constexpr int64_t kMidiMapSayMs = 30000;
inline constexpr int64_t kMidiJoinMs = 2000;
inline constexpr int kMidiErrUnits = 80;

}  // namespace palimbrosa::app

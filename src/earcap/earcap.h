// This PC's microphone over one window of time: the default source of the sound server recorded
// for [t0, t0 + ms) on the monotonic millisecond clock (mono::NowMs), handed back as mono 16-bit
// samples each placed by the sound server's own timing reports.
//
// Threads: Record blocks its caller; the recording runs on a thread of its own, which ends by
// itself (an abandoned call leaves nothing behind). Calls may overlap; each has its own stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace palimbrosa::earcap {

// Error kinds. Each leads the text of every error of its kind; test for it with Is.
inline constexpr std::string_view ErrT0Passed = "earcap: t0 has already passed";
inline constexpr std::string_view ErrNoMicrophone = "earcap: this PC has no microphone";
inline constexpr std::string_view ErrPrivacy =
    "earcap: the sound server denies this app the microphone";
inline constexpr std::string_view ErrExclusive =
    "earcap: another application has the microphone in exclusive use";
inline constexpr std::string_view ErrMicGone = "earcap: the microphone went away";
inline constexpr std::string_view ErrNothingHeard =
    "earcap: the microphone delivered nothing in the window";
inline constexpr std::string_view ErrTooSlow =
    "earcap: the sound server did not finish the recording in time";
inline constexpr std::string_view ErrStopped = "earcap: the recording was stopped";
inline constexpr std::string_view ErrNotNative =
    "earcap: this build has no native microphone capture";

// Whether err is an error of the given kind, wrapped or not.
bool Is(const std::string& err, std::string_view kind);

struct Options {
  // How long before t0 the stream starts: 0 means 300 ms; else clamped to 50 ms .. 1000 ms.
  std::chrono::nanoseconds Lead{0};
  // Never ask for raw processing (the sound server offers none; it only changes Info's words).
  bool NoRaw = false;
  // When it is asked to stop, Record returns ErrStopped at once. A default token never stops.
  std::stop_token Stop;
  // The sound server's source to record; empty: the one PULSE_SOURCE names, else the default.
  // Two Apps in one process (the room test) each name their own microphone here.
  std::string Source;
};

struct Window {
  // One mono sample per period of the source from the first period at or after t0 to the
  // window's end; sample k lies at StartMs + k * 1000 / Rate ms.
  std::vector<int16_t> PCM;
  int Rate = 0;  // the source's own rate: never resampled
  double StartMs = 0;
  int Holes = 0;  // samples no packet supplied; they hold 0
  bool Estimated = false;
  int EstimatedSamples = 0;  // samples placed without a trusted time
  bool Raw = false;
  std::string Device;  // the source's description, at most 256 UTF-16 units
  int Silent = 0;
  int Glitches = 0;  // placed packets that followed an overflow
  int Overlap = 0;   // slots a packet reached when they were already filled
  int Packets = 0;   // packets that placed at least one sample
  std::string Info;  // one line for the log on the stream and its timing

  // The time just past the last sample.
  double EndMs() const;
};

// Records the default source for [t0, t0 + ms) of mono::NowMs. Blocks until the window is cut,
// opts.Stop fires or the deadline (t0 + ms + 3000) passes.
base::Result<Window> Record(int64_t t0, int ms, Options opts = {});

// Whether this build records natively: true.
bool Supported();

namespace detail {

// The timetable of one call, all ms of mono::NowMs.
struct plan {
  int64_t t0 = 0;
  int ms = 0;
  int64_t openAt = 0, startAt = 0, endAt = 0, giveUpAt = 0, deadline = 0;
};

inline constexpr int kMaxWindowMs = 30000;
inline constexpr int64_t kMaxAheadMs = 60000;

// The lead in whole ms from Options::Lead.
int64_t leadMs(std::chrono::nanoseconds lead);
base::Result<plan> newPlan(int64_t t0, int ms, const Options& opts, int64_t now);

}  // namespace detail

}  // namespace palimbrosa::earcap

// One record stream on the sound server's default source (or the one PULSE_SOURCE names), owned
// by the capture task's thread from open to close: its own main loop, context and stream, none
// of them ever touched by another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "earcap/earcap.h"
#include "earcap/format.h"

namespace palimbrosa::earcap::detail {

class cutter;

class stream {
 public:
  stream();
  ~stream();  // closes whatever was opened
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  // Connects, finds the source and opens a corked record stream in the source's own rate,
  // channels and (when readable) sample format. A set stop flag gives up with ErrTooSlow.
  base::Status open(bool noRaw, const std::string& source, const std::atomic<bool>& stop);
  // Uncorks: the source's data starts to flow.
  base::Status start();
  // Drains the stream into the cutter once every 10 ms until the window is covered, the stop
  // flag is set (ErrTooSlow) or giveUpAt passes.
  base::Status listen(cutter& cut, const plan& p, const std::atomic<bool>& stop);

  const mixFormat& format() const;
  int64_t latency() const;  // the stream's latency when opened, 100-ns units
  const std::string& device() const;
  const std::string& describe() const;

 private:
  struct impl;
  std::unique_ptr<impl> m_;
};

// The stream format asked for a source of the given PulseAudio sample format (pa_sample_format_t):
// its own when it is s16le, float32le, s24le or s32le, else float32le.
int streamFormat(int sourceFormat);
// That format, the rate and channels as a WAVEFORMATEX block for parseMixFormat.
std::vector<uint8_t> streamBlock(int format, int rate, int channels);

}  // namespace palimbrosa::earcap::detail

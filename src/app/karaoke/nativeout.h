// This PC's own voice output as the karaoke side sees it: the operations it calls, the
// replaceable hook that opens one (tests put a fake in its place), and the buffer targets learned
// per output device, kept in the settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/core/settings.h"
#include "base/cell.h"
#include "base/result.h"
#include "voice/chunk.h"
#include "voiceout/output.h"

namespace palimbrosa::app {

// What the karaoke side calls of an open output; voiceout::Output is one.
class nativeOutput {
 public:
  virtual ~nativeOutput() = default;
  // The source to pull from, or null to detach.
  virtual void Attach(std::shared_ptr<voice::Source> s) = 0;
  virtual voiceout::Format Format() const = 0;
  // audio thread, from inside the source's PumpTo.
  virtual void OnChunk(const voice::Chunk& c) = 0;
  // Party ms now, as the output hears it.
  virtual int64_t PartyNow() const = 0;
  virtual voiceout::RendererStats Stats() const = 0;
  virtual void Stop() = 0;
};

// One open output and the failure it reported, if any. The output's own threads store the
// failure; the karaoke queue reads it.
struct nativeHolder {
  std::shared_ptr<nativeOutput> out;
  base::Cell<std::shared_ptr<const std::string>> failed;
  std::atomic<bool> stopped{false};  // out was stopped; it is stopped once
};

// The output's errors the karaoke side tells apart: no output on this system at all, and the
// default device moved to one of another rate. Neither counts as the output failing.
inline constexpr char kNativeUnsupported[] =
    "voiceout: this build has no own voice output on this PC";
inline constexpr char kNativeOtherRate[] = "voiceout: the new output runs at another rate";

// Whether this system has its own voice output; by default voiceout::Supported.
extern std::function<bool()> nativeOutSupported;

using nativeOpener =
    std::function<base::Result<std::shared_ptr<nativeOutput>>(voiceout::Config cfg)>;
// Opens this PC's own voice output; by default voiceout::Start. Set before the App starts.
extern nativeOpener openNativeOutput;

// The buffer target learned for the endpoint, ms; 0 when none.
double voiceOutLearned(const Settings& s, const std::string& endpoint);
// Keeps ms (0 < ms ≤ 200, to 0.1 ms) for the endpoint and saves; an empty id or another value
// is ignored. A new endpoint finding 16 kept drops one other first.
void voiceOutLearn(Settings& s, const std::string& endpoint, double ms);

}  // namespace palimbrosa::app
